// Folding with carry-less multiplies on x86-64: 128-bit (PCLMULQDQ),
// 256-bit (VPCLMULQDQ) and 512-bit (VPCLMULQDQ with AVX-512) vectors.  The
// folding constants are built by the compiler.
//
// Folding.  Read a block of 16 bytes as a polynomial whose first bit (bit
// 0 of byte 0) has the highest degree: register bit i is the coefficient
// of x^(127-i), its low quadword the upper half H, its high quadword the
// lower half L.  A block followed by D more bits of the message counts as
// (H x^64 + L) x^D, which modulo the polynomial P is H (x^(D+64) mod P) +
// L (x^D mod P): two products of at most 80 bits, which take the block's
// place D bits further on.  A constant c of degree below 16 is kept as
// its reflection in a quadword (x^j at bit 63-j); the carry-less product of
// two such reflections is the reflection of their product in 127 bits, one
// short of the register, so each constant carries one factor of x less:
// x^(D+63) for H and x^(D-1) for L.  Once no whole block is left, the
// register is itself a 16-byte message with the same CRC, and its CRC and
// the short tail go through the tables.
#if defined(__x86_64__)
#include "fold_x86.h"

#include "slice16.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace filvet {

namespace {

// --- Folding constants.

// x^n mod P, P = x^16 + x^15 + x^2 + 1, most significant bit first.
constexpr std::uint32_t xpow_mod(unsigned n)
{
	std::uint32_t r = 1;

	while (n-- > 0) {
		r <<= 1;
		if (r & 0x10000)
			r ^= 0x18005;
	}
	return r;
}

// x^n mod P reflected into a quadword: x^j at bit 63-j.
constexpr std::uint64_t fold_const(unsigned n)
{
	std::uint32_t r = xpow_mod(n);
	std::uint64_t q = 0;

	for (unsigned j = 0; j < 16; j++)
		if (r & (1u << j))
			q |= std::uint64_t{1} << (63 - j);
	return q;
}

// The pair for folding a block D bits on: for H, then for L.
struct fold_pair {
	std::uint64_t h, l;
};

constexpr fold_pair fold_by(unsigned d)
{
	return {fold_const(d + 63), fold_const(d - 1)};
}

constexpr fold_pair k128 = fold_by(128);
constexpr fold_pair k256 = fold_by(256);
constexpr fold_pair k512 = fold_by(512);
constexpr fold_pair k1024 = fold_by(1024);
constexpr fold_pair k2048 = fold_by(2048);

static_assert(xpow_mod(16) == 0x8005 && xpow_mod(15) == 0x8000);
static_assert(fold_const(15) == std::uint64_t{1} << 48);

// The folding rule checked on a model: the carry-less product done bit by
// bit, a block of a made-up message folded D bits on, and the CRC of what
// is left compared with the CRC of the whole.
struct quad_pair {
	std::uint64_t lo, hi;
};

constexpr quad_pair clmul_model(std::uint64_t a, std::uint64_t b)
{
	quad_pair r{0, 0};

	for (unsigned i = 0; i < 64; i++)
		if ((b >> i) & 1) {
			r.lo ^= a << i;
			if (i > 0)
				r.hi ^= a >> (64 - i);
		}
	return r;
}

constexpr std::uint64_t quad_at(const unsigned char *p)
{
	std::uint64_t q = 0;

	for (unsigned i = 0; i < 8; i++)
		q |= std::uint64_t{p[i]} << (8 * i);
	return q;
}

constexpr void put_quad(unsigned char *p, std::uint64_t q)
{
	for (unsigned i = 0; i < 8; i++)
		p[i] = static_cast<unsigned char>(q >> (8 * i));
}

// A made-up message of n bytes (xorshift32).
constexpr void fill_pattern(unsigned char *p, std::size_t n)
{
	std::uint32_t x = 2463534242u;

	for (std::size_t i = 0; i < n; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		p[i] = static_cast<unsigned char>(x);
	}
}

constexpr bool fold_model_holds(unsigned blocks)
{
	std::array<unsigned char, 16 * 9> m{};
	std::size_t n = 16 * (blocks + 1);

	fill_pattern(m.data(), n);
	std::uint16_t whole = bytes_crc(0, m.data(), n);

	fold_pair k = fold_by(128 * blocks);
	quad_pair a = clmul_model(quad_at(&m[0]), k.h);
	quad_pair b = clmul_model(quad_at(&m[8]), k.l);
	unsigned char *t = &m[16 * blocks];
	put_quad(t, quad_at(t) ^ a.lo ^ b.lo);
	put_quad(t + 8, quad_at(t + 8) ^ a.hi ^ b.hi);
	return bytes_crc(0, &m[16], n - 16) == whole;
}

static_assert(fold_model_holds(1) && fold_model_holds(2) &&
    fold_model_holds(4) && fold_model_holds(8));

// --- 128-bit folding.

#define CLMUL128 __attribute__((target("pclmul,sse4.1")))
#define CLMUL256 __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))

CLMUL128 inline __m128i pair128(fold_pair k)
{
	return _mm_set_epi64x(static_cast<long long>(k.l),
	    static_cast<long long>(k.h));
}

CLMUL128 inline __m128i fold16(__m128i x, __m128i k, __m128i next)
{
	__m128i h = _mm_clmulepi64_si128(x, k, 0x00);
	__m128i l = _mm_clmulepi64_si128(x, k, 0x11);
	return _mm_xor_si128(_mm_xor_si128(h, l), next);
}

CLMUL128 inline __m128i load16(const unsigned char *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Folds the remaining whole blocks into x, then ends with the tables.
CLMUL128 std::uint16_t finish128(__m128i x, const unsigned char *p,
    std::size_t n)
{
	const __m128i k = pair128(k128);
	alignas(16) unsigned char last[16];

	for (; n >= 16; p += 16, n -= 16)
		x = fold16(x, k, load16(p));
	_mm_store_si128(reinterpret_cast<__m128i *>(last), x);
	return bytes_crc(step16(0, last), p, n);
}

}

CLMUL128 std::uint16_t fold128_crc(std::uint16_t crc,
    const unsigned char *p, std::size_t n)
{
	__m128i x = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(crc));
	p += 16;
	n -= 16;
	if (n >= 48) {
		// Four blocks in flight, each folded 512 bits on.
		const __m128i k4 = pair128(k512);
		const __m128i k1 = pair128(k128);
		__m128i a0 = x, a1 = load16(p), a2 = load16(p + 16),
		    a3 = load16(p + 32);
		p += 48;
		n -= 48;
		for (; n >= 64; p += 64, n -= 64) {
			a0 = fold16(a0, k4, load16(p));
			a1 = fold16(a1, k4, load16(p + 16));
			a2 = fold16(a2, k4, load16(p + 32));
			a3 = fold16(a3, k4, load16(p + 48));
		}
		x = fold16(fold16(fold16(a0, k1, a1), k1, a2), k1, a3);
	}
	return finish128(x, p, n);
}

