// Time for the tests of the parallel engine: a file's change time left far
// enough behind that a helper's checksum of it may stand, and a monotonic
// clock that the test moves, by which the program judges how old a
// helper's checksum is.
#pragma once
#include "plat_hostcall.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace test {

// Waits until the change times of the files lie 50 ms back (2.1 s for a
// time stamp of whole seconds): a condition, which a slow machine only
// meets sooner after the last write.
inline void let_settle(std::initializer_list<std::string> paths)
{
	for (const std::string &p : paths) {
		struct stat st;
		if (::stat(p.c_str(), &st) != 0)
			continue;
		std::int64_t c = std::int64_t{st.st_ctim.tv_sec} * 1000000000 +
		    st.st_ctim.tv_nsec;
		std::int64_t wait = st.st_ctim.tv_nsec == 0 ? 2100000000 : 50000000;
		for (;;) {
			struct timespec now;
			::clock_gettime(CLOCK_REALTIME, &now);
			if (std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec > c + wait)
				break;
			::usleep(1000);
		}
	}
}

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
