// ERRTO.COM, for the MS-DOS tests: runs a program with its error stream
// going to a file, which COMMAND.COM cannot do, and ends with the
// program's exit status.
//
//	ERRTO [-mN] errfile program [arg ...]
//
// An errfile of "-" puts the error stream onto standard output.  The
// program is named in full, with its extension.  -mN leaves the program
// a block of about N paragraphs of memory, less than a .COM program
// normally gets.
#include "dos_stdio.h"
#include "plat_dos.h"

#include <cstdint>

extern "C" int dos_exec(const char *program, void *block);

namespace {

struct exec_block {
	std::uint16_t env;	// 0: a copy of ours
	plat::far_ptr tail;
	plat::far_ptr fcb1;
	plat::far_ptr fcb2;
};

// Length, at most 126 characters, CR.
unsigned char tail[128];
std::size_t tail_len;
exec_block block;

void tail_put(char c)
{
	if (tail_len < sizeof tail - 2)
		tail[1 + tail_len++] = static_cast<unsigned char>(c);
}

int request(std::uint16_t ax, std::uint16_t bx, std::uint16_t cx,
    const void *dx)
{
	plat::dos_regs r = {ax, bx, cx, plat::near_off(dx), 0, 0, false};
	plat::int21(r);
	return r.carry ? -1 : r.ax;
}

[[noreturn]] void fail(const char *what, const char *name)
{
	dos::printf("errto: cannot %s %s\n", what, name);
	dos::exit(254);
}

unsigned number(const char *s)
{
	unsigned n = 0;
	for (; *s >= '0' && *s <= '9'; s++)
		n = n * 10 + (*s - '0');
	return n;
}

// Takes all free memory but the last `left` paragraphs: MS-DOS loads the
// program into the largest block, which is then what is left.
void leave_memory(unsigned left)
{
	plat::dos_regs r = {0x4800, 0xffff, 0, 0, 0, 0, false};
	plat::int21(r);		// fails, and tells the largest block in BX
	if (r.bx <= left + 1)
		return;
	r = {0x4800, static_cast<std::uint16_t>(r.bx - left - 1), 0, 0, 0, 0, false};
	plat::int21(r);
}

}

int main(int argc, char **argv)
{
	unsigned left = 0;
	if (argc > 1 && argv[1][0] == '-' && argv[1][1] == 'm') {
		left = number(argv[1] + 2);
		argv++;
		argc--;
	}
	if (argc < 3) {
		dos::printf("usage: ERRTO errfile program [arg ...]\n");
		return 254;
	}
	int err = 1;
	if (argv[1][0] != '-' || argv[1][1] != '\0') {
		err = request(0x3c00, 0, 0, argv[1]);
		if (err < 0)
			fail("create", argv[1]);
	}
	// 46h: handle 2 from now on names the same file as err.
	if (request(0x4600, static_cast<std::uint16_t>(err), 2, nullptr) < 0)
		fail("redirect to", argv[1]);
	if (err != 1)
		request(0x3e00, static_cast<std::uint16_t>(err), 0, nullptr);

	// The command tail: a blank before each argument, then CR.
	for (int i = 3; i < argc; i++) {
		tail_put(' ');
		for (const char *p = argv[i]; *p != '\0'; p++)
			tail_put(*p);
	}
	tail[0] = static_cast<unsigned char>(tail_len);
	tail[1 + tail_len] = '\r';

	// A .COM program holds all memory: keep 64 KiB, give back the rest.
	request(0x4a00, 0x1000, 0, nullptr);
	if (left != 0)
		leave_memory(left);

	std::uint16_t seg = plat::own_segment();
	block.env = 0;
	block.tail = {plat::near_off(tail), seg};
	block.fcb1 = {0x5c, seg};
	block.fcb2 = {0x6c, seg};
	if (dos_exec(argv[2], &block) != 0)
		fail("run", argv[2]);
	// 4Dh: the exit status in AL.
	return request(0x4d00, 0, 0, nullptr) & 0xff;
}
