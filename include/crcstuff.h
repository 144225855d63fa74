// CRC-16 and CRC-CCITT, table driven.
#pragma once
#include <array>
#include <cstdint>

namespace filvet {

// Reflected CRC-16, polynomial 0xA001.
extern const std::array<std::uint16_t, 256> crc16_table;
// CRC-CCITT, polynomial 0x1021, most significant bit first.
extern const std::array<std::uint16_t, 256> ccitt_table;

// Folds count bytes of data into crc.  With 0 to start and no final step,
// crc16_block gives the CRC-16/ARC and ccitt_block the CRC-16/XMODEM.
std::uint16_t crc16_block(std::uint16_t crc, const unsigned char *data,
    std::uint16_t count);
std::uint16_t ccitt_block(std::uint16_t crc, const unsigned char *data,
    std::uint16_t count);

}
