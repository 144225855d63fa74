// Reading a text as the program's passes read it: what a text stream makes
// of each byte, the lines of a list file and the records of a CRC file.
// The streams read through it, and so does the list scanner of a host's
// parallel engine, which must pick out the very names that the passes
// will read, from bytes of its own.  Nothing here keeps any state.  Only
// platform code includes this header.
#pragma once
#include <array>
#include <cstddef>

namespace plat {

// What a text stream makes of a byte: a carriage return is dropped, a
// Ctrl-Z ends the text.
enum text_step { text_keep, text_drop, text_end };

constexpr text_step text_byte(unsigned char c)
{
	return c == '\r' ? text_drop : c == 0x1a ? text_end : text_keep;
}

// The classes of a byte that stop a run of characters taken at once.
enum : unsigned {
	class_text = 1,		// a text stream drops it or ends at it
	class_line = 2,		// ends a line
	class_space = 4,	// white space, which ends a token of a record
};

constexpr unsigned char byte_class(unsigned char c)
{
	unsigned k = 0;
	if (text_byte(c) != text_keep)
		k |= class_text;
	if (c == '\n')
		k |= class_line;
	if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
	    c == '\r')
		k |= class_space;
	return static_cast<unsigned char>(k);
}

inline constexpr std::array<unsigned char, 256> byte_classes = [] {
	std::array<unsigned char, 256> t{};
	for (unsigned c = 0; c < 256; c++)
		t[c] = byte_class(static_cast<unsigned char>(c));
	return t;
}();

static_assert(byte_classes['\r'] == (class_text | class_space) &&
    byte_classes[0x1a] == class_text &&
    byte_classes['\n'] == (class_line | class_space) &&
    byte_classes['\v'] == class_space && byte_classes['a'] == 0);

// White space as a record is read: blank, tab, line feed, vertical tab,
// form feed, carriage return; -1, the end of a text, is none.
constexpr bool is_space(int c)
{
	return c != -1 &&
	    (byte_classes[static_cast<unsigned char>(c)] & class_space);
}

// The characters of a text, from a stream or from bytes of the scanner's
// own, after the text stream's step where the text is a text stream's.
// get gives the next character, or -1 at the end and from then on; unget
// puts back c, the character that get gave last, to be given again.  run,
// which may be null, is a short cut past get: it copies to s up to room
// characters that get would give as they are, none of them of a class in
// stop, and returns how many, perhaps 0 when more follow.
struct text_source {
	int (*get)(void *ctx);
	void (*unget)(void *ctx, int c);
	std::size_t (*run)(void *ctx, char *s, std::size_t room, unsigned stop);
	void *ctx;
};

// One line, as fgets reads it: at most size-1 characters (size is at least
// 1), up to and including a line feed, and a terminator.  Returns the
// characters stored, 0 at the end of the text.
std::size_t read_line(const text_source &t, char *s, std::size_t size);

// One record of the pattern "%s %x", as the compare pass reads a CRC file.
// White space is skipped, then the name token is read into name (at most
// size-1 characters and a terminator, where size is not 0; the rest of a
// longer token is skipped), white space is skipped, and the checksum field
// read: an optional sign, then hexadecimal digits, the first 0 of which
// may be followed by an x or X.  A digit that would carry the value past
// 32 bits is the last one taken, and makes the value the largest of its
// sign; the value, negated for a minus, is cut to 16 bits into *value.
// The character that ended the field (or stopped it from starting) is left
// for the next record.  Returns -1 when the text ends before a name, else
// the number of items stored (1 or 2); *value is left alone when no
// number was read.
int read_record(const text_source &t, char *name, std::size_t size,
    unsigned short *value);

}
