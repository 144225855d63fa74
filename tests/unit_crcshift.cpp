// Tests of joining CRC-16 values against the byte-at-a-time routine.
#include "support/crc_reference.h"
#include "crcshift.h"
#include "crcstuff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Checks crc16_shift and crc16_join against test::reference_crc run over real bytes. The shift
// test appends actual zero bytes and the join test cuts random buffers in two, so both have a
// directly computed value to meet. Lengths too big to hold in memory are instead checked by
// comparing shifts with one another.
std::uint16_t bytewise(std::uint16_t crc, const std::vector<unsigned char> &v,
    std::size_t from, std::size_t n)
{
	return test::reference_crc(crc, v.data() + from, n);
}

TEST(CrcShift, ShiftIsAppendingZeroBytes)
{
	std::mt19937 gen(18);
	for (int round = 0; round < 200; round++) {
		std::size_t n = gen() % 70000;
		// Rounds 0 to 19 use the round number as n, so the empty shift and the smallest counts are
		// certain to be covered.
		if (round < 20)
			n = static_cast<std::size_t>(round);
		std::vector<unsigned char> v(16 + n, 0);
		for (std::size_t i = 0; i < 16; i++)
			v[i] = static_cast<unsigned char>(gen());
		std::uint16_t head = bytewise(0, v, 0, 16);
		SCOPED_TRACE(n);
		EXPECT_EQ(filvet::crc16_shift(head, n), bytewise(0, v, 0, v.size()));
	}
}

TEST(CrcShift, JoinAtEveryCutOfRandomData)
{
	std::mt19937 gen(7);
	for (std::size_t len : {0u, 1u, 2u, 17u, 1000u, 65535u, 65536u, 200001u}) {
		std::vector<unsigned char> v(len);
		for (auto &b : v)
			b = static_cast<unsigned char>(gen());
		std::uint16_t whole = bytewise(0, v, 0, len);
		for (int k = 0; k < 12; k++) {
			// The remainder runs from 0 to len inclusive, so either piece may be empty; rounds 0
			// and 1 force both of those cuts.
			std::size_t cut = len == 0 ? 0 : gen() % (len + 1);
			if (k == 0)
				cut = 0;
			if (k == 1)
				cut = len;
			std::uint16_t a = bytewise(0, v, 0, cut);
			std::uint16_t b = bytewise(0, v, cut, len - cut);
			SCOPED_TRACE(std::to_string(len) + " cut at " + std::to_string(cut));
			// b was started from 0, not from a, so the join needs the length of the second piece:
			// 12 for len 17 cut at 5.
			EXPECT_EQ(filvet::crc16_join(a, b, len - cut), whole);
		}
	}
}

TEST(CrcShift, HugeLengthsAgreeWithRepeatedShifts)
{
	// 2^40 zero bytes as 2^20 twice over, and a length with the top bits
	// set as the sum of its parts.
	std::uint16_t c = 0x1234;
	std::uint16_t twice = filvet::crc16_shift(filvet::crc16_shift(c, 1u << 20), 1u << 20);
	EXPECT_EQ(filvet::crc16_shift(c, std::uint64_t{1} << 21), twice);
	std::uint64_t big = (std::uint64_t{1} << 60) + 12345;
	EXPECT_EQ(filvet::crc16_shift(c, big),
	    filvet::crc16_shift(filvet::crc16_shift(c, std::uint64_t{1} << 60), 12345));
	EXPECT_EQ(filvet::crc16_shift(0, big), 0);
}

}
