// The walk of the tree for an audit: the shared walk and rules of
// filvet-list (walk.h), each entry taken with its attributes and, for a
// regular file, its checksum, handed on in the walk's order.
#pragma once
#include "records.h"

namespace audit {

// What the walk found at one path: the record (name always; the rest
// when err is 0), or why it could not be read.
struct item {
	record r;
	int err = 0;
};

struct scan_sink {
	void *ctx;
	void (*found)(void *ctx, item &it);
	// A directory whose entries could not all be read: its files are
	// not checked rather than missing.
	void (*unreadable)(void *ctx, const char *path, std::size_t n, int err);
};

struct scan_counts {
	unsigned long files;		// regular files
	unsigned long in_crcs;		// of them filvet checks as themselves
	unsigned long excluded;		// paths the rules left out
};

// Walks the current directory, which is the tree.  name_files: decide
// for every regular file whether filvet checks it as itself (in_crcs).
// False with errno set when the tree cannot be read at all.
bool scan_tree(bool name_files, const scan_sink &sink, scan_counts &counts);

}
