// The checksums against bit-at-a-time forms of the same polynomials:
// crc16_block and ccitt_block, and crc16_fast by every method that can run
// on this processor.
//
// The input gives the starting values, where the data starts relative to
// an aligned address, how it is cut into pieces, how many times the data
// is repeated (to reach the lengths past 16 bits that crc16_fast takes),
// and the data itself.  The data sits at the end of a heap block, with the
// bytes before it poisoned, so that AddressSanitizer sees a read on either
// side of it.  Every piece is folded in turn; the result must equal one
// bitwise sweep of the whole.
#include "crcfast.h"
#include "crcstuff.h"
#include "fuzz_file.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The models need no coverage of their own, and its comparison hooks
// would cost more than the rest of a run.
#define MODEL __attribute__((no_sanitize("coverage")))

// CRC-16/ARC: reflected, polynomial 0xA001, one bit at a time.
MODEL std::uint16_t arc_bitwise(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) :
			    static_cast<std::uint16_t>(crc >> 1);
	}
	return crc;
}

// CRC-CCITT: polynomial 0x1021, most significant bit first.
MODEL std::uint16_t ccitt_bitwise(std::uint16_t crc, const unsigned char *p, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++) {
		crc ^= static_cast<std::uint16_t>(p[i] << 8);
		for (int k = 0; k < 8; k++)
			crc = (crc & 0x8000) ?
			    static_cast<std::uint16_t>((crc << 1) ^ 0x1021) :
			    static_cast<std::uint16_t>(crc << 1);
	}
	return crc;
}

// The data at offset off of a block that ends where the data ends.
struct placed {
	unsigned char *block;
	std::size_t off;
	placed(const std::vector<unsigned char> &bytes, std::size_t offset)
	    : off(offset)
	{
		// malloc aligns to 16; off moves the start from there.
		block = static_cast<unsigned char *>(std::malloc(off + bytes.size() + 1));
		if (!bytes.empty())
			std::memcpy(block + off, bytes.data(), bytes.size());
		ASAN_POISON_MEMORY_REGION(block, off);
		ASAN_POISON_MEMORY_REGION(block + off + bytes.size(), 1);
	}
	~placed()
	{
		ASAN_UNPOISON_MEMORY_REGION(block, off + 1);
		std::free(block);
	}
	placed(const placed &) = delete;
	placed &operator=(const placed &) = delete;
	const unsigned char *data() const { return block + off; }
};

}

const char *const method_names[] = {"bytewise", "slice16", "clmul128",
    "clmul256", "clmul512"};
