// The digest of a baseline: SHA-256 (Nettle's) of its files, for the user
// to keep off the machine and give back to check --expect-digest.
#pragma once
#include "state.h"

namespace audit {

// The digest of the baseline in force as 64 lower-case hexadecimal
// digits, into hex (65 bytes).  It covers the rules, the records, the
// list and the CRC file, in that order, each as its name, a line feed,
// its length in decimal, a line feed and its bytes.  0 or status_failed
// after a diagnostic.
int baseline_digest(const state &s, char *hex);

}
