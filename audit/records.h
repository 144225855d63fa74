// The audit's own records of a baseline, one a line, in the order of the
// walk (tree::path_order), after the line "filvet-audit records 1":
//
//	KIND MODE UID GID INCRC CRC NAME [TARGET]
//
// KIND: f regular file, d directory, l symbolic link, p FIFO, s socket,
// c character device, b block device.  MODE: the permission bits in four
// octal digits.  UID, GID: decimal.  INCRC: c when the file is in the CRC
// file too (filvet checks it as itself), else -.  CRC: the CRC-16 of a
// regular file in four lower-case hexadecimal digits, else -.  NAME: the
// path under the tree; TARGET: a symbolic link's target.  In NAME and
// TARGET each byte below 0x21 or above 0x7e, and the backslash, is
// written \xHH (lower case), so that a line holds every byte of a name
// and nothing else.
#pragma once
#include "buf.h"

#include <cstdint>
#include <cstdio>

namespace audit {

constexpr char records_header[] = "filvet-audit records 1";

struct record {
	char kind = 'f';
	unsigned mode = 0;
	unsigned long uid = 0, gid = 0;
	bool in_crcs = false;
	int crc = -1;		// 0 to 0xffff for a regular file, else -1
	buf name, target;	// raw bytes
};

void copy(record &to, const record &from);

// One line, the line feed included.
void put_record(std::FILE *f, const record &r);

// Parses a line without its line feed; false when it is not a record.
bool parse_record(char *line, std::size_t n, record &r);

// The bytes of s as NAME and TARGET have them, and back; unescape is
// false for text that escape would not write.
void escape(std::FILE *f, const char *s, std::size_t n);
bool unescape(const char *s, std::size_t n, buf &out);

// The kind of a file mode, and its name in reports.
char kind_of(unsigned long st_mode);
const char *kind_name(char kind);

}
