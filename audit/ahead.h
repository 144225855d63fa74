// The walk's entries held in a fixed window between the walk and the
// merge, while helper threads checksum the regular files among them, in
// the walk's order, on the other CPUs of the process's set.  The merge
// takes each entry at its turn, oldest first, and trusts a helper's
// checksum only when the descriptor it was taken through still shows the
// file unchanged; anything else it reads itself, as without helpers.
#pragma once
#include "scan.h"

#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

namespace audit {

struct ahead_slot {
	enum kind_t { done, file, unreadable } kind;
	// Filled by the walk before the slot is published: the item (for a
	// file only its name, the path from the tree), and for a file the
	// device and inode the walk found it with and whether filvet checks
	// it as itself.
	item it;
	dev_t dev;
	ino_t ino;
	bool named;
	// A file's job, the helper's until it is done: fd is -1, or open on
	// the walk's very file (a regular file of that device and inode);
	// when summed, crc is its checksum and st its status after the read,
	// unchanged since before it.
	int fd;
	// The descriptor of the slot's last turn, left open for whoever takes
	// the slot next to close, so that the program's thread does not
	// (-1: none).
	int spent;
	bool summed;
	std::uint16_t crc;
	struct stat st;
};

// Called at each slot's turn, in the walk's order, on the program's
// thread.  For a file, the turn leaves the slot's descriptor, open or
// not, in spent.
struct ahead_turn {
	void *ctx;
	void (*fn)(void *ctx, ahead_slot &s);
};

// Starts the helpers: one for each CPU of the process's set but the
// program's own.  False, and nothing started, with one CPU, or when the
// descriptors could not be had; the walk then reads every file itself.
bool ahead_start(const ahead_turn &turn);

// The slot to fill next; when the window is full, the oldest slot's turn
// is taken first.
ahead_slot &ahead_fill();

// The slot filled last goes to the helpers (a file) and then to its turn.
void ahead_publish();

// Takes every turn left and stops the helpers.
void ahead_finish();

}