// --- 256-bit folding: each 128-bit lane folds as above.

namespace {

CLMUL256 inline __m256i pair256(fold_pair k)
{
	return _mm256_set_epi64x(static_cast<long long>(k.l),
	    static_cast<long long>(k.h), static_cast<long long>(k.l),
	    static_cast<long long>(k.h));
}

CLMUL256 inline __m256i fold32(__m256i y, __m256i k, __m256i next)
{
	__m256i h = _mm256_clmulepi64_epi128(y, k, 0x00);
	__m256i l = _mm256_clmulepi64_epi128(y, k, 0x11);
	return _mm256_xor_si256(_mm256_xor_si256(h, l), next);
}

CLMUL256 inline __m256i load32(const unsigned char *p)
{
	return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

}

CLMUL256 std::uint16_t fold256_crc(std::uint16_t crc,
    const unsigned char *p, std::size_t n)
{
	// Four registers of two blocks in flight, each lane folded 1024 bits
	// on.
	const __m256i k4 = pair256(k1024);
	const __m256i k1 = pair256(k256);
	__m256i a0 = _mm256_xor_si256(load32(p),
	    _mm256_zextsi128_si256(_mm_cvtsi32_si128(crc)));
	__m256i a1 = load32(p + 32), a2 = load32(p + 64), a3 = load32(p + 96);
	p += 128;
	n -= 128;
	for (; n >= 128; p += 128, n -= 128) {
		a0 = fold32(a0, k4, load32(p));
		a1 = fold32(a1, k4, load32(p + 32));
		a2 = fold32(a2, k4, load32(p + 64));
		a3 = fold32(a3, k4, load32(p + 96));
	}
	__m256i y = fold32(fold32(fold32(a0, k1, a1), k1, a2), k1, a3);
	for (; n >= 32; p += 32, n -= 32)
		y = fold32(y, k1, load32(p));
	__m128i x = fold16(_mm256_castsi256_si128(y), pair128(k128),
	    _mm256_extracti128_si256(y, 1));
	return finish128(x, p, n);
}

// --- 512-bit folding: each of the four 128-bit lanes folds as above.

#define CLMUL512 \
	__attribute__((target("pclmul,sse4.1,avx2,avx512f,vpclmulqdq")))

namespace {

using vec512 = __m512i;
#define FOLD512_TARGET CLMUL512

CLMUL512 inline vec512 load64(const unsigned char *p)
{
	return _mm512_loadu_si512(p);
}

CLMUL512 inline vec512 with_crc(vec512 v, std::uint16_t crc)
{
	return _mm512_xor_si512(v, _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, crc));
}

CLMUL512 inline vec512 pair512(fold_pair k)
{
	long long h = static_cast<long long>(k.h);
	long long l = static_cast<long long>(k.l);
	return _mm512_set_epi64(l, h, l, h, l, h, l, h);
}

// 0x96: the exclusive or of all three.
CLMUL512 inline vec512 fold64(vec512 y, vec512 k, vec512 next)
{
	return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(y, k, 0x00),
	    _mm512_clmulepi64_epi128(y, k, 0x11), next, 0x96);
}

