// Files read by the parallel engine's helpers: their checksums, and the
// tests that a file is the one it was, unchanged.  Only the POSIX backend
// includes this header.
#pragma once
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace plat {

// What tells a file and its contents: a change to either moves one of
// these.
struct file_id {
	dev_t dev;
	ino_t ino;
	off_t size;
	struct timespec mtime, ctime;
};

file_id id_of(const struct stat &st);
bool same(const file_id &a, const file_id &b);

// Learns the host's clock tick; before any helper starts.
void filesum_init();

// Whether the change time lies far enough before the reads began that a
// change while they went on would have moved it.
bool settled(const struct timespec &ctime, const struct timespec &began);

// Reads all n bytes at offset at; false on an error or an early end.
bool read_at(int fd, unsigned char *buf, std::size_t n, std::uint64_t at);

// The checksum of the whole regular file open on fd, of size bytes, read
// through buf of room bytes; false on an error or when the reads end
// elsewhere.
bool sum_file(int fd, std::uint64_t size, unsigned char *buf,
    std::size_t room, std::uint16_t &crc);

// The status of an open file, by the host's call for a descriptor: for
// the engine, when nobody wraps the host's calls.
int quick_fstat(int fd, struct stat *st);

// Opens the file on the program's descriptor anew, for a thread whose
// descriptors are its own; -1 unless it is the file of id (device and
// inode).
int reopen_same(int program_fd, const file_id &id);

}
