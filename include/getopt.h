// The option scanner.
#pragma once

namespace filvet {

extern int optind;	// index of the next argument to scan
extern int opterr;	// nonzero: report bad options on the error stream
extern int optopt;	// the option character last scanned
extern char *optarg;	// the argument of the option just returned
extern char switch_char;	// what introduces an option

// The next option character of argv, '?' for a bad option or a missing
// argument, -1 when the options end.  A character followed by ':' in opts
// takes an argument.
int getopt(int argc, char *const *argv, const char *opts);

// Puts the scanner back in its starting state (for tests).
void getopt_reset();

}
