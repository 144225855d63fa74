// MS-DOS requests, for the MS-DOS backend of the platform layer and the
// test programs that run beside it.
//
// The program is a .COM image in the tiny model: CS = DS = ES = SS, one
// 64 KiB segment, and a near pointer is an offset in it.  Only platform
// code and the MS-DOS test programs include this header.
#pragma once
#include <cstdint>

namespace plat {

// The registers of one interrupt 21h request, in and out.  DS and ES stay
// the program's segment.
struct dos_regs {
	std::uint16_t ax, bx, cx, dx, si, di;
	bool carry;	// out: the request failed, AX holds the error code
};

void int21(dos_regs &r);

// The offset of an object in the program's segment.
inline std::uint16_t near_off(const void *p)
{
	return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The program's segment.
std::uint16_t own_segment();

// The major version MS-DOS reported at start-up.  MS-DOS 1 knows neither
// handles nor function 4Ch.
extern unsigned char dos_major;

// Interrupt vectors, functions 35h and 25h.
struct far_ptr {
	std::uint16_t off, seg;
};
far_ptr get_vector(std::uint8_t n);
void set_vector(std::uint8_t n, far_ptr p);

}
