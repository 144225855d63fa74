// The shared reading of lines and records over a source other than a
// stream, as the host's list scanner reads a list: one character at a
// time, with no short cut or with one that takes few characters at once,
// it reads what a stream of the same bytes reads, and it keeps to what a
// source promises: it puts back only the character that it got last, and
// only one.
#include "dos_stdio.h"
#include "plat_text.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The text of bytes as a text stream gives it, one character at a time;
// a put-back that the contract does not allow is counted, not done.
struct strict_source {
	std::string text;
	std::size_t most;	// characters the short cut takes at once; 0: none
	std::size_t at = 0;
	int last = -2;		// what get gave last; -2: nothing to put back
	int broken = 0;

	explicit strict_source(const std::string &bytes, std::size_t m) : most(m)
	{
		for (char c : bytes) {
			auto step = plat::text_byte(static_cast<unsigned char>(c));
			if (step == plat::text_end)
				break;
			if (step == plat::text_keep)
				text += c;
		}
	}
};

int strict_get(void *ctx)
{
	auto &s = *static_cast<strict_source *>(ctx);
	s.last = s.at < s.text.size() ?
	    static_cast<unsigned char>(s.text[s.at++]) : -1;
	return s.last;
}

void strict_unget(void *ctx, int c)
{
	auto &s = *static_cast<strict_source *>(ctx);
	if (s.last < 0 || c != s.last) {
		s.broken++;
		return;
	}
	s.at--;
	s.last = -2;
}

std::size_t strict_run(void *ctx, char *out, std::size_t room, unsigned stop)
{
	auto &s = *static_cast<strict_source *>(ctx);
	std::size_t k = 0;
	while (k < room && k < s.most && s.at < s.text.size() &&
	    !(plat::byte_classes[static_cast<unsigned char>(s.text[s.at])] & stop))
		out[k++] = s.text[s.at++];
	if (k > 0)
		s.last = -2;
	return k;
}

plat::text_source source_of(strict_source &s)
{
	return {strict_get, strict_unget, s.most > 0 ? strict_run : nullptr, &s};
}

// What each read gives, one entry a read, to the end.
std::vector<std::string> stream_reads(const std::string &bytes, bool records,
    std::size_t size)
{
	{
		FILE *f = std::fopen("text", "wb");
		std::fwrite(bytes.data(), 1, bytes.size(), f);
		std::fclose(f);
	}
	dos::FILE *f = dos::fopen("text", "r");
	EXPECT_NE(f, nullptr);
	std::vector<std::string> reads;
	std::vector<char> buf(size);
	unsigned short value = 0x5555;
	if (records)
		for (int r; (r = dos::fscan_record(f, buf.data(), size, &value)) != dos::eof;)
			reads.push_back(std::to_string(r) + " " + buf.data() + " " +
			    std::to_string(value));
	else
		while (dos::fgets(buf.data(), static_cast<int>(size), f) != nullptr)
			reads.push_back(buf.data());
	dos::fclose(f);
	return reads;
}

std::vector<std::string> source_reads(strict_source &s, bool records,
    std::size_t size)
{
	plat::text_source t = source_of(s);
	std::vector<std::string> reads;
	std::vector<char> buf(size);
	unsigned short value = 0x5555;
	if (records)
		for (int r; (r = plat::read_record(t, buf.data(), size, &value)) != -1;)
			reads.push_back(std::to_string(r) + " " + buf.data() + " " +
			    std::to_string(value));
	else
		while (plat::read_line(t, buf.data(), size) > 0)
			reads.push_back(buf.data());
	return reads;
}

class SharedText : public scratch_test {};

TEST_F(SharedText, AnySourceReadsWhatTheStreamReads)
{
	const std::string long_token(100, 't');
	const struct {
		std::string bytes;
		bool records;
	} cases[] = {
		{"a\nb.txt\r\nsub/Dir/file.c\nno-end", false},
		{long_token + "\n" + long_token + ".extension\n\n\n", false},
		{"cr\rin\rline\nctrl\x1az-after\n", false},
		{"A.COM 1a2b\r\nB -5 C +q D 0x\nE 0Xff F 0xg\n", true},
		{"A 123456789abc\nB -1234567890 C 12g4\n", true},
		{long_token + " 1\n\t\v\f" + long_token + "\n", true},
		{" 0000\r\nA.COM 1a2b\r\nlast", true},
		{"a 1\x1a b 2\n", true},
	};
	for (const auto &c : cases)
		for (std::size_t size : {std::size_t{80}, std::size_t{5}}) {
			SCOPED_TRACE(c.bytes + " in " + std::to_string(size));
			std::vector<std::string> want =
			    stream_reads(c.bytes, c.records, size);
			ASSERT_FALSE(want.empty());
			for (std::size_t most : {0, 1, 3, 1000}) {
				strict_source s(c.bytes, most);
				EXPECT_EQ(source_reads(s, c.records, size), want)
				    << "short cut of " << most;
				EXPECT_EQ(s.broken, 0) << "short cut of " << most;
			}
		}
}

}
