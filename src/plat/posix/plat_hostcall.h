// The host calls of the platform layer, in one table.
//
// The calls the platform makes to the host for the program's work go
// through host_calls, so that a test can put its own function in a slot
// and make a chosen call fail with a chosen errno.  The table is filled by
// slot name (hostcall.cpp), so that two slots of one signature cannot be
// swapped unseen.  These calls are made outside it, each for its reason:
// - in a signal handler, or as the process ends by a signal, where no
//   test's function may run: raise and unlink (replace.cpp's
//   drop_on_signal and replace_drop_all; brk.cpp's end_by_break);
// - the end of the process: _exit (dos_sys.cpp's exit_now), and the last
//   words of the C++ runtime, write and abort (cxx_support.cpp);
// - the helper threads' own life, which no pass's result depends on: the
//   thread's creation and its signal mask (start.cpp), the locks and
//   condition variables (plat_sync.h), a helper's table of descriptors
//   of its own (unshare, workers.cpp), and the wait of engine_settle, a
//   function for tests (nanosleep);
// - what is no host call at all: strerror's texts (handle.cpp) and the
//   making of signal sets (sigemptyset and the like).
// Only platform code includes this header.
#pragma once
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include "plat_handle.h"	// fail_dos

#include <cstdint>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>

struct io_uring_params;
struct open_how;
struct statx;

namespace plat {

struct host_calls {
	int (*openat)(int dirfd, const char *path, int flags, mode_t mode);
	// An open that may be told how to resolve the path (not to follow
	// the links of /proc that name descriptors).
	int (*openat2)(int dirfd, const char *path, ::open_how *how,
	    size_t size);
	ssize_t (*read)(int fd, void *buf, size_t n);
	ssize_t (*write)(int fd, const void *buf, size_t n);
	int (*close)(int fd);
	int (*fstat)(int fd, struct stat *st);
	int (*fstatat)(int dirfd, const char *path, struct stat *st, int flags);
	ssize_t (*getdents)(int fd, void *buf, size_t n);
	int (*ftruncate)(int fd, off_t len);
	int (*fcntl)(int fd, int cmd, int arg);
	int (*sigaction)(int sig, const struct sigaction *act,
	    struct sigaction *old);
	int (*sigprocmask)(int how, const sigset_t *set, sigset_t *old);
	int (*ppoll)(struct pollfd *fds, nfds_t n, const struct timespec *timeout,
	    const sigset_t *mask);
	int (*clock_gettime)(clockid_t clock, struct timespec *now);
	int (*clock_getres)(clockid_t clock, struct timespec *res);
	// The CPUs the process may run on: the one switch of the helpers.
	int (*getaffinity)(size_t size, cpu_set_t *set);
	int (*linkat)(int olddirfd, const char *oldpath, int newdirfd,
	    const char *newpath, int flags);
	int (*renameat)(int olddirfd, const char *oldpath, int newdirfd,
	    const char *newpath);
	int (*unlinkat)(int dirfd, const char *path, int flags);
	int (*isatty)(int fd);
	// The arena of the directory listings, and the watches that tell
	// when a listed directory changes.
	void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd,
	    off_t off);
	int (*munmap)(void *addr, size_t len);
	int (*inotify_init1)(int flags);
	int (*inotify_add_watch)(int fd, const char *path, uint32_t mask);
	int (*inotify_rm_watch)(int fd, int wd);
	ssize_t (*notify_read)(int fd, void *buf, size_t n);
	int (*getrlimit)(int resource, struct rlimit *lim);
	int (*statfs)(const char *path, struct statfs *fs);
	pid_t (*getpid)();
	ssize_t (*pread)(int fd, void *buf, size_t n, off_t at);
	int (*fadvise)(int fd, off_t at, off_t len, int advice);
	// A read that takes only what the page cache holds, and fails with
	// EAGAIN (or another error) rather than wait for the device.
	ssize_t (*pread_cached)(int fd, void *buf, size_t n, off_t at);
	// Closes the descriptors from first to last (none between them may be
	// another's).
	int (*close_range)(unsigned first, unsigned last);
	// Replacing the CRC file: the new file made the same as the old to
	// everyone else, flushed to the device, or the old one rewritten in
	// place from contents kept in memory.
	int (*fsync)(int fd);
	int (*fchown)(int fd, uid_t uid, gid_t gid);
	int (*fchmod)(int fd, mode_t mode);
	ssize_t (*flistxattr)(int fd, char *list, size_t n);
	ssize_t (*fgetxattr)(int fd, const char *name, void *value, size_t n);
	int (*fsetxattr)(int fd, const char *name, const void *value, size_t n,
	    int flags);
	int (*fremovexattr)(int fd, const char *name);
	int (*memfd_create)(const char *name, unsigned flags);
	ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t at);
	int (*fallocate)(int fd, int mode, off_t at, off_t len);
	// The engine: which file system a file is on, and the host's own
	// call for a descriptor's status (the C library's goes through an
	// empty path, which the host must copy in and look up).
	int (*fstatfs)(int fd, struct statfs *fs);
	int (*fstat_fd)(int fd, struct stat *st);
	// The status of a file with what stat does not give: the id of the
	// mount it was reached through.
	int (*statx)(int dirfd, const char *path, int flags, unsigned mask,
	    struct statx *stx);
	// The mount table's poll, left armed in a ring that the process
	// shares with the host (io_uring).
	int (*uring_setup)(unsigned entries, struct io_uring_params *p);
	int (*uring_enter)(int fd, unsigned submit, unsigned wait,
	    unsigned flags);
};

extern host_calls sys;

// Puts the host's own functions back in every slot.
void reset_host_calls();

#if defined(__SANITIZE_THREAD__)
#define FILVET_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FILVET_TSAN_BUILD 1
#endif
#endif

// Says that the calling thread's descriptors are a table of its own
// (unshare).  ThreadSanitizer takes a descriptor's number for one object
// in every thread, and would see races between unrelated files of two
// tables that share a number; in its build the thread's calls on
// descriptors then go to the host directly, where it does not look.
// Elsewhere nothing changes.
void own_descriptor_table();

// Appends the decimal digits of v and a NUL; returns where the NUL is.
char *put_decimal(char *p, unsigned long v);

// The path by which /proc names descriptor fd of this process's table:
// out holds 32 bytes.
void proc_fd_path(int fd, char *out);

// The same for descriptor fd of the calling thread's own table, which may
// not be the program's: out holds 40 bytes.
void thread_fd_path(int fd, char *out);

// Whether the program's files are opened, looked at and read through the
// host's own calls: no test has put a function of its own in those slots.
// A test that has watches the program's reads and must see every one of
// them, so the engine then takes no checksum from a helper's reads.  Only
// the slots are looked at, never the libraries loaded into the process: a
// tool that wraps the C library's calls to watch or fail the program's
// reads runs it on one CPU, where no helper starts and every read is the
// program's own.
bool host_reads_plain();

// A copy of fd, close on exec, as high in the descriptor range as it goes
// (the top is 1023 at most), for a descriptor of the platform's own: the
// program's files keep the lowest free ones, as MS-DOS handles do.  -1
// when there is no room up there; fd stays open either way.
int dup_high(int fd);

}

namespace plat {

// Records a failed host call: sets dos::errnum from the host's errno value
// and returns -1.
int fail(int host_errno);

}
