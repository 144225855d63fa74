// Replacing a file rather than emptying it.
//
// The new contents go to a new file in the same directory, which takes the
// old one's name by a rename only when every byte of it is written,
// flushed to the device and closed.  Until then the old file is untouched
// under its name, and a run that ends any other way leaves it as it was
// and nothing beside it.  The new file has no name while it is written
// where the host allows it (O_TMPFILE); otherwise it is a temporary name,
// removed on every path that does not put it in place, every signal whose
// default action ends the process included.
//
// The new file is the old one to everyone else: it gets the old one's
// owner, group, permission bits and extended attributes.  Where any of
// that cannot be given back, where the old file has other links, and
// where the directory takes no new file, the old file is rewritten in
// place instead (unless the name is a link to it: that is refused), as
// MS-DOS does, but only at the commit: until then the
// new contents are kept whole in memory, so that a pass that fails leaves
// the old file byte for byte.  Only platform code includes this header.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

namespace plat {

struct replacement;

// The file at the name, as the caller found it.
struct old_file {
	int fd;			// opened for writing (the permission test); -1: none
	struct stat st;		// its status, through a final link
	bool in_place;		// it must keep its inode (other links)
	// The name is a symbolic link to the file: the link is replaced,
	// never written through, so where it cannot be (the directory takes
	// no new file, the new file cannot be made the old one) nothing is.
	bool link;
};

// Makes the new file for the entry name of the directory at the host path
// dir.  old null: a new name, which gets mode 0666 less the umask; its
// directory must take a new file.  Otherwise the replacement owns old->fd
// from here on, on every path.  Returns the descriptor to write, with the
// replacement in *r; or -1 with errno set and nothing made.
int replace_begin(const char *dir, const char *name, const old_file *old,
    replacement **r);

// The descriptor being written.
int replace_fd(const replacement *r);

// Puts the new contents in place of the old and closes everything.
// Returns 0, or -1 with errno set.  The replacement is finished either
// way.  Where the new file was to take the name, the old file is then
// untouched and the new one gone; a file rewritten in place can be cut
// only by a failure of the device during the rewrite.
int replace_commit(replacement *r);

// Closes the new file and removes it; the old file stays.
void replace_discard(replacement *r);

// Removes every temporary name not yet put in place.  Safe in a signal
// handler: for the exits that flush nothing.
void replace_drop_all();

}
