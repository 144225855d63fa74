// Short cuts of a host with more than one processor: looking ahead at the
// files that the passes will read, and checksumming the rest of a file at
// once.  On MS-DOS they do nothing.  They change no result: the program
// prints, writes and returns the same with them as without.
#pragma once
#include "dos_stdio.h"

#include <cstddef>
#include <cstdint>

namespace dos {

// The stream f, just opened, names the files that the program will read
// next: one a line, as fgets reads them, or one a record, as fscan_record
// reads them.  The host may look ahead at them.
enum name_list { names_lines, names_records };
void fnames_ahead(FILE *f, name_list kind);

// *crc holds the CRC-16 (crcstuff's) of the first done bytes of the binary
// stream f, which has read that far and holds none of them unread, with
// blocks of block bytes.  True when the host has folded in the rest of the
// file as further reads would have given it; the stream is not to be read
// again.  False, changing nothing, when the reads are to go on.
bool fcrc_rest(FILE *f, unsigned long done, std::size_t block,
    std::uint16_t *crc);

// A seam for test builds: the host takes neither short cut and does all
// its work on the one thread, as a host with one processor does.
void test_set_sequential(bool on);

}
