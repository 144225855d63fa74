// The parallel engine of a POSIX host: helper threads that bring the
// listed files into the page cache ahead of the program, and that
// checksum the parts of a large file at once.
//
// The program itself stays on its one thread: it resolves every file as
// before, and opens and reads it unless a look by name shows the very file
// a helper has checksummed, unchanged.  A helper never reports anything:
// whatever goes wrong for it leaves the file to the program's own reads.
// Only platform code includes this header.
#pragma once
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

namespace plat {

struct handle;
struct open_look;

// Called by handle_open when it has opened a file for reading: the name as
// the program gave it, the descriptor, and whether it is a regular file.
void engine_opened(handle *h, const char *name, int fd, bool regular);

// Called by handle_open before it opens a file for reading by name: a
// look that may stand in for the open (plat_hostname.h), when a helper
// has the file's checksum; else null.
const open_look *engine_look(const char *name);

// Called by handle_open when that look stood in for the open: the file
// it found, by device and inode.
void engine_looked(handle *h, dev_t *dev, ino_t *ino);

// Called by handle_close before it closes a handle.
void engine_closed(handle *h);

// The bytes read through the handle since it was opened.
std::uint64_t handle_got(const handle *h);

// Folds into *crc the bytes from offset done to the end of the regular
// file open on fd, checksummed in segments by all helpers at once; false,
// leaving *crc alone, when fewer than at_least bytes are left, or the file
// changed or could not be read.
bool engine_split(int fd, std::uint64_t done, std::uint64_t at_least,
    std::uint16_t *crc);

// How many helper threads run, or would run (0: the engine is off).
unsigned engine_threads();

// For tests: waits until the helpers have done all they can with the
// list given last; false after some seconds.
bool engine_settle();
// For tests: how many splits of large files have been laid out, by the
// program and by workers ahead of it; a split taken over is not laid out
// again.
unsigned engine_splits_made();

// A name of a list made canonical as the program makes it (the file-name
// module's canonical_name); false for a name the helpers leave alone
// (empty, or with a drive).  The buffer holds 80 bytes.  For the list
// scanner and its tests.
bool engine_canonical(char *name);

// What the list scanner reads from a list: the next name of a list of
// lines (fgets) or of records (fscan_record), read by the streams' own
// line and record reading (plat_text.h) from the bytes get gives, one at
// a time (-1 at the end).
struct name_reader {
	int (*get)(void *ctx);
	void *ctx;
	int held = -2;		// a byte put back, or -2
	bool ended = false;
};
bool next_line_name(name_reader &r, char *name, std::size_t size);
bool next_record_name(name_reader &r, char *name, std::size_t size);

// Resolves a canonical name to a host path by the three tiers, from
// directory listings of the scanner's own; false when it is not found or
// ambiguous.  Used by the scanner thread only.
bool scan_resolve(const char *name, char *path, std::size_t size);

// A guess at the host file of a canonical name, which keeps no state: the
// name as spelled, or in lower case, looked at by its path; true when it is
// a regular file, whose status st gets.
bool scan_guess(const char *name, char *path, std::size_t size, bool lower,
    struct stat &st);

// Forgets the scanner's listings, as the start of each list does: the
// directories may have changed since.
void scan_forget();

}
