// Reading a text as the program's passes read it: its lines and the
// records of a CRC file, over any source of its characters.
#include "plat_text.h"

#include "plat_bytes.h"

#include <cstddef>
#include <cstdint>

namespace plat {

namespace {

// Skips white space; returns the first other character, or -1.
int skip_space(const text_source &t)
{
	int c;
	do
		c = t.get(t.ctx);
	while (is_space(c));
	return c;
}

// The checksum field of a record, from its first character c.  Returns
// false when no number was read, in which case c stays in the text.
bool scan_hex(const text_source &t, int c, unsigned short *value)
{
	bool minus = false;
	if (c == '+' || c == '-') {
		minus = c == '-';
		c = t.get(t.ctx);
	}
	if (hex_digit(c) < 0) {
		if (c != -1)
			t.unget(t.ctx, c);
		return false;
	}
	std::uint32_t v = 0;
	if (c == '0') {
		c = t.get(t.ctx);
		if (c == 'x' || c == 'X')
			c = t.get(t.ctx);
	}
	for (; hex_digit(c) >= 0; c = t.get(t.ctx)) {
		if (v > 0x0fffffffu) {
			// The digit would carry the value past 32 bits: the
			// conversion ends here, at the largest value.
			v = minus ? 0x80000000u : 0x7fffffffu;
			minus = false;
			c = t.get(t.ctx);
			break;
		}
		v = v << 4 | hex_digit(c);
	}
	if (c != -1)
		t.unget(t.ctx, c);
	if (minus)
		v = 0u - v;
	*value = static_cast<unsigned short>(v & 0xffff);
	return true;
}

}

std::size_t read_line(const text_source &t, char *s, std::size_t size)
{
	std::size_t i = 0;
	while (i + 1 < size) {
		if (t.run != nullptr) {
			i += t.run(t.ctx, s + i, size - 1 - i, class_line);
			if (i + 1 == size)
				break;
		}
		int c = t.get(t.ctx);
		if (c == -1)
			break;
		s[i++] = static_cast<char>(c);
		if (c == '\n')
			break;
	}
	s[i] = '\0';
	return i;
}

int read_record(const text_source &t, char *name, std::size_t size,
    unsigned short *value)
{
	int c = skip_space(t);
	if (c == -1)
		return -1;
	std::size_t len = 0;
	for (; c != -1 && !is_space(c); c = t.get(t.ctx))
		if (len + 1 < size) {
			name[len++] = static_cast<char>(c);
			if (t.run != nullptr)
				len += t.run(t.ctx, name + len, size - 1 - len,
				    class_space);
		}
	if (size > 0)
		name[len] = '\0';
	c = skip_space(t);
	if (c == -1)
		return 1;
	return scan_hex(t, c, value) ? 2 : 1;
}

}
