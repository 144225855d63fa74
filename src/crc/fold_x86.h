// The folding methods of x86-64, for the choice in crcfast.cpp, which
// gives each kernel only calls of the bytes it takes and only where the
// processor has what it needs.
#pragma once
#include <cstddef>
#include <cstdint>

namespace filvet {

// 16 bytes or more.
std::uint16_t fold128_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n);
// 128 bytes or more.
std::uint16_t fold256_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n);
// 256 bytes or more.
std::uint16_t fold512_crc(std::uint16_t crc, const unsigned char *p,
    std::size_t n);

// What the kernels are compiled for; for the AVX features, the system
// also saves the registers.
enum cpu_feature : unsigned {
	cpu_pclmul = 1,
	cpu_sse41 = 2,
	cpu_avx2 = 4,
	cpu_vpclmul = 8,
	cpu_avx512f = 16,
};

// The features this processor has.
unsigned cpu_features();

// Whether the 512-bit kernel gives what the table method gives on every
// path through it; asked only where the processor has its features.
bool fold512_checked();

}
