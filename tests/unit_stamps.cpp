// When a status shows every later change (plat::settled): the one rule
// that a helper's checksum, the large-file split and a listing checked by
// status all stand by.
#include "plat_fstypes.h"
#include "support/file_age.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

struct timespec at(std::int64_t ns)
{
	return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

TEST(Stamps, TheTickIsTheCoarseClocks)
{
	struct timespec res;
	ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &res), 0);
	EXPECT_EQ(plat::clock_tick_ns(), test::ns_of(res));
}

// Stamps at the edges of the margin, with the host's tick.
TEST(Stamps, AStampStandsOnlyFarEnoughBeforeTheReading)
{
	const std::int64_t tick = plat::clock_tick_ns();
	const std::int64_t fine = 2 * tick + 1000000;
	const std::int64_t stepped = fine + 2000000000;
	const std::int64_t b = 1700000000'500000000;	// a reading began
	const std::int64_t w = 1700000000'000000000;	// a whole second
	struct row {
		const char *what;
		std::int64_t ctime, mtime, began;
		bool fine_fs, want;
	} rows[] = {
		{"fine, just past the margin", b - fine - 1, 0, b, true, true},
		{"fine, at the margin", b - fine, 0, b, true, false},
		// Within the tick before the reading: the coarse clock may
		// not have moved on yet, and a change then bears this stamp.
		{"fine, a tick before", b - tick, 0, b, true, false},
		{"fine, after the reading began", b + 1, 0, b, true, false},
		// The host moves the change time at every change: a
		// modification time set ahead does not matter.
		{"fine, modification time ahead", b - fine - 1, b + 1000000000, b, true, true},
		// A change time of whole seconds: the file system keeps no
		// finer ones, and a change in the same second leaves it.
		{"whole seconds, past the margin", w, w, w + stepped + 1, true, true},
		{"whole seconds, at the margin", w, w, w + stepped, true, false},
		{"whole seconds, 2 s and 1 ms", w, w, w + 2001000000, true, false},
		// Times that are not fine: both, by steps of seconds.
		{"coarse, both past the margin", b - stepped - 1, b - stepped - 1, b, false, true},
		{"coarse, at the margin", b - stepped, b - stepped - 1, b, false, false},
		{"coarse, 2 s old", b - 2000000001, b - stepped - 1, b, false, false},
		{"coarse, modification time young", b - stepped - 1, b - fine - 1, b, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(plat::settled(at(r.ctime), at(r.mtime), at(r.began), r.fine_fs), r.want);
	}
}

class StampsOnTheHost : public scratch_test {};

// On this host: a file changed after a reading began never shows as
// settled for it, whatever the phase of the clock's tick; one left alone
// long enough does.
TEST_F(StampsOnTheHost, AChangeAfterTheReadingBeganIsNeverSettled)
{
	int fd = ::open("f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	for (int round = 0; round < 300; round++) {
		SCOPED_TRACE(round);
		struct timespec began;
		ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &began), 0);
		ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
		struct stat st;
		ASSERT_EQ(::fstat(fd, &st), 0);
		ASSERT_FALSE(plat::settled(st.st_ctim, st.st_mtim, began, true));
		ASSERT_FALSE(plat::settled(st.st_ctim, st.st_mtim, began, false));
		if (round % 50 == 0)
			::usleep(static_cast<unsigned>(round * 37 % 4000));
	}
	::close(fd);
	test::wait_older("f");
	struct stat st;
	ASSERT_EQ(::stat("f", &st), 0);
	struct timespec now;
	ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
	EXPECT_TRUE(plat::settled(st.st_ctim, st.st_mtim, now, true));
}

}
