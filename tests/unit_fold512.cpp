// The 512-bit folding loop, run on four 128-bit lanes done bit by bit in
// software, so that it is checked on processors without AVX-512.
#include "crcstuff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace {

struct fold_pair {
	std::uint64_t h, l;
};

// x^n mod P, P = x^16 + x^15 + x^2 + 1, reflected into a quadword (x^j at
// bit 63 - j).
std::uint64_t reflected_xpow(unsigned n)
{
	std::uint32_t r = 1;
	while (n-- > 0) {
		r <<= 1;
		if (r & 0x10000)
			r ^= 0x18005;
	}
	std::uint64_t q = 0;
	for (unsigned j = 0; j < 16; j++)
		if (r & (1u << j))
			q |= std::uint64_t{1} << (63 - j);
	return q;
}

// Folding a block D bits on: x^(D+63) for its first quadword, x^(D-1) for
// its second (the reflected product is one bit short of the register).
fold_pair fold_by(unsigned d)
{
	return {reflected_xpow(d + 63), reflected_xpow(d - 1)};
}

const fold_pair k512 = fold_by(512);
const fold_pair k2048 = fold_by(2048);

// Four lanes, lane i as the quadwords q[2i] (low) and q[2i+1] (high).
struct vec512 {
	std::uint64_t q[8];
};

vec512 load64(const unsigned char *p)
{
	vec512 v{};
	for (int i = 0; i < 64; i++)
		v.q[i / 8] |= std::uint64_t{p[i]} << (8 * (i % 8));
	return v;
}

vec512 with_crc(vec512 v, std::uint16_t crc)
{
	v.q[0] ^= crc;
	return v;
}

vec512 pair512(fold_pair k)
{
	vec512 v;
	for (int i = 0; i < 4; i++) {
		v.q[2 * i] = k.h;
		v.q[2 * i + 1] = k.l;
	}
	return v;
}

// The carry-less product of two quadwords, bit by bit, into lo and hi.
void clmul(std::uint64_t a, std::uint64_t b, std::uint64_t &lo,
    std::uint64_t &hi)
{
	lo = hi = 0;
	for (unsigned i = 0; i < 64; i++)
		if ((b >> i) & 1) {
			lo ^= a << i;
			if (i > 0)
				hi ^= a >> (64 - i);
		}
}

vec512 fold64(vec512 y, vec512 k, vec512 next)
{
	vec512 r = next;
	for (int i = 0; i < 4; i++) {
		std::uint64_t lo, hi;
		clmul(y.q[2 * i], k.q[2 * i], lo, hi);
		r.q[2 * i] ^= lo;
		r.q[2 * i + 1] ^= hi;
		clmul(y.q[2 * i + 1], k.q[2 * i + 1], lo, hi);
		r.q[2 * i] ^= lo;
		r.q[2 * i + 1] ^= hi;
	}
	return r;
}

#define FOLD512_TARGET
#include "../src/crc/fold512.inc"

// The CRC the folded register and the rest give: the register as a 64-byte
// message, then the bytes left.
std::uint16_t crc_after_fold(std::uint16_t crc, const unsigned char *data,
    std::size_t len)
{
	const unsigned char *p = data;
	std::size_t n = len;
	vec512 y = fold512_blocks(crc, p, n);
	EXPECT_LT(n, 64u);
	EXPECT_EQ(p, data + len - n);
	unsigned char reg[64];
	for (int i = 0; i < 64; i++)
		reg[i] = static_cast<unsigned char>(y.q[i / 8] >> (8 * (i % 8)));
	std::uint16_t r = filvet::crc16_block(0, reg, 64);
	return filvet::crc16_block(r, p, static_cast<std::uint16_t>(n));
}

TEST(Fold512, EveryLengthThroughTheLoops)
{
	std::mt19937 gen(512);
	std::vector<unsigned char> data(1400);
	for (auto &b : data)
		b = static_cast<unsigned char>(gen());
	for (std::size_t len = 256; len <= 1300; len++)
		for (std::uint16_t crc : {0x0000, 0xFFFF, 0x4C1D}) {
			SCOPED_TRACE(len);
			const unsigned char *p = data.data() + len % 7;
			EXPECT_EQ(crc_after_fold(crc, p, len),
			    filvet::crc16_block(crc, p,
			    static_cast<std::uint16_t>(len)));
		}
}

TEST(Fold512, LongMessages)
{
	std::mt19937 gen(2048);
	for (std::size_t len : {4096u, 10240u, 65535u}) {
		std::vector<unsigned char> data(len);
		for (auto &b : data)
			b = static_cast<unsigned char>(gen());
		EXPECT_EQ(crc_after_fold(0x1234, data.data(), len),
		    filvet::crc16_block(0x1234, data.data(),
		    static_cast<std::uint16_t>(len)));
	}
}

}
