// The folding methods of x86-64, for the dispatch of crcfast.
#pragma once
#include "crcfast.h"

#include <cstddef>
#include <cstdint>

namespace filvet {

std::uint16_t fold128_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n);
std::uint16_t fold256_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n);
std::uint16_t fold512_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n);

// Whether this processor has what the folding method m needs (and, for
// the 512-bit method, whether it passed its check here).
bool fold_available(crc_method m);

}
