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

// The choice of a kernel, all of it.
//
// A method can run here when the processor has every feature of its row
// (for the AVX ones, the features also tell that the system saves their
// registers) and, where the row has a check, the method passes it.  The
// first call takes the first row that can run: the widest folding there
// is, else slicing by sixteen; bytewise, the reference, only when forced.
//
// A method's kernel takes a call of at least `least` bytes; a shorter
// call goes to the kernel of the row `shorter` names, and on down until
// one takes it.  A folding method pays only from a whole round of its
// registers in flight (four registers of 64 or 32 bytes), and the 128-bit
// one needs a block of 16 bytes; below that the tables take any length.
struct kernel {
	crc_method method;
	crc_fn fn;
	unsigned needs;		// cpu_* features
	bool (*check)();	// null, or a check the method must pass
	std::size_t least;
	crc_method shorter;
};

constexpr kernel kernels[] = {
#if defined(__x86_64__)
	{crc_clmul512, fold512_crc, cpu_pclmul | cpu_sse41 | cpu_avx2 |
	    cpu_vpclmul | cpu_avx512f, fold512_checked, 256, crc_clmul256},
	{crc_clmul256, fold256_crc, cpu_pclmul | cpu_sse41 | cpu_avx2 |
	    cpu_vpclmul, nullptr, 128, crc_clmul128},
	{crc_clmul128, fold128_crc, cpu_pclmul | cpu_sse41, nullptr, 16,
	    crc_slice16},
#endif
	{crc_slice16, slice_crc, 0, nullptr, 0, crc_slice16},
	{crc_bytewise, block_crc, 0, nullptr, 0, crc_bytewise},
};

constexpr const kernel *row_of(crc_method m)
{
	for (const kernel &k : kernels)
		if (k.method == m)
			return &k;
	return nullptr;
}

// The kernel of the row k, or of the one further down that takes n bytes.
constexpr const kernel *taking(const kernel *k, std::size_t n)
{
	while (n < k->least)
		k = row_of(k->shorter);
	return k;
}

// Each shorter row lies further down and takes fewer bytes, so that the
// way down ends at a row that takes any length.
constexpr bool rows_hold()
{
	for (const kernel &k : kernels) {
		const kernel *s = row_of(k.shorter);
		if (k.least == 0 ? s != &k : s <= &k || s->least >= k.least)
			return false;
	}
	return true;
}

static_assert(rows_hold());
static_assert(taking(row_of(crc_slice16), 0)->method == crc_slice16);

const kernel *in_use;

void use(crc_method m)
{
	in_use = row_of(m);
}

}

std::uint16_t crc16_fast(std::uint16_t crc, const unsigned char *data,
    std::size_t n)
{
	if (in_use == nullptr)
		use(crc_best_method());
	return taking(in_use, n)->fn(crc, data, n);
}

bool crc_method_available(crc_method m)
{
	const kernel *k = row_of(m);
	if (k == nullptr)
		return false;
#if defined(__x86_64__)
	if (k->needs != 0 && (cpu_features() & k->needs) != k->needs)
		return false;
#endif
	return k->check == nullptr || k->check();
}

crc_method crc_best_method()
{
	for (const kernel &k : kernels)
		if (crc_method_available(k.method))
			return k.method;
	return crc_bytewise;
}

crc_method crc_current_method()
{
	if (in_use == nullptr)
		use(crc_best_method());
	return in_use->method;
}

bool crc_force_method(crc_method m)
{
	if (!crc_method_available(m))
		return false;
	use(m);
	return true;
}

crc_method crc_kernel_for(crc_method m, std::size_t n)
{
	const kernel *k = row_of(m);
	return k == nullptr ? m : taking(k, n)->method;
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
