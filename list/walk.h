// The walk of a tree that filvet-list and filvet-audit share: each
// directory's entries sorted by byte value and visited in that order, a
// directory's tree in place of its entry, no symbolic link followed, no
// other file system entered, and the exclusion rules (exclude.h) applied
// to every entry before anything else is asked of it.  Two walks over an
// unchanged tree so visit the same paths in the same order, which is the
// order path_order gives.
#pragma once
#include <cstddef>

#include <sys/stat.h>
#include <sys/types.h>

namespace tree {

// An entry of a directory being walked.
struct entry {
	std::size_t name;	// offset in the walk's names
	unsigned char type;	// as the directory gives it (d_type)
	ino_t ino;		// likewise
	bool stated;		// st has been asked for
	bool ok;		// and was read
	int err;		// else why not
	struct stat st;
};

// Where the walk stands: entry i of the directory open at dfd, on device
// dev, whose entries start at first; mark is the length of the
// directory's path.
struct place {
	int dfd;
	dev_t dev;
	std::size_t first, i, mark;
};

// What a walk tells its caller.  The path at hand (path()) is the entry's
// throughout.  Any hook may be null.
struct hooks {
	void *ctx;
	// A regular file, by the directory's word: it need not have been
	// stated.
	void (*regular)(void *ctx, const place &p);
	// A directory (st its status), before its tree is walked.
	void (*directory)(void *ctx, const place &p, const struct stat &st);
	// A symbolic link or special file; st is its status when mode is 0
	// (the type is then S_IFMT of st.st_mode).  mode: the type the
	// directory gave, when it gave one and nothing was stated.
	void (*other)(void *ctx, const place &p, mode_t mode);
	// An entry the rules leave out; nothing more is asked of it.
	void (*excluded)(void *ctx);
	// A directory on another file system, not entered.
	void (*other_fs)(void *ctx, const struct stat &st);
	// The path could not be read: what failed, and errno's value.  A
	// directory that cannot be read reports so after its directory hook.
	void (*error)(void *ctx, const char *what, int err);
};

// Walks the tree at dir.  The paths are given from dir as named ("." adds
// nothing to them), and the rules see the part under dir.  False, with
// errno set and no hook called, when dir cannot be opened as a directory.
bool walk_tree(const char *dir, const hooks &h);

// The path at hand, its length, and where the part under the tree begins.
const char *path();
std::size_t path_len();
std::size_t under();

// Entry i of the directory being walked, and its name; the entries of the
// directory of a place run from its first to entries_end().
const entry &entry_at(std::size_t i);
std::size_t entries_end();
const char *name_of(const entry &e);

// Entry i of the directory dfd with its status, read once
// (AT_SYMLINK_NOFOLLOW).
const entry &stated(int dfd, std::size_t i);

// The order of the walk: paths compared component by component, the
// components by byte value.  <0, 0, >0 as strcmp; n bytes each.
int path_order(const char *a, std::size_t an, const char *b, std::size_t bn);

}
