// The record of a CRC file, in a unit of its own: filvet-audit writes its
// CRC file with it and needs nothing else of the passes.
#include "crcfile.h"

#include "dos_stdio.h"

namespace filvet {

void put_record(dos::FILE *crcs, const char *name, std::uint16_t crc)
{
	dos::fprintf(crcs, "%s %04x\n", name, crc);
}

}
