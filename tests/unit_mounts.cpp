// The look at the mount table that every open which something kept may
// answer begins with: polls for the first few opens, then a ring shared
// with the host (io_uring) where it can be had, and polls again wherever
// it cannot.  That the answers follow real mounts is shown end to end
// (e2e_live_tree.cpp); here, which way the table is looked at.
#include "mounts.h"
#include "plat_hostcall.h"
#include "support/ring.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <linux/io_uring.h>
#include <unistd.h>

namespace {

plat::host_calls real;
int polls;

class Mounts : public scratch_test {
protected:
	void SetUp() override
	{
		scratch_test::SetUp();
		real = plat::sys;
		polls = 0;
		plat::sys.ppoll = [](struct pollfd *fds, nfds_t n,
		    const struct timespec *t, const sigset_t *mask) {
			polls++;
			return real.ppoll(fds, n, t, mask);
		};
		if (!plat::names::mounts_watched())
			GTEST_SKIP() << "no /proc/self/mountinfo";
	}
	void TearDown() override
	{
		plat::names::mounts_reset();
		scratch_test::TearDown();
	}
	// Looks at the table at the start of each of count opens, as the
	// lookups do; all must find it unchanged.
	static void opens(int count)
	{
		for (int i = 0; i < count; i++) {
			EXPECT_FALSE(plat::names::mounts_changed()) << "open " << i;
			plat::names::mounts_seen_in_open();
		}
	}
};

TEST_F(Mounts, AfterAFewOpensTheRingStandsInForThePolls)
{
	if (!test::host_has_ring())
		GTEST_SKIP() << "the host gives this process no io_uring";
	opens(50);
	EXPECT_EQ(polls, 4);
	EXPECT_TRUE(test::has_ring("self"));
}

// A host without io_uring, one that forbids it, or a ring that refuses the
// poll: every open polls, and nothing of a ring is left behind.
TEST_F(Mounts, WithoutARingEveryOpenPolls)
{
	struct fault {
		const char *what;
		void (*apply)();
	} faults[] = {
		{"no io_uring", [] {
			 plat::sys.uring_setup = [](unsigned, struct io_uring_params *) {
				 errno = ENOSYS;
				 return -1;
			 };
		 }},
		{"forbidden", [] {
			 plat::sys.uring_setup = [](unsigned, struct io_uring_params *) {
				 errno = EPERM;
				 return -1;
			 };
		 }},
		{"the poll refused", [] {
			 plat::sys.uring_enter = [](int, unsigned, unsigned, unsigned) {
				 errno = EINVAL;
				 return -1;
			 };
		 }},
	};
	for (const fault &f : faults) {
		SCOPED_TRACE(f.what);
		plat::names::mounts_reset();
		plat::sys = real;
		f.apply();
		polls = 0;
		plat::sys.ppoll = [](struct pollfd *fds, nfds_t n,
		    const struct timespec *t, const sigset_t *mask) {
			polls++;
			return real.ppoll(fds, n, t, mask);
		};
		ASSERT_TRUE(plat::names::mounts_watched());
		opens(50);
		EXPECT_EQ(polls, 50);
		EXPECT_FALSE(test::has_ring("self"));
	}
}

}