static_assert(std::size(method_names) == filvet::crc_nmethods);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// The first call chooses the best method, which can run here.
	unsigned char a = 'a';
	filvet::crc_method best = filvet::crc_best_method();
	fuzz::check(filvet::crc_method_available(best), "best method cannot run");
	fuzz::check(filvet::crc16_fast(0, &a, 1) == arc_bitwise(0, &a, 1),
	    "first crc16_fast");
	fuzz::check(filvet::crc_current_method() == best, "first choice");
	for (int m = 0; m < filvet::crc_nmethods; m++) {
		auto method = static_cast<filvet::crc_method>(m);
		fuzz::check(std::strcmp(filvet::crc_method_name(method),
		    method_names[m]) == 0, "method name");
		if (filvet::crc_method_available(method))
			std::fprintf(stderr, "crc16_fast method %s\n",
			    method_names[m]);
	}

	for (unsigned i = 0; i < 256; i++) {
		unsigned char b = static_cast<unsigned char>(i);
		fuzz::check(filvet::crc16_table[i] == arc_bitwise(0, &b, 1),
		    "CRC-16 table entry");
		fuzz::check(filvet::ccitt_table[i] == ccitt_bitwise(0, &b, 1),
		    "CRC-CCITT table entry");
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	FuzzedDataProvider in(data, size);

	std::uint16_t start16 = in.ConsumeIntegral<std::uint16_t>();
	std::uint16_t start_ccitt = in.ConsumeIntegral<std::uint16_t>();
	std::size_t offset = in.ConsumeIntegralInRange<std::size_t>(0, 63);
	std::vector<std::size_t> cuts(in.ConsumeIntegralInRange<std::size_t>(0, 4));
	for (std::size_t &c : cuts)
		c = in.ConsumeIntegral<std::uint16_t>();
	// Now and then the data many times over, up to a little past the
	// 16-bit counts (long inputs are slow to check bit by bit).
	std::size_t repeat = in.ConsumeIntegralInRange(0, 63) == 0 ?
	    in.ConsumeIntegralInRange<std::size_t>(2, 2000) : 1;
	std::vector<unsigned char> once = in.ConsumeRemainingBytes<unsigned char>();
	std::vector<unsigned char> bytes;
	while (repeat-- > 0 && bytes.size() + once.size() <= 70000)
		bytes.insert(bytes.end(), once.begin(), once.end());

	placed p(bytes, offset);
	std::size_t n = bytes.size();
	std::uint16_t want16 = arc_bitwise(start16, p.data(), n);

	// The 16-bit routines take at most 0xffff bytes at a time.
	std::size_t n16 = n < 0xffff ? n : 0xffff;
	std::uint16_t want16_short = n16 == n ? want16 :
	    arc_bitwise(start16, p.data(), n16);
	std::uint16_t want_ccitt = ccitt_bitwise(start_ccitt, p.data(), n16);

	// One sweep.
	auto count = static_cast<std::uint16_t>(n16);
	fuzz::check(filvet::crc16_block(start16, p.data(), count) == want16_short,
	    "crc16_block");
	fuzz::check(filvet::ccitt_block(start_ccitt, p.data(), count) == want_ccitt,
	    "ccitt_block");
	fuzz::check(filvet::crc16_block(start16, p.data() + n, 0) == start16,
	    "crc16_block of nothing");
	fuzz::check(filvet::ccitt_block(start_ccitt, p.data() + n, 0) == start_ccitt,
	    "ccitt_block of nothing");

	// In pieces, each folded into the result of the one before.
	std::uint16_t crc = start16, ccitt = start_ccitt;
	std::size_t at = 0;
	for (std::size_t i = 0; i <= cuts.size(); i++) {
		std::size_t len = i < cuts.size() ? cuts[i] % (n16 - at + 1) : n16 - at;
		auto c = static_cast<std::uint16_t>(len);
		crc = filvet::crc16_block(crc, p.data() + at, c);
		ccitt = filvet::ccitt_block(ccitt, p.data() + at, c);
		at += len;
	}
	fuzz::check(crc == want16_short, "crc16_block in pieces");
	fuzz::check(ccitt == want_ccitt, "ccitt_block in pieces");

	// Every method of crc16_fast, whole and in the same pieces.
	for (int m = 0; m < filvet::crc_nmethods; m++) {
		auto method = static_cast<filvet::crc_method>(m);
		if (!filvet::crc_method_available(method)) {
			filvet::crc_method was = filvet::crc_current_method();
			fuzz::check(!filvet::crc_force_method(method),
			    "forced a method that cannot run");
			fuzz::check(filvet::crc_current_method() == was,
			    "a refused method changed the method");
			continue;
		}
		fuzz::check(filvet::crc_force_method(method), "force a method");
		fuzz::check(filvet::crc_current_method() == method, "method in use");
		fuzz::check(filvet::crc16_fast(start16, p.data(), n) == want16,
		    method_names[m]);
		fuzz::check(filvet::crc16_fast(start16, p.data() + n, 0) == start16,
		    method_names[m]);
		crc = start16;
		at = 0;
		for (std::size_t i = 0; i <= cuts.size(); i++) {
			std::size_t len = i < cuts.size() ? cuts[i] % (n - at + 1) : n - at;
			crc = filvet::crc16_fast(crc, p.data() + at, len);
			at += len;
		}
		fuzz::check(crc == want16, method_names[m]);
	}
	return 0;
}
