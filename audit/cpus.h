// --cpus N: the audit's reads and checksums on N of the CPUs the process
// may run on, by its CPU set, which is the one thing that sizes the
// platform's helpers.
#pragma once

namespace audit {

// Takes the first N CPUs of the set; false after a diagnostic when N is
// not a number from 1 to the size of the set.
bool use_cpus(const char *n);

}
