// The reflected CRC-16 table (polynomial 0xA001), as the compiler builds
// it: the table of crcstuff, and the first of the slicing tables, which are
// made from it.
#pragma once
#include <array>
#include <cstdint>

namespace filvet {

// Entry i is i put through eight steps of the reflected register.
constexpr std::array<std::uint16_t, 256> make_crc16_table()
{
	std::array<std::uint16_t, 256> t{};

	for (unsigned i = 0; i < 256; i++) {
		unsigned v = i;
		for (int k = 0; k < 8; k++)
			v = (v & 1) ? (v >> 1) ^ 0xA001 : v >> 1;
		t[i] = static_cast<std::uint16_t>(v);
	}
	return t;
}

}
