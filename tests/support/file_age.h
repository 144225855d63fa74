// Files old enough that a helper's checksum of them stands: a file changed
// in the clock tick of a helper's reads is left to the program.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <time.h>

namespace test {

// Waits until the change time of the file written last (and so of every
// file written before it) lies 100 ms behind the clock, 2.1 s where the
// file system keeps whole seconds: more than the two ticks of the host's
// clock, or the two seconds, that the helpers ask for.  The wait is on the
// file's own time, so a slow machine only makes it shorter.
inline void wait_older(const std::string &newest)
{
	struct stat st;
	if (::stat(newest.c_str(), &st) != 0)
		throw std::runtime_error("cannot stat " + newest);
	const std::int64_t until = std::int64_t{st.st_ctim.tv_sec} * 1000000000 +
	    st.st_ctim.tv_nsec + (st.st_ctim.tv_nsec == 0 ? 2100000000 : 100000000);
	for (;;) {
		struct timespec now;
		::clock_gettime(CLOCK_REALTIME, &now);
		std::int64_t left = until -
		    (std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
		if (left < 0)
			return;
		struct timespec nap = {0, left < 10000000 ? static_cast<long>(left) : 10000000};
		::nanosleep(&nap, nullptr);
	}
}

}
