// The tests of the parallel engine: their fixture, and a monotonic clock
// that the test moves, by which the program judges how old a helper's
// checksum is (and file_age.h for files old enough to be checksummed at
// all).
#pragma once
#include "file_age.h"
#include "plat_engine.h"
#include "plat_hostcall.h"
#include "scratch.h"

#include <atomic>
#include <cstdint>
#include <time.h>

namespace test {

// The monotonic clock as the test sets it; the other clocks are the host's.
inline std::atomic<std::int64_t> monotonic_now{1000000000000};

inline int set_clock(clockid_t clock, struct timespec *now)
{
	if (clock != CLOCK_MONOTONIC)
		return ::clock_gettime(clock, now);
	std::int64_t ns = monotonic_now.load();
	now->tv_sec = ns / 1000000000;
	now->tv_nsec = ns % 1000000000;
	return 0;
}

// Stops the monotonic clock for the program and the helpers.
inline void stop_clock()
{
	plat::sys.clock_gettime = set_clock;
}

// A test of the engine in a directory of its own, skipped where the engine
// is off.  The host calls are put back only when the helpers have let go
// of everything: they read the table too.
class engine_test : public scratch_test {
protected:
	void SetUp() override
	{
		scratch_test::SetUp();
		if (plat::engine_threads() == 0)
			GTEST_SKIP() << "one processor: the engine is off";
	}
	void TearDown() override
	{
		EXPECT_TRUE(plat::engine_settle());
		scratch_test::TearDown();
	}
};

}
