// Shifting a CRC-16 over zero bytes.
//
// The CRC is linear: the CRC of A followed by B is the CRC of A followed by
// as many zero bytes as B has, plus (exclusive or) the CRC of B.  Appending
// n zero bytes multiplies the register, read as a polynomial, by x^(8n)
// modulo the polynomial.  The register is reflected: bit 15 holds the
// coefficient of x^0 and bit 0 that of x^15.  x^(2^k) for every k is made
// by the compiler, and x^(8n) is the product of those that the bits of 8n
// name.
#include "crcshift.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace filvet {

namespace {

constexpr std::uint16_t poly = 0xA001;	// x^16 mod P, reflected
constexpr std::uint16_t one = 0x8000;	// x^0

// a times b modulo the polynomial.
constexpr std::uint16_t mul_mod(std::uint16_t a, std::uint16_t b)
{
	std::uint16_t p = 0;
	for (std::uint16_t m = one; m != 0; m >>= 1) {
		if (a & m)
			p ^= b;
		b = (b & 1) ? static_cast<std::uint16_t>((b >> 1) ^ poly) :
		    static_cast<std::uint16_t>(b >> 1);
	}
	return p;
}

// Entry k: x^(2^k) modulo the polynomial, up to the x^(2^66) that the
// top bit of a 64-bit byte count needs.
constexpr auto pow2_table = [] {
	std::array<std::uint16_t, 67> t{};
	t[0] = one >> 1;	// x^1
	for (std::size_t k = 1; k < t.size(); k++)
		t[k] = mul_mod(t[k - 1], t[k - 1]);
	return t;
}();

static_assert(pow2_table[4] == 0xA001);	// x^16 is the polynomial's rest

// x^(8n) modulo the polynomial.
constexpr std::uint16_t x_pow_bytes(std::uint64_t n)
{
	std::uint16_t p = one;
	for (int k = 3; n != 0; n >>= 1, k++)
		if (n & 1)
			p = mul_mod(p, pow2_table[k]);
	return p;
}

}

std::uint16_t crc16_shift(std::uint16_t crc, std::uint64_t n)
{
	return mul_mod(x_pow_bytes(n), crc);
}

std::uint16_t crc16_join(std::uint16_t crc_a, std::uint16_t crc_b,
    std::uint64_t len_b)
{
	return static_cast<std::uint16_t>(crc16_shift(crc_a, len_b) ^ crc_b);
}

}
