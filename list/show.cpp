/*
 * Passes names through plat's byte splitters, whose callbacks write to the stream piece by piece.
 */
#include "show.h"

#include "plat_bytes.h"

namespace tree {

void put_masked(const char *s, std::size_t n, std::FILE *f)
{
	plat::put_masked(s, n,
	    [f](const char *run, std::size_t len) { std::fwrite(run, 1, len, f); });
}

void put_escaped(const char *s, std::size_t n, std::FILE *f, bool tty)
{
	if (tty)
		return put_masked(s, n, f);
	plat::split_controls(s, n,
	    [f](const char *run, std::size_t len) { std::fwrite(run, 1, len, f); },
	    [f](unsigned char c) {
		const char *esc = c == '\n' ? "\\n" : c == '\t' ? "\\t" :
		    c == '\r' ? "\\r" : c == '\v' ? "\\v" : c == '\f' ? "\\f" :
		    nullptr;
		// Control bytes without a short form take two hex digits: 0x1b comes out as \x1b.
		if (esc != nullptr)
			std::fputs(esc, f);
		else
			std::fprintf(f, "\\x%02x", c);
	    });
}

}
