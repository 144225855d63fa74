#include "filesum.h"

#include "crcfast.h"
#include "plat_engine.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace audit {

namespace {

// What is left to split must be worth waking the helpers for: the engine
// takes a file of at least this size (its split_min) in segments.
constexpr std::uint64_t split_at_least = 1 << 20;

alignas(64) unsigned char block[1 << 17];

}

int file_sum(int fd, std::uint16_t &crc)
{
	crc = 0;
	if (plat::engine_split(fd, 0, split_at_least, &crc))
		return 0;
	crc = 0;
	for (;;) {
		ssize_t n = ::read(fd, block, sizeof block);
		if (n == 0)
			return 0;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		crc = filvet::crc16_fast(crc, block, static_cast<std::size_t>(n));
	}
}

}
