// Every test program checks that the devices every user's programs open
// are as they were when it started: a test's clean-up that changed the
// mode or owner of /dev/null (through a link in its directory, say) would
// break the programs of every user of the machine.  The check fails the
// program that made the change; under ctest each test is a program of its
// own, so the failure names the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

std::string octal(mode_t mode)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "%06o", static_cast<unsigned>(mode));
	return buf;
}

class devices_kept : public ::testing::Environment {
public:
	void SetUp() override
	{
		for (std::size_t i = 0; i < std::size(paths); i++)
			known[i] = ::stat(paths[i], &was[i]) == 0;
	}
	void TearDown() override
	{
		for (std::size_t i = 0; i < std::size(paths); i++) {
			struct stat now;
			if (!known[i] || ::stat(paths[i], &now) != 0) {
				EXPECT_FALSE(known[i]) << paths[i] << " has gone";
				continue;
			}
			EXPECT_EQ(octal(now.st_mode), octal(was[i].st_mode)) <<
			    paths[i] << "'s mode changed";
			EXPECT_EQ(now.st_uid, was[i].st_uid) << paths[i] << "'s owner changed";
			EXPECT_EQ(now.st_gid, was[i].st_gid) << paths[i] << "'s group changed";
			EXPECT_EQ(now.st_rdev, was[i].st_rdev) << paths[i] << " is another device";
		}
	}

private:
	static constexpr const char *paths[] = {"/dev/null", "/dev/full", "/dev/zero"};
	struct stat was[std::size(paths)] = {};
	bool known[std::size(paths)] = {};
};

::testing::Environment *const kept =
    ::testing::AddGlobalTestEnvironment(new devices_kept);

}
