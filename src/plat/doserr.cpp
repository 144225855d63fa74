// Error numbers, their texts, and the error report.
#include "dos_errno.h"
#include "dos_stdio.h"
#include "plat_hostcall.h"

#include <cerrno>
#include <cstring>

namespace dos {

// Holds the latest failure: fail_dos overwrites it, perror reads it, and nothing here clears it
// after a success.
int errnum;

const char *strerror(int err)
{
	switch (err) {
	case e_none:
		return "Error 0";
	case e_invfn:
		return "Invalid function number";
	case e_noent:
		return "No such file or directory";
	case e_mfile:
		return "Too many open files";
	case e_acces:
		return "Permission denied";
	case e_ambig:
		return "Ambiguous file name";
	}
	// Undoes the offset that fail adds; without the leading :: the call would come back to this
	// function.
	if (err > e_host)
		return ::strerror(err - e_host);
	return "Unknown error";
}

void perror(const char *s)
{
	// One call, so that the unbuffered error stream writes the line whole.
	fprintf(std_err, "%s: %s\n", s, strerror(errnum));
}

}

namespace plat {

int fail(int host_errno)
{
	switch (host_errno) {
	case ENOENT:
	case ENOTDIR:
	case ENAMETOOLONG:
	case ELOOP:
		return fail_dos(dos::e_noent);
	case EMFILE:
	case ENFILE:
		return fail_dos(dos::e_mfile);
	case EACCES:
	case EPERM:
	// A directory refused for writing thus gives the same error as open_existing gives one opened
	// for reading.
	case EISDIR:
		return fail_dos(dos::e_acces);
	}
	return fail_dos(dos::e_host + host_errno);
}

int fail_dos(int err)
{
	// The constant result lets callers record and return a failure in one statement.
	dos::errnum = err;
	return -1;
}

}
