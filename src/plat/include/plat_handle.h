// The file handles beneath the streams: what a backend of the platform
// layer (the POSIX host, or MS-DOS itself) gives the shared stream code and
// the error texts.  A request that fails sets dos::errnum and returns -1.
// Only platform code includes this header.
#pragma once
#include "plat_hostname.h"	// open_how, open_info

#include <cstddef>

namespace plat {

// Opens an existing file for reading, or creates or empties one for
// writing, and tells in *info what the file is.  Returns a handle.
int handle_open(const char *name, open_how how, open_info *info);

// One read of at most n bytes.  Returns the bytes read, 0 at the end.
long handle_read(int h, void *buf, std::size_t n, const open_info *info);

// Writes all n bytes, or fails.  Returns 0.
int handle_write(int h, const void *buf, std::size_t n, const open_info *info);

// Returns 0.
int handle_close(int h, const open_info *info);

// What standard handle h (1 or 2) is: false when that cannot be told.
bool handle_probe(int h, open_info *info);

// The text of error n of the system beneath, dos::e_host + n.
const char *host_text(int n);

// Records a failure of the platform's own: sets dos::errnum, returns -1.
int fail_dos(int err);

}
