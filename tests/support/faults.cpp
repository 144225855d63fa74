// Host errors that the kernel gives only on a damaged file system or a
// failing disk, injected into the program by preloading this library:
//
//	FILVET_FAULT=EUCLEAN, EBADMSG, EIO, ENOSPC, EPERM	the error to give
//	FILVET_FAULT_CALL=read, write, openat, fsync or fchown	the call that
//							fails (default read)
//	FILVET_FAULT_FILE=name			the last component of the file;
//						(new): a new file that has no
//						name yet (O_TMPFILE)
//
// Without FILVET_FAULT every call goes to the C library untouched.
//
// A file that shrinks while it is read:
//
//	FILVET_TRUNCATE_FILE=name	the last component of the file
//	FILVET_TRUNCATE_SIZE=n		its length from the second read on
//
// The first read of the file goes through; before the second one the
// file is cut to n bytes, once.
//
// A file system without unnamed files:
//
//	FILVET_NO_TMPFILE=1		an open with O_TMPFILE fails (EOPNOTSUPP)
//
// A signal at the worst moment:
//
//	FILVET_SIGNAL_AFTER=linkat	the call after which it is raised
//	FILVET_SIGNAL=n			the signal, raised once the call
//					succeeded
//
// How often the program reads a directory through:
//
//	FILVET_COUNT_DIR=path		the directory, found by its device and
//					inode at each reading (not by the path
//					the program opened it by)
//	FILVET_COUNT_TO=file		where the count goes, written anew as
//					each reading starts (the program ends
//					with _exit: nothing runs at its end)
//
// A reading is a run of getdents64 calls from the start of the directory:
// a call on a descriptor whose position is 0.  The file then holds
// "readings N\n"; it is not made while the count is 0.
//
// How many watches the program sets on directories, and how many it
// removes again:
//
//	FILVET_COUNT_WATCHES_TO=file	where the counts of inotify_add_watch
//					and inotify_rm_watch calls go, as
//					"watches N\nremoved M\n", written anew
//					at each call; not made while both are 0
//
// A host that cannot watch directories, so that the program checks its
// listings by status:
//
//	FILVET_NO_INOTIFY=1		inotify_init and inotify_init1 fail
//					(EMFILE, as at the limit of instances)
//
// A host without io_uring, or one that forbids it:
//
//	FILVET_NO_URING=1		io_uring_setup fails (ENOSYS)
#undef _FORTIFY_SOURCE	// the wrappers would clash with the definitions below
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <dirent.h>
#include <cstdint>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The error to give for a call on the file named path, or 0.
int fault_for(const char *call, const char *path)
{
	const char *err = std::getenv("FILVET_FAULT");
	const char *file = std::getenv("FILVET_FAULT_FILE");
	const char *which = std::getenv("FILVET_FAULT_CALL");
	if (err == nullptr || file == nullptr || path == nullptr)
		return 0;
	if (std::strcmp(which != nullptr ? which : "read", call) != 0)
		return 0;
	const char *last = std::strrchr(path, '/');
	if (std::strcmp(last != nullptr ? last + 1 : path, file) != 0)
		return 0;
	if (std::strcmp(err, "EUCLEAN") == 0)
		return EUCLEAN;
	if (std::strcmp(err, "EBADMSG") == 0)
		return EBADMSG;
	if (std::strcmp(err, "EIO") == 0)
		return EIO;
	if (std::strcmp(err, "ENOSPC") == 0)
		return ENOSPC;
	if (std::strcmp(err, "EPERM") == 0)
		return EPERM;
	return 0;
}

template <class F>
F next(const char *name)
{
	return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}

// The error to give for a call on the descriptor, or 0.
int fault_for_fd(const char *call, int fd)
{
	if (std::getenv("FILVET_FAULT") == nullptr)
		return 0;
	char link[64], path[4096];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t len = ::readlink(link, path, sizeof path - 1);
	if (len <= 0)
		return 0;
	path[len] = '\0';
	// The kernel shows a file made with O_TMPFILE as "dir/#inode
	// (deleted)".
	const char *last = std::strrchr(path, '/');
	if (last != nullptr && last[1] == '#' &&
	    std::strstr(last, " (deleted)") != nullptr)
		return fault_for(call, "(new)");
	return fault_for(call, path);
}

