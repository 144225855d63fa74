// The checksum the fast methods and the joins are held to: crcstuff's own
// table routine, over any length (it counts in 16 bits).
#pragma once
#include "crcstuff.h"

#include <cstddef>
#include <cstdint>

namespace test {

inline std::uint16_t reference_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n)
{
	while (n > 0) {
		std::size_t take = n < 0xFFFF ? n : 0xFFFF;
		crc = filvet::crc16_block(crc, p, static_cast<std::uint16_t>(take));
		p += take;
		n -= take;
	}
	return crc;
}

}
