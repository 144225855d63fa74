// The table of host calls.
#include "plat_hostcall.h"

#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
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
};

}

host_calls sys = host_defaults;

void reset_host_calls()
{
	sys = host_defaults;
}

}
