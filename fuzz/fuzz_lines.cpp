// Line and block reading, and the text translation both ways, against a
// slow model of each.
//
// The input is a file's contents followed by a few control bytes at its
// end (taken off by FuzzedDataProvider): the sizes of the reads and writes.
// The file is read:
//  - line by line with fgets(80), as the build pass reads its list file;
//  - with a schedule of fgets calls of 1 to 200 bytes mixed with block
//    reads, as text and as raw bytes;
//  - raw, in blocks of varying sizes, which must give the bytes unchanged.
// Then the same bytes are written through a text stream and a raw one, in
// chunks, and the file that results is checked.  The host's reads and
// writes move all the bytes asked for, or, as the input says, only a few
// at a time and now and then interrupted.
#include "dos_stdio.h"
#include "fuzz_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t guard = 32;
constexpr int max_line = 200;
constexpr std::size_t max_block = 1500;

// What reading gives: a text stream drops carriage returns and ends at a
// Ctrl-Z; a raw one gives every byte.
std::string readable(const std::string &bytes, bool text)
{
	if (!text)
		return bytes;
	std::string t;
	for (char c : bytes) {
		if (c == 0x1a)
			break;
		if (c != '\r')
			t += c;
	}
	return t;
}

// A buffer between two guards.  A call that may write up to limit bytes
// must leave everything past what it wrote as it was filled, up to a
// guard's length past the limit.
struct guarded {
	std::vector<unsigned char> area;
	std::size_t limit = 0;
	explicit guarded(std::size_t size) : area(guard + size + guard) {}
	char *data() { return reinterpret_cast<char *>(area.data() + guard); }
	void fill(std::size_t n)
	{
		limit = n;
		std::memset(area.data(), 0xee, guard + limit + guard);
	}
	void check_from(std::size_t written)
	{
		for (std::size_t i = 0; i < guard; i++)
			fuzz::check(area[i] == 0xee, "write before the buffer");
		for (std::size_t i = guard + written; i < guard + limit + guard; i++)
			fuzz::check(area[i] == 0xee, "write past what was read");
	}
};

struct reader {
	std::string text;	// what the stream should give
	std::size_t pos = 0;

	// fgets(s, n, f): at most n-1 characters, up to and including a line
	// feed.  Returns the line, or false for a null result.  With room for
	// no character (n = 1) the streams give a null result and read
	// nothing.
	bool line(int n, std::string &out)
	{
		out.clear();
		if (n <= 1)
			return false;
		while (pos < text.size() && out.size() < static_cast<std::size_t>(n - 1)) {
			char c = text[pos++];
			out += c;
			if (c == '\n')
				break;
		}
		return !out.empty();
	}

	// fread of want bytes: what there is, up to want.
	std::string block(std::size_t want)
	{
		std::size_t take = text.size() - pos < want ? text.size() - pos : want;
		std::string s = text.substr(pos, take);
		pos += take;
		return s;
	}
};

void check_fgets(dos::FILE *f, reader &m, int n, guarded &buf)
{
	buf.fill(static_cast<std::size_t>(n));
	std::string want;
	bool want_line = m.line(n, want);
	char *got = dos::fgets(buf.data(), n, f);
	if (!want_line) {
		fuzz::check(got == nullptr, "fgets gave a line past the end");
		// A null result may still leave an empty string behind, but
		// nothing more.
		buf.check_from(n >= 1 ? 1 : 0);
		if (n >= 1)
			fuzz::check(buf.data()[0] == '\0' ||
			    static_cast<unsigned char>(buf.data()[0]) == 0xee,
			    "fgets null result left text");
		return;
	}
	fuzz::check(got == buf.data(), "fgets result");
	fuzz::check(std::memcmp(got, want.data(), want.size()) == 0, "fgets line");
	fuzz::check(got[want.size()] == '\0', "fgets terminator");
	buf.check_from(want.size() + 1);
}

void check_fread(dos::FILE *f, reader &m, std::size_t size, std::size_t count,
    guarded &buf)
{
	buf.fill(size * count);
	std::string want = m.block(size * count);
	std::size_t got = dos::fread(buf.data(), size, count, f);
	fuzz::check(got == want.size() / size, "fread count");
	fuzz::check(std::memcmp(buf.data(), want.data(), want.size()) == 0,
	    "fread bytes");
	buf.check_from(want.size());
}

// After the end: nothing more, however it is asked for.
void check_end(dos::FILE *f, guarded &buf)
{
	char *s = buf.data();
	fuzz::check(dos::fgets(s, 80, f) == nullptr, "fgets after the end");
	fuzz::check(dos::fread(s, 1, 100, f) == 0, "fread after the end");
	fuzz::check(dos::fgets(s, 2, f) == nullptr, "fgets after the end");
	fuzz::check(dos::feof(f) != 0, "end of file not noted");
	fuzz::check(dos::ferror(f) == 0, "read error");
}

struct op {
	bool is_line;
	int n;			// fgets: the size given
	std::size_t size;	// fread: element size and count
	std::size_t count;
};

fuzz::scratch_file &input()
{
	static fuzz::scratch_file f("lines");
	return f;
}

fuzz::scratch_file &output()
{
	static fuzz::scratch_file f("lines-out");
	return f;
}

