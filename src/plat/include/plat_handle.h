// The file handles beneath the streams: what a backend of the platform
// layer (the POSIX host, or MS-DOS itself) gives the shared stream code and
// the error texts.  A request that fails sets dos::errnum and returns -1
// (or null).  Only platform code includes this header.
#pragma once
#include <cstddef>

namespace plat {

enum open_how {
	open_read,	// an existing file, for reading
	open_write,	// an existing file emptied, or a new one, for writing
	// An existing file, for reading, where a FIFO waits for its writer
	// as every reader of a pipe does: the list or CRC file of a pass,
	// which a writer that comes a moment later is still in time for.
	// On MS-DOS, which has no FIFOs, the same as open_read.
	open_read_wait,
};

// One open file, as the backend keeps it.  The streams hold a pointer and
// never look inside: what a handle records (a descriptor, what kind of
// file it is, a device name for the critical-error hook) is the backend's
// business.
struct handle;

// Opens an existing file for reading, or creates or empties one for
// writing.  Null on failure.  Only open_read_wait makes the open wait for
// a peer.
handle *handle_open(const char *name, open_how how);

// One read of at most n bytes.  Returns the bytes read, 0 at the end.
long handle_read(handle *h, void *buf, std::size_t n);

// Writes all n bytes, or fails.  Returns 0.
int handle_write(handle *h, const void *buf, std::size_t n);

// Closes the file; the handle is gone even when the close fails.
// Returns 0.  A file opened for writing whose writes all went through
// (keep) is put in place where the backend replaces files rather than
// empties them; without keep, the file it replaces stays as it was.
int handle_close(handle *h, bool keep = true);

// Standard handle n (1 or 2), looked at when it is first asked for.
handle *handle_std(int n);

// Whether the file is a character device.
bool handle_chardev(const handle *h);

// Whether the file is a terminal, on which a name's control bytes are
// shown as '?'.
bool handle_terminal(const handle *h);

// Whether the ordinary exit reports standard output that lost data (a
// write failed), and ends with status 1.
bool exit_reports_lost_output();

// The text of error n of the system beneath, dos::e_host + n.
const char *host_text(int n);

// Records a failure of the platform's own: sets dos::errnum, returns -1.
int fail_dos(int err);

}
