// The one function of the C++ library that the programs' code calls:
// std::string_view reports through it a position past the end, which the
// programs never pass.  With it here the shipped programs need the C
// library alone.  Only the programs link it; the tests keep the library's.
#include <cstdlib>
#include <unistd.h>

namespace std {

void __throw_out_of_range_fmt(const char *, ...)
{
	static const char msg[] = "filvet: internal error: position out of range\n";
	ssize_t r = ::write(2, msg, sizeof msg - 1);
	(void)r;
	std::abort();
}

}
