// Files read by the parallel engine's helpers: their checksums, and the
// tests that a file is the one it was, unchanged.
#include "filesum.h"

#include "crcfast.h"
#include "plat_fstypes.h"
#include "plat_hostcall.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace plat {

namespace {

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}

file_id id_of(const struct stat &st)
{
	return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The change time is compared too because a program can set a file's modification time back, but
// not its change time.
bool same(const file_id &a, const file_id &b)
{
	return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
	    same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

int status_and_mount(int dirfd, const char *path, int flags,
    struct stat &st, std::uint64_t &mnt)
{
	struct statx x;
	if (sys.statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID,
	    &x) != 0)
		return -1;
	// Cleared first, so the fields not filled from x below are zero.
	st = {};
	st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
	st.st_ino = x.stx_ino;
	st.st_mode = x.stx_mode;
	st.st_nlink = x.stx_nlink;
	st.st_uid = x.stx_uid;
	st.st_gid = x.stx_gid;
	st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
	st.st_size = static_cast<off_t>(x.stx_size);
	st.st_blksize = x.stx_blksize;
	st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
	st.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
	st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
	st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
	// The call can succeed without giving the mount id, so the mask is tested and not the return
	// value alone.
	mnt = (x.stx_mask & STATX_MNT_ID) ? x.stx_mnt_id : 0;
	return 0;
}

bool fine_times(int fd, dev_t dev, fs_cache &cache)
{
	for (int i = 0; i < cache.used; i++)
		if (cache.dev[i] == dev)
			return cache.fine[i];
	struct statfs fs;
	// A failure answers false but is not stored, so the next call for this device asks again.
	if (sys.fstatfs(fd, &fs) != 0)
		return false;
	// Free slots fill first. Once used reaches 8, next goes round the slots and the new answer
	// overwrites an older one: 0, 1, up to 7, then 0 again.
	int i = cache.used < fs_cache::size ? cache.used++ :
	    cache.next++ % fs_cache::size;
	cache.dev[i] = dev;
	cache.fine[i] = fs_times_fine(static_cast<unsigned long>(fs.f_type));
	return cache.fine[i];
}

bool read_at(int fd, unsigned char *buf, std::size_t n, std::uint64_t at)
{
	while (n > 0) {
		ssize_t r = sys.pread(fd, buf, n, static_cast<off_t>(at));
		if (r < 0 && errno == EINTR)
			continue;
		// A return of 0 is the end of the file with n bytes still wanted, so it fails like an
		// error; buf may then be partly filled.
		if (r <= 0)
			return false;
		buf += r;
		n -= static_cast<std::size_t>(r);
		at += static_cast<std::uint64_t>(r);
	}
	return true;
}

bool sum_file(int fd, std::uint64_t size, unsigned char *buf,
    std::size_t room, std::uint16_t &crc)
{
	// With size 10 and room 8, the first read asks for 8 and the second for 3. Getting 2 ends at
	// 10 and succeeds; getting 3 makes at 11, so the file has grown and the sum fails.
	std::uint64_t at = 0;
	crc = 0;
	for (;;) {
		// One byte more than is left: a read that gives less has met
		// the end, and no read more is needed to see it.
		std::size_t want = size - at < room ?
		    static_cast<std::size_t>(size - at) + 1 : room;
		ssize_t r = sys.pread(fd, buf, want, static_cast<off_t>(at));
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return false;
		at += static_cast<std::uint64_t>(r);
		// Tested before the next turn, as size - at is unsigned and would wrap if at passed size.
		if (at > size)
			return false;
		crc = filvet::crc16_fast(crc, buf, static_cast<std::size_t>(r));
		if (r == 0 || static_cast<std::size_t>(r) < want)
			return at == size;
	}
}

int reopen_same(int program_fd, const file_id &id)
{
	char path[32];
	proc_fd_path(program_fd, path);
	int fd = sys.openat(AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
	struct stat st;
	// Tested on the new descriptor, since the program may have put another file under its number.
	// Size and times are not compared, so a file changed in place still opens.
	if (fd >= 0 && (sys.fstat(fd, &st) < 0 || st.st_dev != id.dev ||
	    st.st_ino != id.ino)) {
		sys.close(fd);
		fd = -1;
	}
	return fd;
}

int open_same(const char *path, const file_id &id)
{
	int at = sys.openat(AT_FDCWD, path, O_PATH | O_CLOEXEC, 0);
	if (at < 0)
		return -1;
	struct stat st;
	int fd = -1;
	if (sys.fstat(at, &st) == 0 && S_ISREG(st.st_mode) &&
	    st.st_dev == id.dev && st.st_ino == id.ino) {
		char self[40];
		thread_fd_path(at, self);
		// Goes through the descriptor just tested and not through path again, which could name
		// another file by now.
		fd = sys.openat(AT_FDCWD, self,
		    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
	}
	sys.close(at);
	return fd;
}

}
