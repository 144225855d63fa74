// The program's start on MS-DOS after the start-up stub: the system
// version, the static initialisers and the argument vector; and the few C
// library functions that the compiler and the library headers call.
#include "dos_stdio.h"
#include "dos_sys.h"
#include "plat_dos.h"

#include <cstddef>
#include <string_view>

extern "C" {

// From the linker script.
extern void (*const __init_array_start[])();
extern void (*const __init_array_end[])();
extern const unsigned char __psp_tail[];	// PSP 80h: length, text, CR

int plat_argc;
char **plat_argv;

}

namespace {

// The command tail holds at most 127 characters.
constexpr std::size_t tail_size = 128;
constexpr int max_args = tail_size / 2;

char tail[tail_size];
char *args[max_args + 2];
char prog_name[] = "filvet";

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// The command tail, copied out of the PSP, where MS-DOS may use it as the
// disk transfer area, and split at blanks and tabs.
int split_tail()
{
	std::size_t len = __psp_tail[0];
	if (len > tail_size - 1)
		len = tail_size - 1;
	for (std::size_t i = 0; i < len && __psp_tail[1 + i] != '\r'; i++)
		tail[i] = static_cast<char>(__psp_tail[1 + i]);

	int argc = 0;
	args[argc++] = prog_name;
	for (char *p = tail; *p != '\0';) {
		if (is_blank(*p)) {
			*p++ = '\0';
			continue;
		}
		args[argc++] = p;
		while (*p != '\0' && !is_blank(*p))
			p++;
	}
	args[argc] = nullptr;
	return argc;
}

}

extern "C" void dos_setup()
{
	plat::dos_major = dos::get_version().major;
	for (auto *init = __init_array_start; init != __init_array_end; init++)
		(*init)();
	plat_argc = split_tail();
	plat_argv = args;
}

// Returning from main is the ordinary exit.
extern "C" [[noreturn]] void dos_exit(int status)
{
	dos::exit(status);
}

// What the compiler calls for copies, fills and the library headers'
// string functions.  Written as loops that the compiler must not turn
// back into calls of themselves.
#define PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" {

PLAIN_LOOPS void *memcpy(void *dst, const void *src, std::size_t n)
{
	auto *d = static_cast<unsigned char *>(dst);
	auto *s = static_cast<const unsigned char *>(src);
	while (n-- > 0)
		*d++ = *s++;
	return dst;
}

PLAIN_LOOPS void *memset(void *dst, int c, std::size_t n)
{
	auto *d = static_cast<unsigned char *>(dst);
	while (n-- > 0)
		*d++ = static_cast<unsigned char>(c);
	return dst;
}

PLAIN_LOOPS void *memchr(const void *src, int c, std::size_t n)
{
	auto *s = static_cast<const unsigned char *>(src);
	for (; n > 0; s++, n--)
		if (*s == static_cast<unsigned char>(c))
			return const_cast<unsigned char *>(s);
	return nullptr;
}

PLAIN_LOOPS int memcmp(const void *a, const void *b, std::size_t n)
{
	auto *p = static_cast<const unsigned char *>(a);
	auto *q = static_cast<const unsigned char *>(b);
	for (; n > 0; p++, q++, n--)
		if (*p != *q)
			return *p < *q ? -1 : 1;
	return 0;
}

PLAIN_LOOPS std::size_t strlen(const char *s)
{
	std::size_t n = 0;
	while (s[n] != '\0')
		n++;
	return n;
}

PLAIN_LOOPS char *strchr(const char *s, int c)
{
	for (;; s++) {
		if (*s == static_cast<char>(c))
			return const_cast<char *>(s);
		if (*s == '\0')
			return nullptr;
	}
}

}

// std::string_view reports a position past the end through this; the
// program never passes one.
namespace std {

void __throw_out_of_range_fmt(const char *, ...)
{
	dos::con_puts("filvet: internal error\r\n$");
	dos::exit_now(255);
}

}
