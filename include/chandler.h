// The critical-error handler.
#pragma once
#include <cstdint>

namespace filvet {

// Called by the critical-error hook with the device error code, the AX
// word and the far address BP:SI of the device header.  Writes one line on
// the console and ends in the fail action or the abort action; it never
// returns.
int chandler(int code, std::uint16_t ax, std::uint16_t bp, std::uint16_t si);

}
