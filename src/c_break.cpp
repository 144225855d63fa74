// The break handler: a short message, then the end of the program.
#include "c_break.h"
#include "dos_stdio.h"

namespace filvet {

[[gnu::used, gnu::retain]] static const char c_break_id[] =
    "@(#)c_break() v1.0 (27Dec87) Break handling for filvet; free to copy and use.";

int c_break()
{
	// The error stream is unbuffered, so the message is out before the
	// program ends.  If it cannot be written, the program ends all the
	// same.
	dos::fprintf(dos::std_err, "\n*Break*\n");
	return 0;
}

}
