// Tests of the CRC-16 and CRC-CCITT routines and their tables.
#include "crcstuff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace std::literals;

namespace {

// Compares the table-driven crc16_block and ccitt_block, and their tables, with plain bit-by-bit
// versions written here. Fixed check values come first, then each table entry, then random buffers
// and buffers cut in two. The bitwise functions take a full size_t length while the block routines
// get a 16-bit count, so no buffer here exceeds 65535 bytes.
const unsigned char *bytes(std::string_view s)
{
	return reinterpret_cast<const unsigned char *>(s.data());
}

// The CRC-16/ARC one bit at a time: a reflected shift register.
std::uint16_t bitwise_arc(std::uint16_t crc, const unsigned char *p,
    std::size_t n)
{
	for (std::size_t i = 0; i < n; i++) {
		crc ^= p[i];
		// The low bit leaves first, so the polynomial is in reversed form. Byte 0x01 from 0 gives
		// 0xA001 after one step and 0xC0C1 after eight, which is what crc16_table[1] must hold.
		for (int k = 0; k < 8; k++)
			crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
	}
	return crc;
}

// The CRC-16/XMODEM one bit at a time, most significant bit first.
std::uint16_t bitwise_xmodem(std::uint16_t crc, const unsigned char *p,
    std::size_t n)
{
	for (std::size_t i = 0; i < n; i++) {
		// The byte enters at the top because the high bit leaves first. Byte 0x01 becomes 0x0100,
		// reaches 0x8000 after seven shifts, and the eighth yields 0x1021; the cast below drops
		// the bit shifted past 16.
		crc ^= static_cast<std::uint16_t>(p[i] << 8);
		for (int k = 0; k < 8; k++)
			crc = static_cast<std::uint16_t>(
			    (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
	}
	return crc;
}

std::vector<unsigned char> random_bytes(std::mt19937 &gen, std::size_t n)
{
	// Draws advance the caller's generator, so the order of calls decides the data each test sees.
	std::uniform_int_distribution<int> byte(0, 255);
	std::vector<unsigned char> v(n);
	for (auto &b : v)
		b = static_cast<unsigned char>(byte(gen));
	return v;
}

struct check_case {
	std::string_view data;
	std::uint16_t start;
	std::uint16_t want;
};

TEST(CrcstuffCheck, Crc16KnownValues)
{
	// The row of zero bytes needs the sv suffix: built from a plain char pointer, the view would
	// end at the first NUL and be empty.
	const check_case cases[] = {
		{"123456789", 0, 0xbb3d},
		{"abc", 0, 0x9738},
		{"", 0, 0x0000},
		{"\0\0\0\0\0\0\0\0"sv, 0, 0x0000},
		{"", 0x1234, 0x1234},
		{"", 0xffff, 0xffff},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.data));
		EXPECT_EQ(filvet::crc16_block(c.start, bytes(c.data),
		    static_cast<std::uint16_t>(c.data.size())), c.want);
	}
	// A count of 0 never looks at the data.
	EXPECT_EQ(filvet::crc16_block(0xbeef, nullptr, 0), 0xbeef);
}

TEST(CrcstuffCheck, CcittKnownValues)
{
	const check_case cases[] = {
		{"123456789", 0, 0x31c3},
		{"\xff", 0, 0x1ef0},
		{"", 0, 0x0000},
		{"", 0x1234, 0x1234},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.data));
		EXPECT_EQ(filvet::ccitt_block(c.start, bytes(c.data),
		    static_cast<std::uint16_t>(c.data.size())), c.want);
	}
	EXPECT_EQ(filvet::ccitt_block(0xbeef, nullptr, 0), 0xbeef);
}

// Entry i of each table is the CRC of the single byte i from 0.
TEST(CrcstuffTables, MatchBitwiseDefinition)
{
	for (unsigned i = 0; i < 256; i++) {
		const unsigned char b = static_cast<unsigned char>(i);
		EXPECT_EQ(filvet::crc16_table[i], bitwise_arc(0, &b, 1))
		    << "crc16_table[" << i << "]";
		EXPECT_EQ(filvet::ccitt_table[i], bitwise_xmodem(0, &b, 1))
		    << "ccitt_table[" << i << "]";
	}
}

TEST(CrcstuffBlock, RandomBuffersMatchBitwise)
{
	std::mt19937 gen(19871227);
	std::uniform_int_distribution<int> len(0, 3000);
	std::uniform_int_distribution<int> word(0, 0xffff);

	// 65535 is the largest length that the 16-bit count can carry without wrapping.
	std::vector<std::size_t> sizes = {1, 255, 256, 257, 10240, 65535};
	for (int i = 0; i < 40; i++)
		sizes.push_back(static_cast<std::size_t>(len(gen)));
	for (std::size_t n : sizes) {
		SCOPED_TRACE(n);
		const auto buf = random_bytes(gen, n);
		const auto start = static_cast<std::uint16_t>(word(gen));
		const auto count = static_cast<std::uint16_t>(n);
		EXPECT_EQ(filvet::crc16_block(start, buf.data(), count),
		    bitwise_arc(start, buf.data(), n));
		EXPECT_EQ(filvet::ccitt_block(start, buf.data(), count),
		    bitwise_xmodem(start, buf.data(), n));
	}
}

// A file is folded in block by block; where the blocks end must not matter.
TEST(CrcstuffBlock, SplitAnywhereGivesOneSweep)
{
	std::mt19937 gen(10241);
	const auto buf = random_bytes(gen, 10241);
	const std::uint16_t whole = bitwise_arc(0, buf.data(), buf.size());
	// Asserted first, so that a mismatch below points to the splitting and not to the single
	// sweep.
	ASSERT_EQ(filvet::crc16_block(0, buf.data(), 10241), whole);

	// Cuts 0 and 10241 make one of the two calls empty, which must pass the running value through
	// unchanged.
	for (std::uint16_t cut : {0, 1, 255, 256, 5000, 10240, 10241}) {
		SCOPED_TRACE(cut);
		const auto rest = static_cast<std::uint16_t>(10241 - cut);
		std::uint16_t crc = filvet::crc16_block(0, buf.data(), cut);
		// The first result is the starting value of the second call; a cut at 5000 leaves 5241
		// bytes for it.
		crc = filvet::crc16_block(crc, buf.data() + cut, rest);
		EXPECT_EQ(crc, whole);
	}
}

}
