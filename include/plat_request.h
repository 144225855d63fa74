// The system requests of the platform, as MS-DOS sees them: where breaks
// are noticed and where device errors meet the critical-error hook.  Only
// platform code includes this header.
#pragma once
#include "plat_hostname.h"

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

// Records the failure of a request with a host error.  An error that
// MS-DOS would report as a device error goes to the critical-error hook
// first, from inside the request; dev describes the file (null: a file on
// drive C).  Returns -1 with dos::errnum set.
int request_failed(int host_errno, request req, const open_info *dev);

}
