// The CRC-16 of crcstuff, by the fastest method this processor has: the
// method is chosen at the first call, from slicing by sixteen tables
// (slice16.cpp) and, on x86-64, folding with carry-less multiplies
// (fold_x86.cpp); crcstuff's own table routine is the reference.
#include "crcfast.h"

#include "slice16.h"
#if defined(__x86_64__)
#include "fold_x86.h"
#endif

#include <cstddef>
#include <cstdint>

namespace filvet {

namespace {

using crc_fn = std::uint16_t (*)(std::uint16_t, const unsigned char *,
    std::size_t);

std::uint16_t first_call(std::uint16_t crc, const unsigned char *p,
    std::size_t n);

crc_fn chosen = first_call;
crc_method current = crc_nmethods;

crc_fn method_fn(crc_method m)
{
	switch (m) {
	case crc_slice16:
		return slice_crc;
#if defined(__x86_64__)
	case crc_clmul128:
		return fold128_crc;
	case crc_clmul256:
		return fold256_crc;
	case crc_clmul512:
		return fold512_crc;
#endif
	default:
		return block_crc;
	}
}

void use(crc_method m)
{
	current = m;
	chosen = method_fn(m);
}

std::uint16_t first_call(std::uint16_t crc, const unsigned char *p,
    std::size_t n)
{
	use(crc_best_method());
	return chosen(crc, p, n);
}

}

std::uint16_t crc16_fast(std::uint16_t crc, const unsigned char *data,
    std::size_t n)
{
	return chosen(crc, data, n);
}

bool crc_method_available(crc_method m)
{
	switch (m) {
	case crc_bytewise:
	case crc_slice16:
		return true;
#if defined(__x86_64__)
	case crc_clmul128:
	case crc_clmul256:
	case crc_clmul512:
		return fold_available(m);
#endif
	default:
		return false;
	}
}

crc_method crc_best_method()
{
	for (crc_method m : {crc_clmul512, crc_clmul256, crc_clmul128})
		if (crc_method_available(m))
			return m;
	return crc_slice16;
}

crc_method crc_current_method()
{
	if (current == crc_nmethods)
		use(crc_best_method());
	return current;
}

bool crc_force_method(crc_method m)
{
	if (!crc_method_available(m))
		return false;
	use(m);
	return true;
}

const char *crc_method_name(crc_method m)
{
	switch (m) {
	case crc_bytewise:
		return "bytewise";
	case crc_slice16:
		return "slice16";
	case crc_clmul128:
		return "clmul128";
	case crc_clmul256:
		return "clmul256";
	case crc_clmul512:
		return "clmul512";
	default:
		return "none";
	}
}

}
