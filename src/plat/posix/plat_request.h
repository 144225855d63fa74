// The system requests of the platform, as MS-DOS sees them: where breaks
// are noticed and where device errors meet the critical-error hook.  Only
// platform code includes this header.
#pragma once
#include "plat_hostname.h"

#include <cstdint>
#include <sys/types.h>

namespace plat {

enum request {
	req_open,	// an open for reading
	req_create,	// an open for writing, a create
	req_read,
	req_write,
	req_close,
	req_console,	// console output
};

// Called at the start of every request, and when a signal interrupts a
// blocking one: a recorded break request runs the break hook.
void break_point();

// Waits until fd is ready for a read (output false) or a write (output
// true), as a request that would otherwise wait inside read or write: a
// break that comes while it waits, or just before, is noticed at once.
// A regular file (dev says which; null: not known) never waits, and only
// goes through break_point.
void break_wait(int fd, bool output, const open_info *dev);

// A write of what may wait for a peer (a pipe, a terminal) in one system
// call: break_point, then a write that a break requested before it makes
// fail with EINTR without writing, and one that comes while it sleeps ends
// with EINTR.  Returns as write does; -1 with errno ENOSYS where it cannot
// be done so, and the caller takes break_wait and write instead.
ssize_t break_write(int fd, const void *buf, size_t n);

// Makes fd, a descriptor the program opened that may have to wait for a
// peer (a pipe, a FIFO, a terminal), non-blocking: a read or write that
// would wait fails with EAGAIN instead, and the request waits in
// break_wait.
void break_nowait(int fd);

// Records the failure of a request with a host error.  An error that
// MS-DOS would report as a device error goes to the critical-error hook
// first, from inside the request; dev describes the file (null: a file on
// drive C).  Returns -1 with dos::errnum set.
int request_failed(int host_errno, request req, const open_info *dev);

// True while the critical-error hook runs.
bool in_crit_hook();

// Whether the host error is a device error of an open or a create, as met
// on the directories of a name's path.
bool open_device_error(int host_errno);

// For tests: a byte of the emulated conventional memory that the device
// header of the critical-error hook is built in, as a far pointer writes it.
void test_poke_far(std::uint16_t seg, std::uint16_t off, std::uint8_t b);

}
