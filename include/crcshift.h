// Joining CRC-16 values (crcstuff's reflected polynomial 0xA001, starting
// from 0): the CRC of a message made of two parts, from the CRCs of the
// parts, so that parts checksummed apart give the CRC of the whole.
#pragma once
#include <cstdint>

namespace filvet {

// The CRC of a message whose CRC is crc, followed by n zero bytes:
// crc times x^(8n) modulo the polynomial, in O(log n) steps.
std::uint16_t crc16_shift(std::uint16_t crc, std::uint64_t n);

// The CRC of A followed by B, from the CRC of A, the CRC of B (computed
// from 0) and the length of B.
std::uint16_t crc16_join(std::uint16_t crc_a, std::uint16_t crc_b,
    std::uint64_t len_b);

}
