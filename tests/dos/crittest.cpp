// CRITTEST.COM: raises interrupts 24h and 23h, as MS-DOS raises them,
// against the program's own critical-error and break handlers, installed
// as the program installs them, and reports what came back.  DOSBox never
// raises either interrupt itself.  tests/dos/run-tests checks the output:
// standard output, with the error stream put onto it, so that the
// handler's console line and the reports keep their order.
#include "c_break.h"
#include "chandler.h"
#include "dos_errno.h"
#include "dos_stdio.h"
#include "dos_sys.h"
#include "plat_dos.h"

#include <cstdint>

extern "C" {

// fakedos.S
struct reg_set {
	std::uint16_t ax, bx, cx, dx, si, di, bp, ds, es, sp, flags;
};
extern reg_set fd_caller;	// the program's, at its interrupt 21h
extern reg_set fd_crit;		// AX, DI, BP, SI for interrupt 24h
extern reg_set fd_back;		// when control came back
extern std::uint16_t fd_how;	// 0: to the program, 1: to MS-DOS
extern std::uint16_t fd_sp0;	// SP at the request
extern std::uint32_t fd_high[7];	// EAX to EBP, high halves A5A5h
extern std::uint8_t fd_armed;
extern plat::far_ptr fd_old21;
extern std::uint16_t fd_verify;	// requests of function 54h
extern std::uint8_t fd_calls[64];	// functions called inside the hook
extern std::uint16_t fd_ncalls;
void fake_request();
void fd_int21();

// exec.S
int dos_exec(const char *program, void *block);

}

