// The table of host calls.
#include "plat_hostcall.h"

#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace plat {

namespace {

#ifdef FILVET_TSAN_BUILD
// The calls that helpers with a table of their own make on descriptors.
thread_local bool own_table;

// On a thread that has set own_table the call goes straight to the kernel, past whatever stands in
// front of the libc name. Such a thread's descriptor numbers belong to its own table, and a record
// kept by number for the process would mix them with the others'. The wrappers below that test
// own_table do so for the same reason.
int host_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	if (own_table)
		return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
	return ::openat(dirfd, path, flags, mode);
}

int host_close(int fd)
{
	if (own_table)
		return static_cast<int>(::syscall(SYS_close, fd));
	return ::close(fd);
}

int host_fstat(int fd, struct stat *st)
{
	if (own_table)
		return static_cast<int>(::syscall(SYS_fstat, fd, st));
	return ::fstat(fd, st);
}

ssize_t host_pread(int fd, void *buf, size_t n, off_t at)
{
	if (own_table)
		return ::syscall(SYS_pread64, fd, buf, n, at);
	return ::pread(fd, buf, n, at);
}

int host_fadvise(int fd, off_t at, off_t len, int advice)
{
	// posix_fadvise returns the error number itself, while syscall returns -1 and sets errno, so
	// the result is turned into the first form and callers see one convention.
	if (own_table)
		return ::syscall(SYS_fadvise64, fd, at, len, advice) == 0 ? 0 : errno;
	return ::posix_fadvise(fd, at, len, advice);
}

ssize_t host_pread_cached(int fd, void *buf, size_t n, off_t at)
{
	struct iovec v = {buf, n};
	// The raw call takes the offset as a low and a high word. RWF_NOWAIT makes the read fail with
	// EAGAIN where it would have to wait for the data.
	if (own_table)
		return ::syscall(SYS_preadv2, fd, &v, 1, at, 0, RWF_NOWAIT);
	return ::preadv2(fd, &v, 1, at, RWF_NOWAIT);
}

int host_close_range(unsigned first, unsigned last)
{
	if (own_table)
		return static_cast<int>(::syscall(SYS_close_range, first, last, 0));
	return ::close_range(first, last, 0);
}

int host_fstatfs(int fd, struct statfs *fs)
{
	if (own_table)
		return static_cast<int>(::syscall(SYS_fstatfs, fd, fs));
	return ::fstatfs(fd, fs);
}
#else
// The libc openat is variadic; this gives it a fixed signature that a pointer in the table can
// have.
int host_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	return ::openat(dirfd, path, flags, mode);
}

#define host_close ::close
#define host_fstat ::fstat
#define host_pread ::pread
#define host_fadvise ::posix_fadvise

// Both ends are included in the range. Flags of 0 close the descriptors at once.
int host_close_range(unsigned first, unsigned last)
{
	return ::close_range(first, last, 0);
}

ssize_t host_pread_cached(int fd, void *buf, size_t n, off_t at)
{
	struct iovec v = {buf, n};
	return ::preadv2(fd, &v, 1, at, RWF_NOWAIT);
}
#define host_fstatfs ::fstatfs
#endif

int host_getaffinity(size_t size, cpu_set_t *set)
{
	return ::sched_getaffinity(0, size, set);
}

int host_getrlimit(int resource, struct rlimit *lim)
{
	return ::getrlimit(static_cast<__rlimit_resource_t>(resource), lim);
}

// The argument is an int, so commands that take a pointer, such as the locking ones, cannot go
// through here.
int host_fcntl(int fd, int cmd, int arg)
{
	return ::fcntl(fd, cmd, arg);
}

ssize_t host_getdents(int fd, void *buf, size_t n)
{
	return ::getdents64(fd, buf, n);
}

// Unlike host_fstat, this makes the raw call in every build and on every thread, wherever the
// number is defined.
int host_fstat_fd(int fd, struct stat *st)
{
#ifdef SYS_fstat
	return static_cast<int>(::syscall(SYS_fstat, fd, st));
#else
	return ::fstat(fd, st);
#endif
}

int host_statx(int dirfd, const char *path, int flags, unsigned mask,
    struct statx *stx)
{
#ifdef SYS_statx
	return static_cast<int>(::syscall(SYS_statx, dirfd, path, flags, mask,
	    stx));
#else
	(void)dirfd;
	(void)path;
	(void)flags;
	(void)mask;
	(void)stx;
	// The same answer as from a kernel that lacks the call, so a caller needs only one fallback
	// for both cases.
	errno = ENOSYS;
	return -1;
#endif
}

int host_openat2(int dirfd, const char *path, ::open_how *how,
    size_t size)
{
#ifdef SYS_openat2
	return static_cast<int>(::syscall(SYS_openat2, dirfd, path, how, size));
#else
	(void)dirfd;
	(void)path;
	(void)how;
	(void)size;
	errno = ENOSYS;
	return -1;
#endif
}

int host_uring_setup(unsigned entries, struct io_uring_params *p)
{
#ifdef SYS_io_uring_setup
	return static_cast<int>(::syscall(SYS_io_uring_setup, entries, p));
#else
	(void)entries;
	(void)p;
	errno = ENOSYS;
	return -1;
#endif
}

int host_uring_enter(int fd, unsigned submit, unsigned wait, unsigned flags)
{
#ifdef SYS_io_uring_enter
	// With a null signal mask the thread's own mask stays in force during the wait.
	return static_cast<int>(::syscall(SYS_io_uring_enter, fd, submit, wait,
	    flags, nullptr, 0));
#else
	(void)fd;
	(void)submit;
	(void)wait;
	(void)flags;
	errno = ENOSYS;
	return -1;
#endif
}

