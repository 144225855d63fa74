// Error numbers and the error report of the program's C library.
//
// The platform keeps its own error numbers, numbered as MS-DOS numbers them,
// so that the texts the program prints are the same on every host.  Host
// errors that have no MS-DOS number keep the host's own text.
#pragma once

namespace dos {

enum : int {
	e_none = 0,
	e_invfn = 1,	// "Invalid function number": a request failed by the
			// critical-error handler
	e_noent = 2,	// "No such file or directory"
	e_mfile = 4,	// "Too many open files"
	e_acces = 5,	// "Permission denied"
	e_ambig = 32,	// "Ambiguous file name"
	e_host = 1000,	// e_host + n: host error n, with the host's own text
};

// The number of the last failed request.  Set by every failing request,
// never cleared by a successful one.
extern int errnum;

// The text for an error number.
const char *strerror(int err);

// Writes s, ": ", the text of errnum and a line end to the error stream.
void perror(const char *s);

}
