// MS-DOS file names on the host: finding the host file that a canonical
// name such as \USR\BIN\LS or DOS\FORMAT.COM stands for, and opening it.
//
// Components are matched in three tiers (the exact name; the name without
// regard to ASCII case; for the last component of a name opened for reading,
// the 8.3 form of the host name), and a tier that finds more than one entry
// makes the name ambiguous.  Only platform code includes this header.
#pragma once
#include "plat_handle.h"	// open_how

#include <sys/types.h>

namespace plat {

// What the opened file is; the device name is kept for the device header
// of the critical-error hook.
struct open_info {
	bool chardev;		// a character device
	bool regular;		// a regular file
	char devname[9];	// last component as named, upper case, NUL ended
};

struct replacement;

// A look at a file by its host path that may stand in for opening it for
// reading: called with the path the name stands for, just before the open
// would be made, and true when the open is to be left out.  host_open
// then returns looked, with info saying a regular file.
struct open_look {
	bool (*fn)(const char *path, void *ctx);
	void *ctx;
};
constexpr int looked = -2;

// Opens the file that a name stands for.  Returns a host descriptor, or -1
// with dos::errnum set.  info may be null.  For writing, rep asks for the
// file to be replaced rather than emptied (plat_replace.h): a regular file
// or a new name is then a new file, in *rep, that takes the name when it
// is put in place, and *rep stays null where the file is written in place;
// with rep null every file is written in place.  A file that this process
// has open cannot be written: "Permission denied".  The open itself never
// waits for a FIFO's peer, also for open_read_wait (handle_open waits).
// look, for open_read alone, may stand in for the open.
int host_open(const char *name, open_how how, open_info *info,
    replacement **rep = nullptr, const open_look *look = nullptr);

// Whether this process has the file open through a handle.
bool handle_is_open(dev_t dev, ino_t ino);

}
