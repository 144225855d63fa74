// Slicing by sixteen, and crcstuff's table method over any length.
#include "slice16.h"

#include "crcstuff.h"

#include <cstddef>
#include <cstdint>

namespace filvet {

// Both functions cut the input into pieces and pass the CRC from each to the next, so the cuts
// don't affect the result.
std::uint16_t slice_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n)
{
	for (; n >= 16; p += 16, n -= 16)
		crc = step16(crc, p);
	return bytes_crc(crc, p, n);
}

std::uint16_t block_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n)
{
	constexpr std::size_t most = 0xFFFF;

	for (; n > most; p += most, n -= most)
		crc = crc16_block(crc, p, most);
	// At most 65535 remain, so the cast loses nothing: 65536 bytes go as 65535, then 1.
	return crc16_block(crc, p, static_cast<std::uint16_t>(n));
}

}
