// Error numbers, their texts, and the error report.
#include "dos_errno.h"
#include "dos_stdio.h"
#include "plat_handle.h"

namespace dos {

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
	if (err > e_host)
		return plat::host_text(err - e_host);
	return "Unknown error";
}

void perror(const char *s)
{
	// One call, so that the unbuffered error stream writes the line whole.
	fprintf(std_err, "%s: %s\n", s, strerror(errnum));
}

}

namespace plat {

int fail_dos(int err)
{
	dos::errnum = err;
	return -1;
}

}
