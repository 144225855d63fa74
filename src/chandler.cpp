// The critical-error handler: one line on the console naming the error and
// the drive or device, then the failed request goes back to the program, or
// the program is aborted when the system's copy of the FAT is unusable.
#include "chandler.h"

#include "dos_stdio.h"
#include "dos_sys.h"

#include <array>
#include <cstdint>

namespace filvet {

[[gnu::used, gnu::retain]] static const char chandler_ident[] =
    "@(#)chandler() v1.1 (25Nov87) Released for free use and copying, "
    "without warranty.";

namespace {

// Every text ends in the '$' at which string output stops.
constexpr std::array<const char *, 13> messages = {
	"attempt to write to a write-protected disk$",
	"undefined unit/drive$",
	"drive not ready$",
	"unknown command$",
	"CRC data error occurred$",
	"bad request structure length$",
	"seek error occurred$",
	"unknown medial type$",
	"requested sector not located$",
	"printer out of paper$",
	"general write fault occurred$",
	"general read fault occurred$",
	"general failure occurred$",
};

constexpr std::uint16_t hdr_attr = 4;		// attribute word
constexpr std::uint16_t hdr_name = 10;		// 8 bytes, blank filled
constexpr std::uint16_t attr_chardev = 0x8000;
constexpr std::uint16_t ax_not_disk = 0x8000;
constexpr int name_len = 8;

// Working storage, written afresh at every call.
std::uint16_t hdr_seg;
std::uint16_t hdr_off;
std::uint8_t drive;
char fmt_buf[25];

// A byte of the device header.  Offsets wrap inside the segment, as
// they do through a far pointer.
std::uint8_t hdr_byte(std::uint16_t at)
{
	return dos::peek_far(hdr_seg, static_cast<std::uint16_t>(hdr_off + at));
}

void drive_suffix()
{
	dos::snprintf(fmt_buf, sizeof fmt_buf, " (drive %c)$", 'A' + drive);
	dos::con_puts(fmt_buf);
}

}

int chandler(int code, std::uint16_t ax, std::uint16_t bp, std::uint16_t si)
{
	hdr_seg = bp;
	hdr_off = si;
	drive = static_cast<std::uint8_t>(ax & 0xff);

	// The code is the low byte of DI.
	code &= 0xff;
	dos::con_puts("Critical Error: $");
	if (code < static_cast<int>(messages.size()))
		dos::con_puts(messages[code]);
	else {
		dos::snprintf(fmt_buf, sizeof fmt_buf, "unknown error 0x%02x$",
		    code);
		dos::con_puts(fmt_buf);
	}

	if (!(ax & ax_not_disk)) {
		drive_suffix();
		dos::con_puts("\n\r$");
		dos::crit_fail(-1);
	}
	unsigned attr = hdr_byte(hdr_attr) | hdr_byte(hdr_attr + 1) << 8;
	if (attr & attr_chardev) {
		dos::con_puts(" (device $");
		for (int i = 0; i < name_len; i++)
			dos::con_putc(static_cast<char>(hdr_byte(hdr_name + i)));
		dos::con_puts(")$");
		dos::con_puts("\n\r$");
		dos::crit_fail(-1);
	}
	// A block device whose error is not a disk error: the FAT in memory
	// cannot be trusted, so the program must not go on.
	drive_suffix();
	dos::con_puts("; cannot access FAT, aborting\n\r$");
	dos::crit_abort();
}

}
