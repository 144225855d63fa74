// Linked into copies of filvet for the benchmark: the copy takes one
// checksum method from its start, as on a processor that has nothing
// faster, so that every method can be timed end to end on one machine.
#include "crcfast.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct take_method {
	take_method()
	{
		if (!filvet::crc_force_method(filvet::FILVET_METHOD)) {
			std::fprintf(stderr, "this processor lacks %s\n",
			    filvet::crc_method_name(filvet::FILVET_METHOD));
			std::exit(3);
		}
	}
} taken;

}
