// Tests of the fast CRC-16 methods against crc16_block.
#include "support/crc_reference.h"
#include "crcfast.h"
#include "crcstuff.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

std::uint16_t reference(std::uint16_t crc, const unsigned char *p,
    std::size_t n)
{
	return test::reference_crc(crc, p, n);
}

std::vector<unsigned char> random_bytes(std::size_t n, unsigned tag)
{
	std::mt19937 gen(tag);
	std::vector<unsigned char> v(n);
	for (auto &b : v)
		b = static_cast<unsigned char>(gen());
	return v;
}

// Runs each method that can run here as the one crc16_fast uses.
class CrcfastMethod : public ::testing::TestWithParam<filvet::crc_method> {
protected:
	void SetUp() override
	{
		if (!filvet::crc_method_available(GetParam()))
			GTEST_SKIP() << filvet::crc_method_name(GetParam())
				     << " cannot run on this processor";
		ASSERT_TRUE(filvet::crc_force_method(GetParam()));
		ASSERT_EQ(filvet::crc_current_method(), GetParam());
	}

	void TearDown() override
	{
		filvet::crc_force_method(filvet::crc_best_method());
	}
};

TEST_P(CrcfastMethod, CheckValues)
{
	struct {
		std::string data;
		std::uint16_t start, want;
	} const cases[] = {
		{"", 0, 0x0000},
		{"", 0x1234, 0x1234},
		{"123456789", 0, 0xBB3D},
		{"abc", 0, 0x9738},
		{std::string(1, '\0'), 0, 0x0000},
		// Long enough for every folding path.
		{std::string(1000, 'a'), 0, reference(0,
		    reinterpret_cast<const unsigned char *>(
		    std::string(1000, 'a').data()), 1000)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.data.size());
		EXPECT_EQ(filvet::crc16_fast(c.start,
		    reinterpret_cast<const unsigned char *>(c.data.data()),
		    c.data.size()), c.want);
	}
}

// Every length across every threshold, at every alignment in a cache
// line, from a starting value that is not 0.
TEST_P(CrcfastMethod, AllLengthsAndAlignments)
{
	if (GetParam() == filvet::crc_bytewise)
		GTEST_SKIP() << "the reference itself";
	constexpr std::size_t most = 4096;
	alignas(64) static unsigned char buf[most + 64];
	std::vector<unsigned char> r = random_bytes(sizeof buf, 1);
	std::copy(r.begin(), r.end(), buf);
	for (std::size_t align = 0; align < 64; align++) {
		const unsigned char *p = buf + align;
		std::uint16_t start = static_cast<std::uint16_t>(align * 40503u + 1);
		std::uint16_t want = start;
		for (std::size_t n = 0; n <= most; n++) {
			std::uint16_t got = filvet::crc16_fast(start, p, n);
			if (got != want) {
				ADD_FAILURE() << "length " << n << ", alignment "
					      << align << ": " << std::hex << got
					      << " != " << want;
				return;
			}
			want = reference(want, p + n, 1);
		}
	}
}

// Large random buffers, whole and cut into pieces of odd sizes.
TEST_P(CrcfastMethod, RandomBuffers)
{
	std::mt19937 gen(2);
	for (std::size_t n : {std::size_t{1} << 20, std::size_t{65536 + 7},
	    std::size_t{10240}, std::size_t{777777}}) {
		SCOPED_TRACE(n);
		std::vector<unsigned char> v = random_bytes(n, static_cast<unsigned>(n));
		std::uint16_t want = reference(0, v.data(), n);
		EXPECT_EQ(filvet::crc16_fast(0, v.data(), n), want);

		std::uint16_t crc = 0;
		for (std::size_t off = 0; off < n;) {
			std::size_t take = gen() % 3000;
			if (take > n - off)
				take = n - off;
			crc = filvet::crc16_fast(crc, v.data() + off, take);
			off += take;
		}
		EXPECT_EQ(crc, want);
	}
}

// The kernels that the choice runs while the method is in use, found from
// the choice itself: at each size where the kernel changes, and on either
// side of it, the kernel is one that can run here and takes that size
// itself, and crc16_fast gives the reference's checksum at several
// alignments and starting values.  Long calls run the method's own kernel.
TEST_P(CrcfastMethod, EachKernelItChoosesAtItsBoundaries)
{
	const filvet::crc_method m = GetParam();
	EXPECT_EQ(filvet::crc_kernel_for(m, std::size_t{1} << 20), m);
	constexpr std::size_t most = 4096;
	std::vector<std::size_t> sizes = {0, 1, most};
	for (std::size_t n = 1; n <= most; n++)
		if (filvet::crc_kernel_for(m, n) != filvet::crc_kernel_for(m, n - 1))
			sizes.insert(sizes.end(), {n - 1, n, n + 1});
	std::vector<unsigned char> data = random_bytes(most + 64, 5);
	for (std::size_t n : sizes) {
		filvet::crc_method k = filvet::crc_kernel_for(m, n);
		SCOPED_TRACE(std::string(filvet::crc_method_name(k)) + " for " +
		    std::to_string(n) + " bytes");
		EXPECT_TRUE(filvet::crc_method_available(k));
		EXPECT_EQ(filvet::crc_kernel_for(k, n), k);
		for (std::size_t align : {0, 1, 15, 33})
			for (std::uint16_t start : {0x0000, 0xB001}) {
				const unsigned char *p = data.data() + align;
				EXPECT_EQ(filvet::crc16_fast(start, p, n),
				    reference(start, p, n)) << "alignment " << align;
			}
	}
}

INSTANTIATE_TEST_SUITE_P(Crcfast, CrcfastMethod,
    ::testing::Values(filvet::crc_bytewise, filvet::crc_slice16,
    filvet::crc_clmul128, filvet::crc_clmul256, filvet::crc_clmul512),
    [](const auto &param_info) {
	    return std::string(filvet::crc_method_name(param_info.param));
    });

TEST(CrcfastDispatch, BestIsAvailableAndUsedFirst)
{
	filvet::crc_method best = filvet::crc_best_method();
	EXPECT_TRUE(filvet::crc_method_available(best));
	EXPECT_NE(best, filvet::crc_bytewise);
	ASSERT_TRUE(filvet::crc_force_method(best));
	EXPECT_EQ(filvet::crc_current_method(), best);
	// Nothing wider than what is available is chosen.
	for (int m = best + 1; m < filvet::crc_nmethods; m++)
		EXPECT_FALSE(filvet::crc_method_available(
		    static_cast<filvet::crc_method>(m)));
	// An unavailable method is refused and changes nothing.
	EXPECT_FALSE(filvet::crc_force_method(filvet::crc_nmethods));
	EXPECT_EQ(filvet::crc_current_method(), best);
	EXPECT_STREQ(filvet::crc_method_name(filvet::crc_clmul128), "clmul128");
}

}
