// Slicing by sixteen tables: sixteen bytes a step, for any processor.  The
// folding methods end with these tables too.
#pragma once
#include "crc16_table.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace filvet {

using crc_table = std::array<std::uint16_t, 256>;

// Entry k of byte b: the CRC of b followed by k zero bytes.  Table 0 is
// crcstuff's own table.
constexpr std::array<crc_table, 16> make_slices()
{
	std::array<crc_table, 16> t{};

	t[0] = make_crc16_table();
	for (unsigned k = 1; k < 16; k++)
		for (unsigned i = 0; i < 256; i++) {
			unsigned v = t[k - 1][i];
			t[k][i] = static_cast<std::uint16_t>(
			    (v >> 8) ^ t[0][v & 0xFF]);
		}
	return t;
}

inline constexpr std::array<crc_table, 16> slices = make_slices();

static_assert(slices[0][1] == 0xC0C1 && slices[0][128] == 0xA001 &&
    slices[0][255] == 0x4040);
// One byte 0x01 and then one zero byte.
static_assert(slices[1][1] == ((0xC0C1 >> 8) ^ slices[0][0xC1]));

constexpr std::uint16_t bytes_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n)
{
	for (std::size_t i = 0; i < n; i++)
		crc = static_cast<std::uint16_t>(
		    slices[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
	return crc;
}

constexpr std::uint16_t step16(std::uint16_t crc, const unsigned char *p)
{
	unsigned v = slices[15][(p[0] ^ crc) & 0xFF] ^
	    slices[14][(p[1] ^ (crc >> 8)) & 0xFF] ^
	    slices[13][p[2]] ^ slices[12][p[3]] ^
	    slices[11][p[4]] ^ slices[10][p[5]] ^
	    slices[9][p[6]] ^ slices[8][p[7]] ^
	    slices[7][p[8]] ^ slices[6][p[9]] ^
	    slices[5][p[10]] ^ slices[4][p[11]] ^
	    slices[3][p[12]] ^ slices[2][p[13]] ^
	    slices[1][p[14]] ^ slices[0][p[15]];
	return static_cast<std::uint16_t>(v);
}

std::uint16_t slice_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n);

// crcstuff's crc16_block over any length (it counts in 16 bits).
std::uint16_t block_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n);

}