// The list file as the build pass reads it.
void list_pass(const std::string &bytes)
{
	reader m;
	m.text = readable(bytes, true);
	guarded buf(80);
	dos::FILE *f = dos::fopen(input().dos_name(), "r");
	fuzz::check(f != nullptr, "open as text");
	for (std::size_t i = 0;; i++) {
		fuzz::check(i <= bytes.size() + 1, "fgets keeps giving lines");
		bool more = m.pos < m.text.size();
		check_fgets(f, m, 80, buf);
		if (!more)
			break;
	}
	check_end(f, buf);
	fuzz::check(dos::fclose(f) == 0, "close");
}

// A schedule of line and block reads, repeated until the end.
void mixed_pass(const std::string &bytes, bool text, const std::vector<op> &ops)
{
	reader m;
	m.text = readable(bytes, text);
	guarded buf(max_line > 4 * max_block ? max_line : 4 * max_block);
	dos::FILE *f = dos::fopen(input().dos_name(), text ? "r" : "rb");
	fuzz::check(f != nullptr, "open");
	// A schedule of nothing but fgets(1) never moves on.
	bool moves = false;
	for (const op &o : ops)
		moves |= !o.is_line || o.n > 1;
	std::size_t steps = moves ? 2 * (bytes.size() + 2) * ops.size() : ops.size();
	for (std::size_t i = 0; i < steps && m.pos < m.text.size(); i++) {
		const op &o = ops[i % ops.size()];
		if (o.is_line)
			check_fgets(f, m, o.n, buf);
		else
			check_fread(f, m, o.size, o.count, buf);
	}
	if (moves) {
		fuzz::check(m.pos == m.text.size(), "schedule did not end");
		check_end(f, buf);
	}
	fuzz::check(dos::fclose(f) == 0, "close");
}

// Raw blocks give the file's bytes, whatever the block sizes.
void raw_pass(const std::string &bytes, const std::vector<std::size_t> &blocks)
{
	reader m;
	m.text = bytes;
	guarded buf(2048);
	dos::FILE *f = dos::fopen(input().dos_name(), "rb");
	fuzz::check(f != nullptr, "open raw");
	for (std::size_t i = 0; m.pos < m.text.size(); i++)
		check_fread(f, m, 1, blocks[i % blocks.size()], buf);
	check_end(f, buf);
	fuzz::check(dos::fclose(f) == 0, "close raw");
}

// Writing: a text stream turns each line feed into CR LF and adds
// nothing; a raw one writes the bytes as they are.
void write_pass(const std::string &bytes, bool text,
    const std::vector<std::size_t> &chunks)
{
	dos::FILE *f = dos::fopen(output().dos_name(), text ? "w" : "wb");
	fuzz::check(f != nullptr, "open for writing");
	std::size_t at = 0;
	for (std::size_t i = 0; at < bytes.size(); i++) {
		std::size_t n = chunks[i % chunks.size()];
		if (n > bytes.size() - at)
			n = bytes.size() - at;
		std::string piece = bytes.substr(at, n);
		switch (i % 3) {
		case 0:
			fuzz::check(dos::fwrite(piece.data(), 1, n, f) == n, "fwrite");
			break;
		case 1:
			if (piece.find('\0') == std::string::npos) {
				fuzz::check(dos::fputs(piece.c_str(), f) == 0, "fputs");
				break;
			}
			[[fallthrough]];
		default:
			for (char c : piece)
				fuzz::check(dos::fputc(c, f) ==
				    static_cast<unsigned char>(c), "fputc");
			break;
		}
		at += n;
	}
	fuzz::check(dos::fclose(f) == 0, "close after writing");

	std::string want;
	for (char c : bytes) {
		if (text && c == '\n')
			want += '\r';
		want += c;
	}
	fuzz::check(output().get() == want, "bytes written");
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider in(data, size);

	std::vector<op> ops(in.ConsumeIntegralInRange<std::size_t>(1, 6));
	for (op &o : ops) {
		o.is_line = in.ConsumeBool();
		o.n = in.ConsumeIntegralInRange<int>(1, max_line);
		o.size = in.ConsumeIntegralInRange<std::size_t>(1, 4);
		o.count = in.ConsumeIntegralInRange<std::size_t>(1, max_block);
	}
	std::vector<std::size_t> blocks(in.ConsumeIntegralInRange<std::size_t>(1, 4));
	for (std::size_t &b : blocks)
		b = in.ConsumeIntegralInRange<std::size_t>(1, 2048);
	std::vector<std::size_t> chunks(in.ConsumeIntegralInRange<std::size_t>(1, 4));
	for (std::size_t &c : chunks)
		c = in.ConsumeIntegralInRange<std::size_t>(1, 700);
	// How the host moves the bytes: all that are asked for, or a few at a
	// time with now and then an interruption.
	std::vector<fuzz::host_call> calls;
	if (in.ConsumeBool()) {
		calls.resize(in.ConsumeIntegralInRange<std::size_t>(1, 4));
		for (fuzz::host_call &c : calls) {
			c.most = in.ConsumeIntegralInRange<std::size_t>(1, 600);
			c.interrupted = in.ConsumeIntegralInRange(0, 3) == 0;
		}
	}
	std::string bytes = in.ConsumeRemainingBytesAsString();

	input().put(bytes.data(), bytes.size());
	fuzz::short_calls::reads(calls);
	list_pass(bytes);
	mixed_pass(bytes, true, ops);
	mixed_pass(bytes, false, ops);
	raw_pass(bytes, blocks);
	fuzz::short_calls::reads({});
	fuzz::short_calls::writes(calls);
	write_pass(bytes, true, chunks);
	write_pass(bytes, false, chunks);
	fuzz::short_calls::writes({});
	return 0;
}