#include "fold512.inc"

}

CLMUL512 std::uint16_t fold512_crc(std::uint16_t crc,
    const unsigned char *p, std::size_t n)
{
	vec512 y = fold512_blocks(crc, p, n);
	// Lanes 0 and 1 folded onto lanes 2 and 3, then lane 0 onto lane 1,
	// as the narrower methods end.
	// (The zero-masking forms: GCC 12's plain extracts warn about their
	// own undefined filler.)
	__m256i z = fold32(_mm512_maskz_extracti64x4_epi64(0xF, y, 0),
	    pair256(k256), _mm512_maskz_extracti64x4_epi64(0xF, y, 1));
	__m128i x = fold16(_mm256_castsi256_si128(z), pair128(k128),
	    _mm256_extracti128_si256(z, 1));
	return finish128(x, p, n);
}

#undef FOLD512_TARGET
#undef CLMUL128
#undef CLMUL256
#undef CLMUL512

// The 512-bit loop was checked only in emulation where it was written (no
// processor there had AVX-512): where it can run, it is used only after it
// agrees with the table method on every path through it.
namespace {

int fold512_verdict = -1;

}

bool fold512_checked()
{
	if (fold512_verdict >= 0)
		return fold512_verdict != 0;
	unsigned char m[1100 + 3];
	fill_pattern(m, sizeof m);
	fold512_verdict = 1;
	for (std::size_t n : {256, 300, 319, 320, 511, 512, 575, 576, 767, 1024,
	    1100})
		for (std::size_t off : {0, 3})
			for (std::uint16_t c : {0x0000, 0xB001})
				if (fold512_crc(c, m + off, n) !=
				    slice_crc(c, m + off, n))
					fold512_verdict = 0;
	return fold512_verdict != 0;
}

unsigned cpu_features()
{
	__builtin_cpu_init();
	unsigned f = 0;
	if (__builtin_cpu_supports("pclmul"))
		f |= cpu_pclmul;
	if (__builtin_cpu_supports("sse4.1"))
		f |= cpu_sse41;
	if (__builtin_cpu_supports("avx2"))
		f |= cpu_avx2;
	if (__builtin_cpu_supports("vpclmulqdq"))
		f |= cpu_vpclmul;
	if (__builtin_cpu_supports("avx512f"))
		f |= cpu_avx512f;
	return f;
}

}

#endif
