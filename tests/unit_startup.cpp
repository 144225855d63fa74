// The host's start-up: closed standard descriptors held on /dev/null.
#include "dos_errno.h"
#include "plat_hostcall.h"
#include "plat_startup.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" void filvet_host_start();

namespace {

// The descriptors that the faked host has closed, and the opens made.
unsigned closed_fds;
struct open_call {
	std::string path;
	int flags;
};
std::vector<open_call> opens;
int open_errno;

int fake_fcntl(int fd, int cmd, int arg)
{
	if (cmd == F_GETFD && fd <= 2 && (closed_fds & 1u << fd)) {
		errno = EBADF;
		return -1;
	}
	return ::fcntl(fd, cmd, arg);
}

// Gives the lowest closed descriptor, as the kernel would.
int fake_openat(int, const char *path, int flags, mode_t)
{
	opens.push_back({path, flags});
	if (open_errno != 0) {
		errno = open_errno;
		return -1;
	}
	for (int fd = 0; fd <= 2; fd++)
		if (closed_fds & 1u << fd) {
			closed_fds &= ~(1u << fd);
			return fd;
		}
	return 99;
}

class Startup : public ::testing::Test {
protected:
	void SetUp() override
	{
		opens.clear();
		open_errno = 0;
		plat::sys.fcntl = fake_fcntl;
		plat::sys.openat = fake_openat;
	}
	void TearDown() override { plat::reset_host_calls(); }
};

TEST_F(Startup, EachClosedStandardDescriptorIsHeld)
{
	// Standard input is held for writing, the other two for reading:
	// a use of any of them fails as it did when it was closed.
	const std::vector<open_call> in = {{"/dev/null", O_WRONLY}},
	    out = {{"/dev/null", O_RDONLY}}, err = {{"/dev/null", O_RDONLY}};
	struct {
		unsigned closed;
		std::vector<open_call> want;
	} cases[] = {
		{0, {}},
		{1, in},
		{2, out},
		{4, err},
		{6, {out[0], err[0]}},
		{7, {in[0], out[0], err[0]}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("closed mask " + std::to_string(c.closed));
		opens.clear();
		closed_fds = c.closed;
		int fd = -1;
		EXPECT_EQ(plat::hold_std_fds(&fd), 0);
		ASSERT_EQ(opens.size(), c.want.size());
		for (std::size_t i = 0; i < opens.size(); i++) {
			EXPECT_EQ(opens[i].path, c.want[i].path);
			EXPECT_EQ(opens[i].flags, c.want[i].flags);
		}
		EXPECT_EQ(closed_fds, 0u);
	}
}

TEST_F(Startup, WithoutDevNullTheProgramDoesNotRun)
{
	closed_fds = 2;
	open_errno = ENOENT;
	int fd = -1;
	EXPECT_EQ(plat::hold_std_fds(&fd), -1);
	EXPECT_EQ(fd, 1);
	EXPECT_EQ(dos::errnum, dos::e_noent);
	EXPECT_EXIT(filvet_host_start(), ::testing::ExitedWithCode(1),
	    "^filvet: cannot open /dev/null for read: No such file or directory\r\n$");
}

// Run in a child of its own: closes its descriptor 1.  Returns 0 when the
// hold gave descriptor 1 to /dev/null, read-only, and a new open got
// another number.
int hold_a_real_closed_stdout()
{
	::close(1);
	int fd = -1;
	if (plat::hold_std_fds(&fd) != 0)
		return 10;
	struct stat st;
	struct stat null;
	if (::fstat(1, &st) != 0 || ::stat("/dev/null", &null) != 0 ||
	    st.st_rdev != null.st_rdev || (::fcntl(1, F_GETFL) & O_ACCMODE) != O_RDONLY)
		return 11;
	if (::write(1, "x", 1) != -1 || errno != EBADF)
		return 12;
	return ::open("/dev/null", O_RDONLY) > 2 ? 0 : 13;
}

TEST(StartupReal, AClosedStandardOutputIsTakenByNoFile)
{
	EXPECT_EXIT(::_exit(hold_a_real_closed_stdout()), ::testing::ExitedWithCode(0), "");
}

}

namespace {

// The size of this process's table of descriptors, as the host reports it.
long fd_table_size()
{
	FILE *f = std::fopen("/proc/self/status", "r");
	if (f == nullptr)
		return -1;
	char line[256];
	long size = -1;
	while (std::fgets(line, sizeof line, f) != nullptr)
		if (std::sscanf(line, "FDSize: %ld", &size) == 1)
			break;
	std::fclose(f);
	return size;
}

}

// The platform's own descriptors go as high as they can below 1024, and
// never above, also where the limit allows many more: a descriptor above
// would grow the table, which in a process of several threads waits for
// every CPU.
TEST(StartupReal, DescriptorsOfThePlatformNeverGrowTheTable)
{
	pid_t pid = ::fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		struct rlimit lim = {8192, 8192};
		if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
			::_exit(10);
		int fd = ::open("/dev/null", O_RDONLY);
		int first = plat::dup_high(fd);
		long size = fd_table_size();
		if (first != 1023 || size < 1024)
			::_exit(11);
		int prev = first;
		for (int i = 0; i < 6; i++) {
			int high = plat::dup_high(fd);
			if (high != prev - 1)
				::_exit(12 + i);
			prev = high;
		}
		::_exit(fd_table_size() == size ? 0 : 20);
	}
	int status;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}
