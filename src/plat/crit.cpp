// Device errors and the critical-error hook.
#include "dos_errno.h"
#include "dos_sys.h"
#include "plat_hostcall.h"
#include "plat_request.h"

namespace dos {

namespace {

crit_handler crit_hook;

// Conventional memory as far pointers see it: segment * 16 + offset, with
// the wrap past 1 MiB of the 8086.
unsigned char conventional[1 << 20];

}

void set_crit_hook(crit_handler h)
{
	crit_hook = h;
}

void crit_fail(int)
{
	exit_now(2);	// to be done: back behind the request
}

void crit_abort()
{
	exit_now(2);
}

std::uint8_t peek_far(std::uint16_t seg, std::uint16_t off)
{
	unsigned long linear = (unsigned long)seg * 16 + off;
	return conventional[linear & ((1ul << 20) - 1)];
}

}

namespace plat {

int request_failed(int host_errno, request, const open_info *)
{
	return fail(host_errno);
}

}