constexpr host_calls host_defaults = {
	.openat = host_openat,
	.openat2 = host_openat2,
	.read = ::read,
	.write = ::write,
	.close = host_close,
	.fstat = host_fstat,
	.fstatat = ::fstatat,
	.getdents = host_getdents,
	.ftruncate = ::ftruncate,
	.fcntl = host_fcntl,
	.sigaction = ::sigaction,
	.sigprocmask = ::sigprocmask,
	.ppoll = ::ppoll,
	.clock_gettime = ::clock_gettime,
	.clock_getres = ::clock_getres,
	.getaffinity = host_getaffinity,
	.linkat = ::linkat,
	.renameat = ::renameat,
	.unlinkat = ::unlinkat,
	.isatty = ::isatty,
	.mmap = ::mmap,
	.munmap = ::munmap,
	.inotify_init1 = ::inotify_init1,
	.inotify_add_watch = ::inotify_add_watch,
	.inotify_rm_watch = ::inotify_rm_watch,
	.notify_read = ::read,
	.getrlimit = host_getrlimit,
	.statfs = ::statfs,
	.getpid = ::getpid,
	.pread = host_pread,
	.fadvise = host_fadvise,
	.pread_cached = host_pread_cached,
	.close_range = host_close_range,
	.fsync = ::fsync,
	.fchown = ::fchown,
	.fchmod = ::fchmod,
	.flistxattr = ::flistxattr,
	.fgetxattr = ::fgetxattr,
	.fsetxattr = ::fsetxattr,
	.fremovexattr = ::fremovexattr,
	.memfd_create = ::memfd_create,
	.pwrite = ::pwrite,
	.fallocate = ::fallocate,
	.fstatfs = host_fstatfs,
	.fstat_fd = host_fstat_fd,
	.statx = host_statx,
	.uring_setup = host_uring_setup,
	.uring_enter = host_uring_enter,
};

}

// Slots may be replaced one at a time. Nothing here locks the table, so change it only while no
// other thread is calling through it.
host_calls sys = host_defaults;

void reset_host_calls()
{
	sys = host_defaults;
}

// Marks the calling thread only, so it must run on the thread that has the separate table. It
// makes no table itself, and nothing here clears the mark.
void own_descriptor_table()
{
#ifdef FILVET_TSAN_BUILD
	own_table = true;
#endif
}

// Returns the address of the terminating null, so that a caller can go on appending. The digits
// come out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3 and written as
// "305". The do loop runs once even for 0, which gives "0".
char *put_decimal(char *p, unsigned long v)
{
	char digits[24];
	int n = 0;
	do
		digits[n++] = static_cast<char>('0' + v % 10);
	while ((v /= 10) != 0);
	while (n > 0)
		*p++ = digits[--n];
	*p = '\0';
	return p;
}

namespace {

// out must have room for dir, up to ten digits and the null: 32 bytes for the longer of the two
// prefixes below.
void fd_path(const char *dir, int fd, char *out)
{
	std::strcpy(out, dir);
	put_decimal(out + std::strlen(out), static_cast<unsigned>(fd));
}

}

void proc_fd_path(int fd, char *out)
{
	fd_path("/proc/self/fd/", fd, out);
}

// For a thread with a descriptor table of its own: /proc/self shows the table of the process's
// main thread, where the same number may be another file or none.
void thread_fd_path(int fd, char *out)
{
	fd_path("/proc/thread-self/fd/", fd, out);
}

bool host_reads_plain()
{
	// The slots of the program's own opens, looks and reads; pread is
	// the helpers' alone.
	return sys.openat == host_defaults.openat &&
	    sys.read == host_defaults.read && sys.fstat == host_defaults.fstat &&
	    sys.fstatat == host_defaults.fstatat &&
	    sys.statx == host_defaults.statx &&
	    sys.close == host_defaults.close;
}

// Returns a close-on-exec copy of fd at a high number, or -1 when none could be had. fd itself
// stays open, and the caller owns both.
int dup_high(int fd)
{
	struct rlimit lim;
	if (sys.getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur <= 3)
		return -1;
	// The limit is compared before the cast, so an unlimited value cannot overflow the int. A
	// limit of 256 gives 255; one of 1024 or more gives 1023, and the places tried are then 1023
	// down to 1016.
	int top = static_cast<int>(lim.rlim_cur < 1024 ? lim.rlim_cur : 1024) - 1;
	// The highest free place, a few places down at most.  A place that is
	// taken is passed over before the copy is asked for: the copy would
	// take the next free one above it, above the top where the limit
	// allows, and the host would grow the table of descriptors for it; in
	// a process that has threads, growing it waits for every CPU to pass
	// a quiet point.
	for (int at = top; at > 2 && at > top - 8; at--) {
		// F_GETFD succeeds only on an open descriptor, so success means that the place is taken.
		if (sys.fcntl(at, F_GETFD, 0) >= 0)
			continue;
		int high = sys.fcntl(fd, F_DUPFD_CLOEXEC, at);
		// Another thread may take the place between the two calls, and the copy then lands higher.
		// One above top is closed again and the next place down is tried.
		if (high >= 0 && high <= top)
			return high;
		if (high >= 0)
			sys.close(high);
	}
	return -1;
}

}
