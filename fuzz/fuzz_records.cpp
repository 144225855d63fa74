// The CRC file reader against a slow reading of the same bytes.
//
// The input is a whole CRC file.  Every record is read with fscan_record
// into an 80-byte name buffer, as the compare pass does, and checked
// against the model below: what it returns, the name it stores and the
// held checksum after it, record by record, until the end of the input.
// It is read twice: with the host's reads as they come, and with short
// reads that end the stream's buffer at other places.
#include "dos_stdio.h"
#include "fuzz_file.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t name_size = 80;
constexpr std::size_t guard = 32;

bool is_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
	    c == '\r';
}

int hex_digit(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// The text as a text stream gives it: no carriage returns, nothing from
// the first Ctrl-Z on.
std::string text_of(const std::uint8_t *data, std::size_t size)
{
	std::string t;
	for (std::size_t i = 0; i < size && data[i] != 0x1a; i++)
		if (data[i] != '\r')
			t += static_cast<char>(data[i]);
	return t;
}

struct model {
	std::string text;
	std::size_t pos = 0;

	unsigned char at(std::size_t i) const
	{
		return static_cast<unsigned char>(text[i]);
	}
	void skip_space()
	{
		while (pos < text.size() && is_space(at(pos)))
			pos++;
	}

	// One record, step by step: returns -1, 1 or 2 as the reader does.
	int record(std::string &name, unsigned short &held)
	{
		// 1. White space; the end here is the end of the records.
		skip_space();
		if (pos == text.size())
			return -1;

		// 2. The name token, of which the buffer keeps 79 characters.
		std::size_t start = pos;
		while (pos < text.size() && !is_space(at(pos)))
			pos++;
		name = text.substr(start, pos - start).substr(0, name_size - 1);

		// 3. White space; the end here leaves a name alone.
		skip_space();
		if (pos == text.size())
			return 1;

		// 4. and 5. The checksum field.
		std::size_t p = pos;
		bool minus = false;
		if (at(p) == '+' || at(p) == '-') {
			minus = at(p) == '-';
			p++;
		}
		if (p == text.size() || hex_digit(at(p)) < 0) {
			// Neither a digit nor the prefix: nothing stored, and
			// the text from here on is the next name.
			pos = p;
			return 1;
		}
		if (at(p) == '0' && p + 1 < text.size() &&
		    (at(p + 1) == 'x' || at(p + 1) == 'X'))
			p += 2;
		std::uint64_t v = 0;
		bool over = false;
		while (p < text.size() && hex_digit(at(p)) >= 0) {
			std::uint64_t next = v * 16 + hex_digit(at(p));
			p++;
			if (next > 0xffffffffu) {
				over = true;
				break;
			}
			v = next;
		}
		std::uint32_t r;
		if (over)
			r = minus ? 0x80000000u : 0x7fffffffu;
		else
			r = minus ? static_cast<std::uint32_t>(0u - v) :
			    static_cast<std::uint32_t>(v);
		held = static_cast<unsigned short>(r & 0xffff);
		pos = p;
		return 2;
	}
};

fuzz::scratch_file &input()
{
	static fuzz::scratch_file f("records");
	return f;
}

// Reads every record and checks it against the model.
void read_all(const std::uint8_t *data, std::size_t size)
{
	model m;
	m.text = text_of(data, size);

	dos::FILE *f = dos::fopen(input().dos_name(), "r");
	fuzz::check(f != nullptr, "open the CRC file");

	// The name buffer sits between two guards.
	unsigned char area[guard + name_size + guard];
	char *name = reinterpret_cast<char *>(area + guard);

	// Not 0, so that a reader that clears the value when it reads no
	// number shows.
	unsigned short held = 0xa55a;
	unsigned short want_held = held;

	// Each record takes at least one character of the text.
	std::size_t limit = m.text.size() + 2;
	for (std::size_t n = 0;; n++) {
		fuzz::check(n <= limit, "the reader keeps giving records");
		std::memset(area, 0xee, sizeof area);
		std::string want_name;
		int want = m.record(want_name, want_held);
		int got = dos::fscan_record(f, name, name_size, &held);

		fuzz::check(got == want, "fscan_record result");
		fuzz::check(held == want_held, "held checksum");
		for (std::size_t i = 0; i < guard; i++) {
			fuzz::check(area[i] == 0xee, "write before the name buffer");
			fuzz::check(area[guard + name_size + i] == 0xee,
			    "write after the name buffer");
		}
		if (want < 0)
			break;
		fuzz::check(std::memcmp(name, want_name.data(),
		    want_name.size()) == 0, "name");
		fuzz::check(name[want_name.size()] == '\0', "name terminator");
	}

	// The end stays the end.
	for (int i = 0; i < 2; i++)
		fuzz::check(dos::fscan_record(f, name, name_size, &held) ==
		    dos::eof, "a read after the end");
	fuzz::check(held == want_held, "held checksum after the end");
	fuzz::check(dos::ferror(f) == 0, "read error");
	fuzz::check(dos::fclose(f) == 0, "close");
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	input().put(data, size);
	read_all(data, size);

	// Again with the host giving a few bytes a read, so that the
	// stream's buffer ends at other places in the text; how few follows
	// from the input's length.
	std::size_t most = 1 + size % 7;
	fuzz::short_calls::reads({{most, size % 3 == 0}, {most + 5, false}});
	read_all(data, size);
	fuzz::short_calls::reads({});
	return 0;
}
