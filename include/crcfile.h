// The checksum of a file, and the build and compare passes.
#pragma once
#include "dos_stdio.h"

#include <cstdint>

namespace filvet {

// Writes one record of a CRC file: the name, in canonical form, and its
// checksum.  Every CRC file is written by it: a build's, and the one
// filvet-audit keeps of the files filvet checks as themselves.  Inline,
// so that FILVET.COM keeps the code it had.
inline void put_record(dos::FILE *crcs, const char *name, std::uint16_t crc)
{
	dos::fprintf(crcs, "%s %04x\n", name, crc);
}

// The CRC-16 of the named file's contents; 0 when it cannot be opened,
// after a diagnostic, with the name left in display form.
std::uint16_t file_crc(char *name);

// Writes a CRC file of the files named in the list file.  Ends the program
// with status 1 when either file cannot be opened.  Returns 0, or 1 when
// the CRC file could not be written completely, the list could not be
// read to its end, or a name could not be recorded (already reported);
// the CRC file is then not kept where the system can keep the old one.
int build_crcs(char *crc_name, char *list_name);

// Checks the files named in a CRC file.  Ends the program with status 1
// when the CRC file cannot be opened.  Returns 0, or 1 when it could not
// be read to its end (already reported).
int compare_crcs(char *crc_name);

}