namespace {

// The start-up runs the static initialisers before main.
int initialised;
struct at_start {
	at_start() { initialised = 1; }
} at_start_object;

void poke_far(std::uint16_t seg, std::uint16_t off, std::uint8_t b)
{
	asm volatile("movw %[seg], %%fs\n\t"
		     "movb %[b], %%fs:(%[off])"
	    :
	    : [seg] "r"(seg), [off] "r"(static_cast<std::uint32_t>(off)),
	      [b] "q"(b)
	    : "memory");
}

// A device header: attribute word at 4, name at 10.
void put_header(std::uint16_t seg, std::uint16_t off, std::uint16_t attr,
    const char *name)
{
	for (int i = 0; i < 18; i++)
		poke_far(seg, static_cast<std::uint16_t>(off + i), 0);
	poke_far(seg, static_cast<std::uint16_t>(off + 4), attr & 0xff);
	poke_far(seg, static_cast<std::uint16_t>(off + 5), attr >> 8);
	for (int i = 0; i < 8 && name[i] != '\0'; i++)
		poke_far(seg, static_cast<std::uint16_t>(off + 10 + i), name[i]);
}

// The device headers lie past the program's 64 KiB, in memory that MS-DOS
// gave the program with the rest, at offsets of 8000h and more of a
// segment 800h above the program's.
constexpr std::uint16_t hdr_seg_above = 0x800;
constexpr std::uint16_t printer_header = 0x8000;
constexpr std::uint16_t block_header = 0x9000;

// The functions requested inside the hook since the last call, as hex
// numbers, a run of one function as NN*count.
const char *calls_text()
{
	static char text[200];
	std::size_t n = fd_ncalls < sizeof fd_calls ? fd_ncalls : sizeof fd_calls;
	std::size_t len = 0;
	text[0] = '\0';
	for (std::size_t i = 0; i < n;) {
		std::size_t j = i;
		while (j < n && fd_calls[j] == fd_calls[i])
			j++;
		len += static_cast<std::size_t>(dos::snprintf(text + len,
		    sizeof text - len, j - i > 1 ? " %02x*%u" : " %02x",
		    fd_calls[i], static_cast<unsigned>(j - i)));
		i = j;
	}
	if (fd_ncalls > n)
		dos::snprintf(text + len, sizeof text - len, " and %u more",
		    static_cast<unsigned>(fd_ncalls - n));
	fd_ncalls = 0;
	return text;
}

struct crit_case {
	const char *name;
	std::uint16_t ax, di, si;
};

// Each case: the handler's line, then what came back.  SP is told as how
// far below its place at the request it came back, the high halves of
// the 32-bit registers as what they have in common.
void raise(const crit_case &c, std::uint16_t seg)
{
	fd_caller = {0x1357, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666,
	    0x1234, 0x4321, 0, 0};
	fd_crit = {c.ax, 0, 0, 0, c.si, c.di,
	    static_cast<std::uint16_t>(seg + hdr_seg_above), 0, 0, 0, 0};
	fd_ncalls = 0;
	fake_request();
	unsigned all = 0xffff, any = 0;
	for (std::uint32_t r : fd_high) {
		all &= r >> 16;
		any |= r >> 16;
	}
	dos::fprintf(dos::std_err,
	    "%s: how %u ax %04x bx %04x cx %04x dx %04x si %04x di %04x "
	    "bp %04x ds %04x es %04x cf %u sp %u high %04x %04x\n"
	    "  calls%s\n",
	    c.name, fd_how, fd_back.ax, fd_back.bx, fd_back.cx, fd_back.dx,
	    fd_back.si, fd_back.di, fd_back.bp, fd_back.ds, fd_back.es,
	    fd_back.flags & 1u, static_cast<unsigned>(fd_sp0 - fd_back.sp),
	    all, any, calls_text());
}

constexpr crit_case cases[] = {
	{"drive A not ready", 0x3800, 0xab02, block_header},
	{"drive B write-protected", 0x3901, 0x0000, block_header},
	{"code 12", 0x3802, 0x000c, block_header},
	{"code 13", 0x3802, 0x000d, block_header},
	{"code 255", 0x3800, 0x12ff, block_header},
	{"printer", 0xb800, 0x0009, printer_header},
	{"FAT", 0xb802, 0x000c, block_header},
};

// The next request with function ah meets a device error, with the
// device header at bp:si.
void arm(std::uint8_t ah, std::uint16_t ax, std::uint16_t di,
    std::uint16_t bp = 0, std::uint16_t si = 0)
{
	fd_crit = {ax, 0, 0, 0, si, di, bp, 0, 0, 0, 0};
	fd_ncalls = 0;
	fd_armed = ah;
}

const char *error_text(bool failed)
{
	return failed ? dos::strerror(dos::errnum) : "none";
}

// A failed open, read and write through the streams; each fail action
// makes one request of function 54h on its way back.
void through_streams()
{
	arm(0x3d, 0x3800, 0x0002);
	dos::FILE *f = dos::fopen("A:GONE.COM", "rb");
	const char *calls = calls_text();
	dos::fprintf(dos::std_err, "open: %s\n  calls%s\n",
	    error_text(f == nullptr), calls);

	static char buf[1000];
	f = dos::fopen("DATA.BIN", "rb");
	std::size_t first = dos::fread(buf, 1, 100, f);
	arm(0x3f, 0x3802, 0x000b);
	std::size_t second = dos::fread(buf, 1, sizeof buf, f);
	calls = calls_text();
	int err = dos::ferror(f);
	const char *text = error_text(err != 0);
	std::size_t third = dos::fread(buf, 1, sizeof buf, f);
	dos::fprintf(dos::std_err, "read: %u %u %u error %d: %s\n  calls%s\n",
	    static_cast<unsigned>(first), static_cast<unsigned>(second),
	    static_cast<unsigned>(third), err, text, calls);
	dos::fclose(f);

	f = dos::fopen("LOST.DAT", "w");
	dos::fputs("lost with its buffer\n", f);
	arm(0x40, 0x3902, 0x0000);
	int r = dos::fclose(f);
	calls = calls_text();
	dos::fprintf(dos::std_err, "close: %d: %s\n  calls%s\n", r,
	    error_text(r != 0), calls);
	dos::fprintf(dos::std_err, "function 54h: %u\n", fd_verify);
}

// FILVET.COM run as a child, with its own handler installed, and its
// first open meeting an error that makes the handler abort.  What the
// parent learns through function 4Dh is what a batch file sees.
void aborted_child()
{
	static std::uint8_t block_device[18];	// attribute 0: a block device
	static unsigned char tail[] = "\x07 -c OLD.CRC\r";
	struct {
		std::uint16_t env;
		plat::far_ptr tail, fcb1, fcb2;
	} block;
	std::uint16_t seg = plat::own_segment();

	// A .COM program holds all memory: keep 64 KiB, give back the rest.
	plat::dos_regs r = {0x4a00, 0x1000, 0, 0, 0, 0, false};
	plat::int21(r);
	block = {0, {plat::near_off(tail), seg}, {0x5c, seg}, {0x6c, seg}};
	arm(0x3d, 0xb802, 0x000c, seg, plat::near_off(block_device));
	int err = dos_exec("C:\\FILVET.COM", &block);
	const char *calls = calls_text();
	r = {0x4d00, 0, 0, 0, 0, 0, false};
	plat::int21(r);
	dos::fprintf(dos::std_err, "child: exec %d type %u code %u\n  calls%s\n",
	    err, r.ax >> 8, r.ax & 0xff, calls);
}

}

int main()
{
	// 46h: handle 2 names standard output's file from now on.
	plat::dos_regs r = {0x4600, 1, 2, 0, 0, 0, false};
	plat::int21(r);

	dos::set_crit_hook(filvet::chandler);
	dos::set_break_hook(filvet::c_break);

	std::uint16_t seg = plat::own_segment();
	dos::fprintf(dos::std_err, "segment %04x\n", seg);
	dos::fprintf(dos::std_err, "initialised %d\n", initialised);
	std::uint16_t hdr_seg = static_cast<std::uint16_t>(seg + hdr_seg_above);
	put_header(hdr_seg, printer_header, 0x8000, "PRN     ");
	put_header(hdr_seg, block_header, 0x0000, "");
	fd_old21 = plat::get_vector(0x21);
	plat::set_vector(0x21, {static_cast<std::uint16_t>(
	    reinterpret_cast<std::uintptr_t>(fd_int21)), seg});
	for (const crit_case &c : cases)
		raise(c, seg);
	through_streams();
	aborted_child();
	plat::set_vector(0x21, fd_old21);

	// Standard output goes to a file, so this stays in its buffer, and
	// the break loses it.
	dos::printf("never written\n");
	asm volatile("int $0x23" ::: "memory");
	dos::fprintf(dos::std_err, "the break hook returned\n");
	return 3;
}
