/*
 * Narrows the calling thread's CPU set to the first N CPUs in it; threads started later inherit
 * the set, so the call belongs before them.
 */
#include "cpus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>

namespace audit {

bool use_cpus(const char *arg)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (::sched_getaffinity(0, sizeof set, &set) != 0) {
		std::fprintf(stderr, "filvet-audit: cannot read the CPU set: %s\n",
		    std::strerror(errno));
		return false;
	}
	int have = CPU_COUNT(&set);
	char *end;
	errno = 0;
	long n = std::strtol(arg, &end, 10);
	// strtol would take leading blanks or a sign, so the first character must be a digit.
	if (*arg < '0' || *arg > '9' || *end != '\0' || errno != 0 || n < 1 || n > have) {
		std::fprintf(stderr, "filvet-audit: --cpus wants a number from 1 to %d, "
		    "the CPUs this process may run on, not '%s'\n", have, arg);
		return false;
	}
	cpu_set_t use;
	CPU_ZERO(&use);
	// With CPUs 2, 3 and 6 in the set and an N of 2, this picks 2 and 3.
	for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; cpu++)
		if (CPU_ISSET(cpu, &set)) {
			CPU_SET(cpu, &use);
			taken++;
		}
	if (::sched_setaffinity(0, sizeof use, &use) != 0) {
		std::fprintf(stderr, "filvet-audit: cannot set the CPU set: %s\n",
		    std::strerror(errno));
		return false;
	}
	return true;
}

}
