// The MS-DOS services beyond the streams, through interrupt 21h: version,
// current directories, console output, termination, interrupt vectors, and
// the critical-error and break hooks.
#include "dos_sys.h"
#include "plat_dos.h"
#include "plat_handle.h"
#include "readahead.h"

namespace plat {

unsigned char dos_major;

void int21(dos_regs &r)
{
	asm volatile("int $0x21\n\t"
		     "setc %[cf]"
	    : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si),
	      "+D"(r.di), [cf] "=qm"(r.carry)
	    :
	    : "memory", "cc");
}

std::uint16_t own_segment()
{
	std::uint16_t cs;
	asm("movw %%cs, %0" : "=r"(cs));
	return cs;
}

far_ptr get_vector(std::uint8_t n)
{
	far_ptr p;
	asm volatile("pushw %%es\n\t"
		     "int $0x21\n\t"
		     "movw %%es, %[seg]\n\t"
		     "popw %%es"
	    : "=b"(p.off), [seg] "=r"(p.seg)
	    : "a"(0x3500 | n)
	    : "memory");
	return p;
}

void set_vector(std::uint8_t n, far_ptr p)
{
	asm volatile("pushw %%ds\n\t"
		     "movw %[seg], %%ds\n\t"
		     "int $0x21\n\t"
		     "popw %%ds"
	    :
	    : "a"(0x2500 | n), "d"(p.off), [seg] "r"(p.seg)
	    : "memory");
}

}

// In start.S.
extern "C" {
void crit_entry();
void break_entry();
[[noreturn]] void crit_fail_exit();
[[noreturn]] void crit_abort_exit();
}

namespace {

dos::crit_handler crit_hook;
dos::break_handler break_hook;
bool crit_active;

// What the vectors held before the program put its own entries there.
plat::far_ptr crit_old, break_old;
bool crit_kept, break_kept;

plat::far_ptr entry(void (*fn)())
{
	return {static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(fn)),
	    plat::own_segment()};
}

// Points vector n at the entry, or back at what it held.  MS-DOS puts
// back the vectors of interrupts 23h and 24h when the program ends.
void install(std::uint8_t n, bool on, void (*fn)(), plat::far_ptr *old,
    bool *kept)
{
	if (!*kept) {
		*old = plat::get_vector(n);
		*kept = true;
	}
	plat::set_vector(n, on ? entry(fn) : *old);
}

}

// Called by crit_entry on its own stack.  A hook that returns answers
// with an action code: 2 aborts, anything else fails the request.
extern "C" [[noreturn]] void plat_crit_call(int code, std::uint16_t ax,
    std::uint16_t bp, std::uint16_t si)
{
	crit_active = true;
	int action = crit_hook(code, ax, bp, si);
	if (action == 2)
		dos::crit_abort();
	dos::crit_fail(-1);
}

// Called by break_entry on its own stack; returns when the program is to
// go on.
extern "C" void plat_break_call()
{
	if (break_hook != nullptr && break_hook() == 0)
		dos::exit_now(0);
}

namespace dos {

version_info get_version()
{
	// MS-DOS 1 does not know function 30h and leaves AL = 0.
	plat::dos_regs r = {0x3000, 0, 0, 0, 0, 0, false};
	plat::int21(r);
	return {static_cast<unsigned char>(r.ax & 0xff),
	    static_cast<unsigned char>(r.ax >> 8)};
}

int get_curdir(int drive, char *buf)
{
	plat::dos_regs r = {0x4700, 0, 0, static_cast<std::uint16_t>(drive & 0xff),
	    plat::near_off(buf), 0, false};
	plat::int21(r);
	return r.carry ? -1 : 0;
}

void con_putc(char c)
{
	plat::dos_regs r = {0x0200, 0, 0, static_cast<unsigned char>(c), 0, 0,
	    false};
	plat::int21(r);
}

void con_puts(const char *s)
{
	plat::dos_regs r = {0x0900, 0, 0, plat::near_off(s), 0, 0, false};
	plat::int21(r);
}

void exit_now(int status)
{
	// MS-DOS 1 has no function 4Ch and returns; interrupt 20h ends a
	// .COM program there, whose CS is its PSP.
	asm volatile("int $0x21\n\t"
		     "int $0x20"
	    :
	    : "a"(0x4c00 | (status & 0xff)));
	__builtin_unreachable();
}

void set_crit_hook(crit_handler h)
{
	crit_hook = h;
	install(0x24, h != nullptr, crit_entry, &crit_old, &crit_kept);
}

void crit_fail(int)
{
	// Outside the hook there is no request to go back to.
	if (!crit_active)
		exit_now(2);
	crit_active = false;
	crit_fail_exit();
}

void crit_abort()
{
	if (!crit_active)
		exit_now(2);
	crit_active = false;
	crit_abort_exit();
}

std::uint8_t peek_far(std::uint16_t seg, std::uint16_t off)
{
	// FS, which the compiled code never uses.
	std::uint8_t b;
	asm volatile("movw %[seg], %%fs\n\t"
		     "movb %%fs:(%[off]), %[b]"
	    : [b] "=q"(b)
	    : [seg] "r"(seg), [off] "r"(static_cast<std::uint32_t>(off))
	    : "memory");
	return b;
}

void set_break_hook(break_handler h)
{
	break_hook = h;
	install(0x23, h != nullptr, break_entry, &break_old, &break_kept);
}

}

namespace plat {

// As the program always did on MS-DOS: lost output changes nothing.
bool exit_reports_lost_output()
{
	return false;
}

}

// MS-DOS runs one program on one processor: no short cuts.
namespace dos {

void fnames_ahead(FILE *, name_list)
{
}

bool fcrc_rest(FILE *, unsigned long, std::size_t, std::uint16_t *)
{
	return false;
}

}
