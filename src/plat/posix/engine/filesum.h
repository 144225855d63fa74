// Files read by the parallel engine's helpers: their checksums, and the
// tests that a file is the one it was, unchanged.  Only the POSIX backend
// includes this header.
#pragma once
#include "plat_fstypes.h"	// settled: whether a checksum may stand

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

// The status of what path names from dirfd (flags as fstatat's, or
// AT_EMPTY_PATH for dirfd itself), and the id of the mount it was reached
// through: 0 where the host does not tell, which matches no mount.  0, or
// -1 with errno set.
int status_and_mount(int dirfd, const char *path, int flags,
    struct stat &st, std::uint64_t &mnt);

// Whether a checksum read ahead may stand for the file system that the
// file open on fd is on: a local one whose time stamps the kernel keeps
// itself, finely, at every change.  On any other (a network or user-space
// file system, whose server may keep the times while the bytes change)
// helpers only bring files into the page cache.  The answers are kept by
// device in the cache, one for each thread.
struct fs_cache {
	static constexpr int size = 8;
	dev_t dev[size];
	bool fine[size];
	int used, next;
	unsigned gen;	// the owner's: what the answers hold for
};
bool fine_times(int fd, dev_t dev, fs_cache &cache);

// Reads all n bytes at offset at; false on an error or an early end.
bool read_at(int fd, unsigned char *buf, std::size_t n, std::uint64_t at);

// The checksum of the whole regular file open on fd, of size bytes, read
// through buf of room bytes; false on an error or when the reads end
// elsewhere.
bool sum_file(int fd, std::uint64_t size, unsigned char *buf,
    std::size_t room, std::uint16_t &crc);

// Opens the file on the program's descriptor anew, for a thread whose
// descriptors are its own; -1 unless it is the file of id (device and
// inode).
int reopen_same(int program_fd, const file_id &id);
// Opens the file at path, for a thread whose descriptors are its own: as
// a path alone first, which opens no file, so that a name swapped for a
// device or a FIFO is never opened; -1 unless it is the regular file of
// id (device and inode).
int open_same(const char *path, const file_id &id);

}
