// The MS-DOS services the program uses beyond its streams.
#pragma once
#include <cstdint>

namespace dos {

// Function 30h: the system version.  A host reports MS-DOS 5.0.
struct version_info {
	unsigned char major;
	unsigned char minor;
};
version_info get_version();

// Function 47h: the current directory of a drive (1 = A, 0 = the current
// drive) into a 64-byte buffer, without drive or leading backslash.
// Returns 0, or -1 for a drive that does not exist (every drive on a host),
// which leaves the buffer untouched.
int get_curdir(int drive, char *buf);

// Functions 02h and 09h: console output straight to the standard output
// handle, past the standard output stream and its buffer.
void con_putc(char c);
void con_puts(const char *s);	// up to, not including, the first '$'

// Function 4Ch: end the process at once.  Nothing is flushed or closed.
[[noreturn]] void exit_now(int status);

// The critical-error hook (interrupt 24h).  The handler is called from
// inside the request that met a device error, with the error code, the AX
// word and the far address BP:SI of the device header, and never returns:
// it ends in crit_fail or crit_abort.
using crit_handler = int (*)(int code, std::uint16_t ax, std::uint16_t bp,
    std::uint16_t si);
void set_crit_hook(crit_handler h);

// Fail action: control goes back behind the interrupted request, which then
// fails with "Invalid function number".
[[noreturn]] void crit_fail(int value);

// Abort action: the process ends at once with status 2.
[[noreturn]] void crit_abort();

// A byte of conventional memory at segment:offset, as a far pointer reads it.
std::uint8_t peek_far(std::uint16_t seg, std::uint16_t off);

// The break hook (interrupt 23h).  Called in ordinary program context when a
// request notices a break; a result of 0 ends the process at once, with
// status 0 on MS-DOS and by SIGINT on a host.
using break_handler = int (*)();
void set_break_hook(break_handler h);

// Seams for test builds: what the version query and the current-directory
// query answer.  The shipped program never sets them.
void test_set_version(version_info v);
void test_set_curdir(int (*query)(int drive, char *buf));

}
