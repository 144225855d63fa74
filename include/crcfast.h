// The CRC-16 of crcstuff (reflected polynomial 0xA001), computed by the
// fastest method this processor has.  Every method gives exactly what
// crc16_block gives, for any length and any alignment.
#pragma once
#include <cstddef>
#include <cstdint>

namespace filvet {

enum crc_method {
	crc_bytewise,	// crc16_block: one table look-up a byte
	crc_slice16,	// sixteen tables, sixteen bytes a step
	crc_clmul128,	// carry-less multiply folding, 128-bit vectors
	crc_clmul256,	// the same on 256-bit vectors
	crc_clmul512,	// the same on 512-bit vectors
	crc_nmethods
};

// Folds n bytes of data into crc.  The method is chosen at the first call.
std::uint16_t crc16_fast(std::uint16_t crc, const unsigned char *data,
    std::size_t n);

// Whether the method can run here.
bool crc_method_available(crc_method m);

// The method the first call chooses: the fastest that can run here.
crc_method crc_best_method();

// The method in use now.
crc_method crc_current_method();

// Makes crc16_fast use m from now on; false, changing nothing, when m
// cannot run here.  For tests and measurements.
bool crc_force_method(crc_method m);

// The method whose kernel crc16_fast runs for a call of n bytes while m
// is in use: m itself, or, for a call too short for m, the narrower
// method that takes it.
crc_method crc_kernel_for(crc_method m, std::size_t n);

// A short name: "bytewise", "slice16", "clmul128", "clmul256", "clmul512".
const char *crc_method_name(crc_method m);

}
