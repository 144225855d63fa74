// Files and directories old enough that what stands on their status (a
// helper's checksum, a listing checked by status) may stand: a file
// changed just before a helper's reads is left to the program, a
// directory changed just before its reading is read again.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <time.h>

namespace test {

inline std::int64_t ns_of(const struct timespec &t)
{
	return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

inline std::int64_t now_ns()
{
	struct timespec now;
	::clock_gettime(CLOCK_REALTIME, &now);
	return ns_of(now);
}

// How far before a reading a time stamp must lie for the program to take
// it as showing any later change: two ticks of the clock that the host
// stamps files from and 1 ms, and two seconds more where the stamps may
// come in steps of seconds (whole seconds, or a file system whose times
// are not fine).
inline std::int64_t settle_margin_ns(bool stepped)
{
	struct timespec res;
	std::int64_t tick = ::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ?
	    ns_of(res) : 0;
	if (tick <= 0)
		tick = 10000000;
	return 2 * tick + 1000000 + (stepped ? 2000000000 : 0);
}

// Waits until the change time of the file written last (and so of every
// file written before it) lies that margin and 100 ms behind the clock.
// The wait is on the file's own time, so a slow machine only makes it
// shorter.
inline void wait_older(const std::string &newest)
{
	struct stat st;
	if (::stat(newest.c_str(), &st) != 0)
		throw std::runtime_error("cannot stat " + newest);
	const std::int64_t until = ns_of(st.st_ctim) +
	    settle_margin_ns(st.st_ctim.tv_nsec == 0) + 100000000;
	for (;;) {
		std::int64_t left = until - now_ns();
		if (left < 0)
			return;
		struct timespec nap = {0, left < 10000000 ? static_cast<long>(left) : 10000000};
		::nanosleep(&nap, nullptr);
	}
}

}
