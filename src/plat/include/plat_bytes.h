// Copying and searching bytes, for the code that both backends build: the
// compiler's own forms, which it turns into inline code or calls of the
// few routines each backend provides, so that the shared code needs no
// C library header.  Only platform code, and filvet-list for the way a
// terminal is to show a name, include this header.
#pragma once
#include <cstddef>

namespace plat {

inline void copy_bytes(void *to, const void *from, std::size_t n)
{
	__builtin_memcpy(to, from, n);
}

inline void fill_bytes(void *to, unsigned char c, std::size_t n)
{
	__builtin_memset(to, c, n);
}

// The first c in p[0, n), or null.
inline const unsigned char *find_byte(const unsigned char *p, unsigned char c,
    std::size_t n)
{
	return static_cast<const unsigned char *>(__builtin_memchr(p, c, n));
}

// A byte that a terminal takes as a control: C0, DEL, and C1, which
// terminals take as control introducers.  A name shown on a terminal
// shows each one as '?'.
constexpr bool control_byte(unsigned char c)
{
	return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Walks s[0, n) in order: each run of bytes that are not control bytes
// goes to plain(const char *, std::size_t), each control byte to
// control(unsigned char).
template <class Plain, class Control>
void split_controls(const char *s, std::size_t n, Plain &&plain,
    Control &&control)
{
	while (n > 0) {
		std::size_t run = 0;
		while (run < n && !control_byte(static_cast<unsigned char>(s[run])))
			run++;
		if (run > 0)
			plain(s, run);
		if (run == n)
			break;
		control(static_cast<unsigned char>(s[run]));
		s += run + 1;
		n -= run + 1;
	}
}

// Puts s[0, n) through put(const char *, std::size_t) as a name is shown
// on a terminal: each control byte as '?', so that the name cannot move
// the cursor or erase what was shown.
template <class Put>
void put_masked(const char *s, std::size_t n, Put &&put)
{
	split_controls(s, n, put, [&put](unsigned char) { put("?", 1); });
}

// The value of a hexadecimal digit, or -1.
constexpr int hex_digit(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

}
