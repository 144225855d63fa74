// The table of host calls.
#include "plat_hostcall.h"

#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace plat {

namespace {

int host_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	return ::openat(dirfd, path, flags, mode);
}

int host_getrlimit(int resource, struct rlimit *lim)
{
	return ::getrlimit(static_cast<__rlimit_resource_t>(resource), lim);
}

int host_fcntl(int fd, int cmd, int arg)
{
	return ::fcntl(fd, cmd, arg);
}

ssize_t host_getdents(int fd, void *buf, size_t n)
{
	return ::getdents64(fd, buf, n);
}

constexpr host_calls host_defaults = {
	host_openat,
	::read,
	::write,
	::close,
	::fstat,
	::fstatat,
	host_getdents,
	::ftruncate,
	host_fcntl,
	::sigaction,
	::sigprocmask,
	::ppoll,
	::clock_gettime,
	::linkat,
	::renameat,
	::unlinkat,
	::isatty,
	::mmap,
	::munmap,
	::inotify_init1,
	::inotify_add_watch,
	::inotify_rm_watch,
	::read,
	host_getrlimit,
	::statfs,
	::getpid,
	::pread,
	::posix_fadvise,
	::fsync,
	::fchown,
	::fchmod,
	::flistxattr,
	::fgetxattr,
	::fsetxattr,
	::fremovexattr,
	::memfd_create,
	::pwrite,
	::fallocate,
};

}

host_calls sys = host_defaults;

void reset_host_calls()
{
	sys = host_defaults;
}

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

void proc_fd_path(int fd, char *out)
{
	std::strcpy(out, "/proc/self/fd/");
	put_decimal(out + std::strlen(out), static_cast<unsigned>(fd));
}

bool host_reads_plain()
{
	// The slots of the program's own opens, looks and reads; pread is
	// the helpers' alone.
	return sys.openat == host_defaults.openat &&
	    sys.read == host_defaults.read && sys.fstat == host_defaults.fstat &&
	    sys.fstatat == host_defaults.fstatat &&
	    sys.close == host_defaults.close;
}

int dup_high(int fd)
{
	struct rlimit lim;
	if (sys.getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur <= 3)
		return -1;
	int top = static_cast<int>(lim.rlim_cur < 1024 ? lim.rlim_cur : 1024) - 1;
	// The lowest free one from each place down, a few places down at most.
	for (int at = top; at > 2 && at > top - 8; at--) {
		int high = sys.fcntl(fd, F_DUPFD_CLOEXEC, at);
		if (high >= 0)
			return high;
	}
	return -1;
}

}
