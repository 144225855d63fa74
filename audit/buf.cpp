/*
 * Grows byte buffers that keep a terminator after their n bytes, so what was appended can be read
 * as a C string.
 */
#include "buf.h"

#include "status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace audit {

void reserve(buf &b, std::size_t need)
{
	if (need + 1 <= b.cap)
		return;
	// Doubles from 64: a need of 100 takes 101 bytes and gets 128.
	std::size_t c = b.cap < 64 ? 64 : b.cap;
	while (c < need + 1)
		c *= 2;
	void *p = std::realloc(b.p, c);
	if (p == nullptr) {
		std::fputs("filvet-audit: out of memory\n", stderr);
		std::exit(status_failed);
	}
	b.p = static_cast<char *>(p);
	b.cap = c;
}

void assign(buf &b, const char *s, std::size_t n)
{
	b.n = 0;
	append(b, s, n);
}

// s must not point into b, as reserve may move the block.
void append(buf &b, const char *s, std::size_t n)
{
	reserve(b, b.n + n);
	std::memcpy(b.p + b.n, s, n);
	b.n += n;
	b.p[b.n] = '\0';
}

void append(buf &b, char c)
{
	append(b, &c, 1);
}

void release(buf &b)
{
	std::free(b.p);
	b.p = nullptr;
	b.n = b.cap = 0;
}

buf::~buf()
{
	std::free(p);
}

}
