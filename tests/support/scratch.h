// Unit tests of the platform that run in a fresh directory of their own.
#pragma once
#include "plat_dircache.h"
#include "plat_hostcall.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// The test's directory is its current directory while it runs; the host
// calls and the kept listings are put back before and after.
class scratch_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		plat::reset_host_calls();
		plat::dircache_clear();
		const char *tmp = std::getenv("TMPDIR");
		std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
		    "/filvet-scratch.XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
		dir = tmpl;
		home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(home, 0);
		ASSERT_EQ(::chdir(dir.c_str()), 0);
	}

	void TearDown() override
	{
		plat::reset_host_calls();
		plat::dircache_clear();
		if (home >= 0) {
			EXPECT_EQ(::fchdir(home), 0);
			::close(home);
		}
		if (!dir.empty())
			std::filesystem::remove_all(dir);
	}

	std::string dir;
	int home = -1;
};

// Everything left to read on the descriptor, which is then closed.
inline std::string slurp(int fd)
{
	std::string s;
	char buf[256];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<std::size_t>(n));
	::close(fd);
	return s;
}
