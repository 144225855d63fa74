// Time for the tests of the parallel engine: a monotonic clock that the
// test moves, by which the program judges how old a helper's checksum is
// (and file_age.h for files old enough to be checksummed at all).
#pragma once
#include "file_age.h"
#include "plat_hostcall.h"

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

}
