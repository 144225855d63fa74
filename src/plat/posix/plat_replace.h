// Replacing a file rather than emptying it: the new contents go to a new
// file in the same directory, which takes the old one's name by a rename
// only when every byte of it is written and closed.  Until then the old
// file is untouched under its name, and a run that ends any other way
// leaves it as it was and nothing beside it.  The new file has no name
// while it is written where the host allows it (O_TMPFILE); otherwise it
// is a temporary name, removed on every path that does not put it in
// place, signals and abnormal exits included.  Only platform code
// includes this header.
#pragma once
#include <sys/types.h>

namespace plat {

struct replacement;

// Makes the new file for the entry name of the directory at the host path
// dir, with the permission bits mode (the umask applies).  Returns its
// descriptor, opened for writing, with the replacement in *r; or -1 with
// errno set and nothing made.
int replace_begin(const char *dir, const char *name, mode_t mode,
    replacement **r);

// The descriptor being written.
int replace_fd(const replacement *r);

// Puts the new file in place of the old and closes it.  Returns 0, or -1
// with errno set, the old file untouched and the new one gone.  The
// replacement is finished either way.
int replace_commit(replacement *r);

// Closes the new file and removes it; the old file stays.
void replace_discard(replacement *r);

// Removes every temporary name not yet put in place.  Safe in a signal
// handler: for the exits that flush nothing.
void replace_drop_all();

}
