// The CRC-16 methods over buffers from 16 bytes to 1 MiB: bytes a second,
// and time-stamp counter ticks a byte.
#include "crcfast.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

std::uint64_t ticks()
{
#if defined(__x86_64__)
	return __rdtsc();
#else
	// With no counter both readings are 0, so crc() finds t1 equal to t0 and leaves out tsc/byte.
	return 0;
#endif
}

void crc(benchmark::State &state, filvet::crc_method m)
{
	if (!filvet::crc_method_available(m)) {
		state.SkipWithError("not available on this processor");
		return;
	}
	// crc16_fast takes no method argument and runs the one forced last, so this must come before
	// the timed loop.
	filvet::crc_force_method(m);
	std::size_t n = static_cast<std::size_t>(state.range(0));
	std::vector<unsigned char> buf(n);
	// The xorshift state must start nonzero, since shifts and xors would keep a zero at zero and
	// fill the buffer with zeros.
	std::uint64_t x = 88172645463325252u;
	for (auto &b : buf) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		b = static_cast<unsigned char>(x);
	}

	std::uint16_t sum = 0;
	std::uint64_t t0 = ticks();
	for (auto _ : state) {
		// Each result seeds the next call, so the calls form one dependent chain and cannot
		// overlap freely.
		sum = filvet::crc16_fast(sum, buf.data(), n);
		benchmark::DoNotOptimize(sum);
	}
	std::uint64_t t1 = ticks();
	// For example, 1000 iterations of 4096 bytes make 4,096,000 bytes; 1,024,000 ticks would then
	// give 0.25 tsc/byte.
	double bytes = static_cast<double>(state.iterations()) *
	    static_cast<double>(n);
	state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
	if (t1 != t0)
		state.counters["tsc/byte"] = static_cast<double>(t1 - t0) / bytes;
}

void sizes(benchmark::internal::Benchmark *b)
{
	for (long n : {16L, 64L, 256L, 1024L, 4096L, 10240L, 65536L, 1L << 20})
		b->Arg(n);
}

BENCHMARK_CAPTURE(crc, bytewise, filvet::crc_bytewise)->Apply(sizes);
BENCHMARK_CAPTURE(crc, slice16, filvet::crc_slice16)->Apply(sizes);
BENCHMARK_CAPTURE(crc, clmul128, filvet::crc_clmul128)->Apply(sizes);
BENCHMARK_CAPTURE(crc, clmul256, filvet::crc_clmul256)->Apply(sizes);
BENCHMARK_CAPTURE(crc, clmul512, filvet::crc_clmul512)->Apply(sizes);

}

BENCHMARK_MAIN();