namespace {

// Cuts the file named by FILVET_TRUNCATE_FILE before the second read of it.
void truncate_on_read(int fd)
{
	static int reads_seen;
	const char *file = std::getenv("FILVET_TRUNCATE_FILE");
	const char *size = std::getenv("FILVET_TRUNCATE_SIZE");
	if (file == nullptr || size == nullptr || reads_seen > 1)
		return;
	char link[64], path[4096];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t len = ::readlink(link, path, sizeof path - 1);
	if (len <= 0)
		return;
	path[len] = '\0';
	const char *last = std::strrchr(path, '/');
	if (std::strcmp(last != nullptr ? last + 1 : path, file) != 0)
		return;
	if (++reads_seen == 2 && ::truncate(path, std::atol(size)) != 0)
		std::abort();	// the test would prove nothing
}

}

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
	static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
	truncate_on_read(fd);
	if (int e = fault_for_fd("read", fd)) {
		errno = e;
		return -1;
	}
	return real(fd, buf, n);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
	static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
	if (int e = fault_for_fd("write", fd)) {
		errno = e;
		return -1;
	}
	return real(fd, buf, n);
}

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
	static auto real = next<int (*)(int, const char *, int, ...)>("openat");
	mode_t mode = 0;
	if (flags & (O_CREAT | O_TMPFILE)) {
		va_list ap;
		va_start(ap, flags);
		mode = va_arg(ap, mode_t);
		va_end(ap);
	}
	if (int e = fault_for("openat", path)) {
		errno = e;
		return -1;
	}
	if ((flags & O_TMPFILE) == O_TMPFILE && std::getenv("FILVET_NO_TMPFILE")) {
		errno = EOPNOTSUPP;
		return -1;
	}
	return real(dirfd, path, flags, mode);
}

extern "C" int fsync(int fd)
{
	static auto real = next<int (*)(int)>("fsync");
	if (int e = fault_for_fd("fsync", fd)) {
		errno = e;
		return -1;
	}
	return real(fd);
}

extern "C" int fchown(int fd, uid_t uid, gid_t gid)
{
	static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
	if (int e = fault_for_fd("fchown", fd)) {
		errno = e;
		return -1;
	}
	return real(fd, uid, gid);
}

extern "C" int linkat(int olddirfd, const char *oldpath, int newdirfd,
    const char *newpath, int flags)
{
	static auto real = next<int (*)(int, const char *, int, const char *,
	    int)>("linkat");
	int r = real(olddirfd, oldpath, newdirfd, newpath, flags);
	const char *after = std::getenv("FILVET_SIGNAL_AFTER");
	const char *sig = std::getenv("FILVET_SIGNAL");
	if (r == 0 && after != nullptr && sig != nullptr &&
	    std::strcmp(after, "linkat") == 0)
		::raise(std::atoi(sig));
	return r;
}

namespace {

int readings;

// Counts the reading that a getdents64 call on fd starts, if it is one of
// the directory FILVET_COUNT_DIR names.
void count_reading(int fd)
{
	const char *dir = std::getenv("FILVET_COUNT_DIR");
	const char *to = std::getenv("FILVET_COUNT_TO");
	if (dir == nullptr || to == nullptr)
		return;
	if (::lseek(fd, 0, SEEK_CUR) != 0)
		return;	// the reading goes on
	struct stat want, got;
	if (::stat(dir, &want) != 0 || ::fstat(fd, &got) != 0 ||
	    want.st_dev != got.st_dev || want.st_ino != got.st_ino)
		return;
	char line[64];
	int len = std::snprintf(line, sizeof line, "readings %d\n", ++readings);
	int out = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, to,
	    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	if (out < 0 || ::syscall(SYS_write, out, line, len) != len)
		std::abort();	// the test would count nothing
	::syscall(SYS_close, out);
}

}

extern "C" ssize_t getdents64(int fd, void *buf, size_t n)
{
	static auto real = next<ssize_t (*)(int, void *, size_t)>("getdents64");
	count_reading(fd);
	return real(fd, buf, n);
}

extern "C" int inotify_init1(int flags)
{
	static auto real = next<int (*)(int)>("inotify_init1");
	if (std::getenv("FILVET_NO_INOTIFY") != nullptr) {
		errno = EMFILE;
		return -1;
	}
	return real(flags);
}

namespace {

int watches_set, watches_removed;

// The counts, written anew: the program ends with _exit, so nothing runs
// at its end.
void count_watches()
{
	const char *to = std::getenv("FILVET_COUNT_WATCHES_TO");
	if (to == nullptr)
		return;
	char line[96];
	int len = std::snprintf(line, sizeof line, "watches %d\nremoved %d\n",
	    watches_set, watches_removed);
	int out = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, to,
	    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	if (out < 0 || ::syscall(SYS_write, out, line, len) != len)
		std::abort();	// the test would count nothing
	::syscall(SYS_close, out);
}

}

extern "C" int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
	static auto real = next<int (*)(int, const char *, uint32_t)>(
	    "inotify_add_watch");
	watches_set++;
	count_watches();
	return real(fd, path, mask);
}

extern "C" int inotify_rm_watch(int fd, int wd)
{
	static auto real = next<int (*)(int, int)>("inotify_rm_watch");
	watches_removed++;
	count_watches();
	return real(fd, wd);
}

// Every call made through syscall() comes here; only the one asked for
// fails, the others go on with the arguments as they came (six machine
// words: the most any call takes).
extern "C" long syscall(long number, ...) noexcept
{
	static auto real = next<long (*)(long, ...)>("syscall");
	va_list ap;
	va_start(ap, number);
	long a[6];
	for (long &x : a)
		x = va_arg(ap, long);
	va_end(ap);
	if (number == SYS_io_uring_setup &&
	    std::getenv("FILVET_NO_URING") != nullptr) {
		errno = ENOSYS;
		return -1;
	}
	return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int inotify_init()
{
	return inotify_init1(0);
}
