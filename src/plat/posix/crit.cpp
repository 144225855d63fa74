// Device errors and the critical-error hook.
//
// A host error that MS-DOS would report as a device error is handed to the
// installed hook from inside the request that met it, as interrupt 24h
// would be.  The hook reads the device header that the platform builds in
// its emulated conventional memory, and ends in the fail action, which
// comes back here to fail the request, or the abort action, which ends the
// process.
#include "dos_errno.h"
#include "dos_sys.h"
#include "plat_bytes.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"
#include "plat_request.h"

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

namespace {

dos::crit_handler crit_hook;

// Conventional memory as far pointers see it: segment * 16 + offset, with
// the wrap past 1 MiB of the 8086.  It holds zeros but for what is
// written to it: the device header, in the low memory kept here, and
// whatever a test puts elsewhere, in the whole megabyte, mapped when that
// is first written, so that the program's image stays small.
constexpr unsigned long conventional_size = 1ul << 20;
unsigned char low_memory[4096];
unsigned char *conventional;	// the whole megabyte, once written
std::uint8_t nowhere;		// a write that found no memory

unsigned long linear_of(std::uint16_t seg, std::uint16_t off)
{
	unsigned long linear = static_cast<unsigned long>(seg) * 16 + off;
	return linear & (conventional_size - 1);
}

std::uint8_t read_far(std::uint16_t seg, std::uint16_t off)
{
	unsigned long at = linear_of(seg, off);
	if (conventional != nullptr)
		return conventional[at];
	return at < sizeof low_memory ? low_memory[at] : 0;
}

std::uint8_t &far_byte(std::uint16_t seg, std::uint16_t off)
{
	unsigned long at = linear_of(seg, off);
	if (conventional == nullptr && at >= sizeof low_memory) {
		void *p = plat::sys.mmap(nullptr, conventional_size,
		    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			return nowhere;
		conventional = static_cast<unsigned char *>(p);
		std::memcpy(conventional, low_memory, sizeof low_memory);
	}
	if (conventional != nullptr)
		return conventional[at];
	return low_memory[at];
}

// Where the header of the failing device is built, in the low memory
// where the system keeps its own device drivers.
constexpr std::uint16_t hdr_seg = 0x0070;
constexpr std::uint16_t hdr_off = 0x0000;
constexpr int hdr_size = 18;

constexpr std::uint16_t attr_chardev = 0x8000;
constexpr std::uint16_t ax_not_disk = 0x8000;
constexpr std::uint16_t drive_c = 2;	// every host file stands on C:

// The hook's way back into the request that called it.
std::jmp_buf crit_return;
bool hook_active;

// What the hook is told about one device error.
struct crit_input {
	int code;
	std::uint16_t ax;
	bool chardev;
};

// Decides whether a host error is a device error for the request, and
// which error code and AX word MS-DOS would give it.
bool device_error(int host_errno, plat::request req, const plat::open_info *dev,
    crit_input *in)
{
	bool chardev = dev != nullptr && dev->chardev;
	bool writing = req == plat::req_create || req == plat::req_write;

	in->chardev = false;
	in->ax = drive_c;
	switch (host_errno) {
	case EROFS:
		if (!writing)
			return false;
		in->code = 0;
		return true;
	case ENOMEDIUM:
	case ENXIO:
		in->code = 2;
		return true;
	case EIO:
		if (req != plat::req_read && req != plat::req_write)
			return false;
		in->code = req == plat::req_read ? 11 : 10;
		if (chardev) {
			in->ax |= ax_not_disk;
			in->chardev = true;
		}
		return true;
	case ENOSPC:
		// A full disk is an ordinary failed write.
		if (req != plat::req_write || !chardev)
			return false;
		in->code = 9;
		in->ax |= ax_not_disk;
		in->chardev = true;
		return true;
	case EUCLEAN:
	case EBADMSG:
		// The file system's own structures: a block device error
		// that is not a disk error, which the handler aborts.
		in->code = 12;
		in->ax |= ax_not_disk;
		return true;
	}
	return false;
}

void put_word(std::uint16_t at, std::uint16_t w)
{
	far_byte(hdr_seg, at) = static_cast<std::uint8_t>(w & 0xff);
	far_byte(hdr_seg, static_cast<std::uint16_t>(at + 1)) =
	    static_cast<std::uint8_t>(w >> 8);
}

// An MS-DOS device header: the link to the next driver (none), the
// attribute word, the strategy and interrupt entries (none on a host),
// and the name of a character device or the unit count of a block device.
void build_header(bool chardev, const plat::open_info *dev)
{
	for (int i = 0; i < hdr_size; i++)
		far_byte(hdr_seg, static_cast<std::uint16_t>(hdr_off + i)) = 0;
	put_word(hdr_off + 0, 0xffff);
	put_word(hdr_off + 2, 0xffff);
	put_word(hdr_off + 4, chardev ? attr_chardev : 0);
	if (!chardev) {
		far_byte(hdr_seg, hdr_off + 10) = drive_c + 1;
		return;
	}
	// The handler writes the name straight to descriptor 1: on a
	// terminal, a control byte of it shows as '?'.
	bool terminal = plat::sys.isatty(1) == 1;
	bool ended = false;
	for (int i = 0; i < 8; i++) {
		char c = ' ';
		if (!ended && dev->devname[i] != '\0')
			c = plat::upper(dev->devname[i]);
		else
			ended = true;
		if (terminal && plat::control_byte(static_cast<unsigned char>(c)))
			c = '?';
		far_byte(hdr_seg, static_cast<std::uint16_t>(hdr_off + 10 + i)) =
		    static_cast<std::uint8_t>(c);
	}
}

// Function 54h, get verify flag.  The host has no verify flag, so the
// request answers "off"; it is made all the same on the way out of the
// hook, where MS-DOS makes it.
int get_verify()
{
	return 0;
}

}

namespace dos {

void set_crit_hook(crit_handler h)
{
	crit_hook = h;
}

void crit_fail(int)
{
	// Outside the hook there is no request to go back to.
	if (!hook_active)
		exit_now(2);
	std::longjmp(crit_return, 1);
}

void crit_abort()
{
	exit_now(2);
}

std::uint8_t peek_far(std::uint16_t seg, std::uint16_t off)
{
	return read_far(seg, off);
}

}

namespace plat {

int request_failed(int host_errno, request req, const open_info *dev)
{
	crit_input in;

	// A device error inside the hook is an ordinary failure: the hook
	// has one way back, and it is taken.
	if (crit_hook == nullptr || hook_active ||
	    !device_error(host_errno, req, dev, &in))
		return fail(host_errno);

	build_header(in.chardev, dev);
	if (setjmp(crit_return) == 0) {
		hook_active = true;
		int action = crit_hook(in.code, in.ax, hdr_seg, hdr_off);
		// A hook that returns answers with an action code: 2 aborts,
		// anything else fails the request.
		if (action == 2)
			dos::crit_abort();
	}
	hook_active = false;
	get_verify();
	return fail_dos(dos::e_invfn);
}

bool open_device_error(int host_errno)
{
	crit_input in;
	return device_error(host_errno, req_open, nullptr, &in) ||
	    device_error(host_errno, req_create, nullptr, &in);
}

bool in_crit_hook()
{
	return hook_active;
}

void test_poke_far(std::uint16_t seg, std::uint16_t off, std::uint8_t b)
{
	far_byte(seg, off) = b;
}

}
