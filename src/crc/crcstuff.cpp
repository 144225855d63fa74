// CRC-16 and CRC-CCITT, table driven.  The tables are built by the
// compiler, so nothing is computed when the program starts.
#include "crcstuff.h"

#include "crc16_table.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace filvet {

[[gnu::used, gnu::retain]] static const char crcstuff_ident[] =
    "@(#)crcstuff v1.0 (27Dec87) Released for free use and copying, "
    "without warranty.";

namespace {

// Entry i is i in the high byte put through eight steps of the
// register, most significant bit first.
constexpr std::array<std::uint16_t, 256> make_ccitt_table()
{
	std::array<std::uint16_t, 256> t{};

	for (unsigned i = 0; i < 256; i++) {
		unsigned v = i << 8;
		for (int k = 0; k < 8; k++)
			v = (v & 0x8000) ? ((v << 1) ^ 0x1021) & 0xFFFF :
			    (v << 1) & 0xFFFF;
		t[i] = static_cast<std::uint16_t>(v);
	}
	return t;
}

}

extern constexpr std::array<std::uint16_t, 256> crc16_table =
    make_crc16_table();
extern constexpr std::array<std::uint16_t, 256> ccitt_table =
    make_ccitt_table();

static_assert(crc16_table[0] == 0x0000);
static_assert(crc16_table[1] == 0xC0C1);
static_assert(crc16_table[128] == 0xA001);
static_assert(crc16_table[255] == 0x4040);
static_assert(ccitt_table[0] == 0x0000);
static_assert(ccitt_table[1] == 0x1021);
static_assert(ccitt_table[128] == 0x9188);
static_assert(ccitt_table[255] == 0x1EF0);

std::uint16_t crc16_block(std::uint16_t crc, const unsigned char *data,
    std::uint16_t count)
{
	for (std::size_t i = 0; i < count; i++)
		crc = static_cast<std::uint16_t>(
		    crc16_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
	return crc;
}

std::uint16_t ccitt_block(std::uint16_t crc, const unsigned char *data,
    std::uint16_t count)
{
	for (std::size_t i = 0; i < count; i++)
		crc = static_cast<std::uint16_t>(
		    ccitt_table[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8));
	return crc;
}

}
