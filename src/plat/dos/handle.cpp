// The handles of MS-DOS beneath the streams, and its error codes turned
// into the program's error numbers.
//
// MS-DOS itself matches the names, notices break requests inside its
// requests and raises critical errors; a request that the critical-error
// handler fails comes back with AX = FFFFh.
#include "dos_errno.h"
#include "plat_dos.h"
#include "plat_handle.h"

namespace plat {

namespace {

// CX counts in 16 bits.
constexpr std::size_t most = 0xfe00;

constexpr std::uint16_t dev_chardev = 0x80;	// IOCTL device word

// Error code 39 of MS-DOS is "insufficient disk space"; a write that
// stops short stands for it.
constexpr int err_disk_full = 39;

int dos_fail(std::uint16_t code)
{
	switch (code) {
	case 1:		// invalid function
	case 0xffff:	// failed by the critical-error handler
		return fail_dos(dos::e_invfn);
	case 2:		// file not found
	case 3:		// path not found
	case 15:	// invalid drive
		return fail_dos(dos::e_noent);
	case 4:
		return fail_dos(dos::e_mfile);
	case 5:
		return fail_dos(dos::e_acces);
	}
	return fail_dos(dos::e_host + code);
}

// Function 44h, 00h: the device information word.
bool is_chardev(int h, bool *chardev)
{
	dos_regs r = {0x4400, static_cast<std::uint16_t>(h), 0, 0, 0, 0, false};
	int21(r);
	if (r.carry)
		return false;
	*chardev = (r.dx & dev_chardev) != 0;
	return true;
}

// MS-DOS 1 has no handles: the standard streams are the console there.
bool console_only(int h)
{
	return dos_major < 2 && (h == 1 || h == 2);
}

}

// A handle number of MS-DOS, and whether it is a character device.
struct handle {
	int n;		// -1: the record is free
	bool chardev;
};

namespace {

constexpr int max_handles = 15;
handle files[max_handles] = {
	{-1, false}, {-1, false}, {-1, false}, {-1, false}, {-1, false},
	{-1, false}, {-1, false}, {-1, false}, {-1, false}, {-1, false},
	{-1, false}, {-1, false}, {-1, false}, {-1, false}, {-1, false},
};
handle std_handles[2];

handle *take()
{
	for (handle &h : files)
		if (h.n < 0)
			return &h;
	fail_dos(dos::e_mfile);
	return nullptr;
}

}

handle *handle_open(const char *name, open_how how)
{
	handle *rec = take();
	if (rec == nullptr)
		return nullptr;
	// 3Dh with AL = 0: open for reading (MS-DOS has no FIFO to wait
	// for).  3Ch with CX = 0: create, or empty an existing file, with no
	// attributes.
	dos_regs r = {static_cast<std::uint16_t>(how == open_write ? 0x3c00 : 0x3d00),
	    0, 0, near_off(name), 0, 0, false};
	int21(r);
	if (r.carry) {
		dos_fail(r.ax);
		return nullptr;
	}
	rec->n = r.ax;
	rec->chardev = false;
	is_chardev(rec->n, &rec->chardev);
	return rec;
}

long handle_read(handle *rec, void *buf, std::size_t n)
{
	dos_regs r = {0x3f00, static_cast<std::uint16_t>(rec->n),
	    static_cast<std::uint16_t>(n < most ? n : most), near_off(buf), 0, 0,
	    false};
	int21(r);
	if (r.carry)
		return dos_fail(r.ax);
	return r.ax;
}

int handle_write(handle *rec, const void *buf, std::size_t n)
{
	const char *p = static_cast<const char *>(buf);
	int h = rec->n;
	if (console_only(h)) {
		for (; n > 0; n--) {
			dos_regs r = {0x0200, 0, 0,
			    static_cast<unsigned char>(*p++), 0, 0, false};
			int21(r);
		}
		return 0;
	}
	while (n > 0) {
		std::uint16_t part = static_cast<std::uint16_t>(n < most ? n : most);
		dos_regs r = {0x4000, static_cast<std::uint16_t>(h), part,
		    near_off(p), 0, 0, false};
		int21(r);
		if (r.carry)
			return dos_fail(r.ax);
		if (r.ax == 0)
			return fail_dos(dos::e_host + err_disk_full);
		p += r.ax;
		n -= r.ax;
	}
	return 0;
}

// MS-DOS writes a file in place: there is nothing to keep or discard.
int handle_close(handle *rec, bool)
{
	dos_regs r = {0x3e00, static_cast<std::uint16_t>(rec->n), 0, 0, 0, 0,
	    false};
	rec->n = -1;
	int21(r);
	if (r.carry)
		return dos_fail(r.ax);
	return 0;
}

// A handle that cannot be looked at is taken for a file.
handle *handle_std(int n)
{
	handle *rec = &std_handles[n == 2];
	rec->n = n;
	rec->chardev = console_only(n);
	if (!rec->chardev)
		is_chardev(n, &rec->chardev);
	return rec;
}

bool handle_chardev(const handle *rec)
{
	return rec->chardev;
}

// The names are shown as MS-DOS shows them.
bool handle_terminal(const handle *)
{
	return false;
}

const char *host_text(int n)
{
	switch (n) {
	case 6:
		return "Invalid handle";
	case 12:
		return "Invalid access code";
	case 32:
		return "Sharing violation";
	case 33:
		return "Lock violation";
	case err_disk_full:
		return "No space left on device";
	}
	return "Unknown error";
}

}
