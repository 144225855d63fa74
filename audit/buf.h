// A growable run of bytes, for names of any length: the audit holds a
// few at a time, never one for each file of the tree.
#pragma once
#include <cstddef>

namespace audit {

struct buf {
	char *p = nullptr;
	std::size_t n = 0, cap = 0;

	buf() = default;
	buf(const buf &) = delete;
	buf &operator=(const buf &) = delete;
	~buf();
};

// Makes room for at least need bytes and a terminator; ends the program,
// with status 16, when there is no memory.
void reserve(buf &b, std::size_t need);
void assign(buf &b, const char *s, std::size_t n);
void append(buf &b, const char *s, std::size_t n);
void append(buf &b, char c);
void release(buf &b);

}
