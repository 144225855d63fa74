// The parallel engine: helper threads beside the program's one thread.
//
// Ahead of the passes.  When a list or CRC file in a regular file is
// opened, and it names more than one file (or one large enough to be
// split), a scanner thread reads it again through a descriptor of its own
// (pread, so the program's reads of it are untouched), picks out the
// names, finds their host files and puts them into a window of slots, in
// order.  Worker threads take the slots a batch at a time, checksum each
// file too small to be split that the page cache holds at once, ask the
// others of the device (which then gets the requests of all workers at
// once instead of one at a time) and checksum those too with pread.  A
// checksum stands only for the file as it was before the reads: its
// device, inode, size and modification and change times, with the change
// time far enough back that a change during the reads would have moved
// it.
//
// The program passes the slots as it comes to the files; the window is
// fixed and the scanner waits when it is full.  The program still finds
// every file itself.  For a file a helper has checksummed, its turn is one
// look at the file by the path it found (see look_by_name), which must
// show that same file unchanged; else, and for every other file, it opens
// and reads the file as it always did, and takes a helper's checksum only
// when the file it has open is that same file, unchanged.  When a test has
// put functions of its own in the host-call slots the program reads
// through, helpers only ask files into the page cache: the program then
// makes every open and read it ever made.  Loaded libraries are never
// looked at: a tool that wraps the C library's calls to watch or fail
// reads runs the program on one CPU, where no helper starts.
//
// A large file (split_from or more).  A worker that comes to one ahead of
// the program cuts it into segments, which every worker free for it
// checksums with pread at once; the checksums are joined by shifting, and
// the result is the slot's checksum, as a small file's.  Workers split up
// to three files so at once.  A program that comes to such a file while
// its segments are still read takes the split over where it stands.  The
// program cuts a file whose checksum it has not taken into segments
// (from its first byte when a worker has seen its size, else after its
// first block), which the workers and the program checksum with pread at
// once; the checksums are joined by shifting.  The result stands under
// the same tests; else the program reads on from where it stands, as it
// always did.
//
// Helpers block every signal, so SIGINT always reaches the program's
// thread, and report nothing: a helper that meets an error gives the file
// up.  The program waits for helpers only in a large file's segments, and
// notices a break while it does.  The process ends with _exit, which takes
//
// This header holds the program's side of the engine: what its thread
// keeps of the list and the files it opens, and the start of the helpers.
// The engine's files, one job each: the helpers' start (start.cpp), the
// list read ahead (ahead.cpp), the program's turn for a file it opened
// (turn.cpp), the look by name that may stand in for the open (look.cpp),
// and a large file's segments (split.cpp).  The state the threads share is
// all in one object, window.h's shared, which says who guards each field;
// what is here is the program's thread's alone.  Only the engine's files
// include this header.
#pragma once
#include "window.h"

#include "dos_stdio.h"
#include "plat_stream.h"

#include <cstdint>

namespace plat::engine {

// Everything here is the program's thread's alone: no helper reads or
// writes it.  In a debug build each entry of the program's side checks
// that it runs on the thread that made the first call (on_program_thread,
// window.h).

extern handle *list_h;		// the list's stream, while it is open
extern dos::FILE *list_f;

extern bool sequential;		// a test's: no helper ever
extern bool started;
// The number of workers and their buffers are shared.nthreads and
// shared.bufs (window.h): the helpers read them.

// What the program has opened last for reading.
struct opened_file {
	handle *h;
	int fd;			// -1 when a look stood in for the open
	bool regular;
	bool asked;
	bool declined;
	std::uint32_t name_hash;	// of the name the program opened it by
	// When a look stood in: the helper's checksum, and the end of the
	// slots the program has passed by the file's name.
	std::uint16_t crc;
	std::uint64_t slots_end;
	// The size a worker saw, or no_size.
	std::uint64_t size_hint;
};
extern opened_file last;

// Where the program stands in the list it reads.
std::uint64_t program_pos();

// Starts the helpers once; false when none runs.  They inherit a mask
// that blocks every signal.
bool start();

// Starts the helpers for the file open on fd when it holds at least
// size bytes.
void start_for(int fd, std::uint64_t size);

}
