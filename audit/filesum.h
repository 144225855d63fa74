// The CRC-16 of a regular file open for reading, by the program's own
// checksum code: a large file in segments by the platform's helpers at
// once, the rest by the program's thread.
#pragma once
#include <cstdint>

namespace audit {

// 0, or errno's value when the file could not be read to its end.
int file_sum(int fd, std::uint16_t &crc);

}
