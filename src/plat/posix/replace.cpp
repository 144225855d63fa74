// Replacing files through a new file and a rename, or rewriting them in
// place from contents kept in memory.
//
// An unnamed file is given a name only when it is complete and on the
// device: linked under a temporary name through /proc/self/fd (or by
// descriptor, AT_EMPTY_PATH, where /proc is missing and the process may),
// and renamed over the old name at once, with every signal held across the
// two calls, so that no signal can end the process while the temporary
// name exists (SIGKILL alone cannot be held).  The fallback for file
// systems without unnamed files makes the temporary name first; every
// signal whose default action ends the process then removes it before it
// ends the process, and so do the program's own exits that flush nothing.
#include "plat_replace.h"

#include "plat_dircache.h"
#include "plat_hostcall.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace plat {

enum replace_kind {
	kind_unnamed,	// O_TMPFILE, linked and renamed at the commit
	kind_named,	// a temporary name, renamed at the commit
	kind_in_place,	// kept in memory, written over the old file
};

struct replacement {
	bool used;
	replace_kind kind;
	volatile bool temp_exists;	// read by the signal handler
	int fd;				// what the stream writes
	int old_fd;			// the old file, open for writing; -1: none
	char dir[host_path_size];
	char name[host_name_size];
	char temp_path[host_path_size];	// dir/temp
};

namespace {

constexpr int max_replacements = 15;
replacement pool[max_replacements];
unsigned temp_count;
bool handlers_set;

// The host's limits of one file's extended attributes: the list of their
// names, and one value.
constexpr std::size_t xattr_list_max = 65536;
constexpr std::size_t xattr_size_max = 65536;
char old_names[xattr_list_max], new_names[xattr_list_max];
char old_value[xattr_size_max], new_value[xattr_size_max];

// dir/leaf into out.  False when it does not fit.
bool join(char (&out)[host_path_size], const char *dir, const char *leaf)
{
	std::size_t d = std::strlen(dir), n = std::strlen(leaf);
	bool sep = d > 0 && dir[d - 1] != '/';
	if (d + sep + n >= host_path_size)
		return false;
	std::memcpy(out, dir, d);
	if (sep)
		out[d++] = '/';
	std::memcpy(out + d, leaf, n + 1);
	return true;
}

// The next temporary name in dir: hidden, and named after the process so
// that an old one left by a crash tells whose it was.
bool next_temp(replacement &r)
{
	char leaf[64] = ".filvet-";
	char *p = put_decimal(leaf + std::strlen(leaf),
	    static_cast<unsigned long>(sys.getpid()));
	*p++ = '-';
	put_decimal(p, temp_count++);
	return join(r.temp_path, r.dir, leaf);
}

// The handler resets itself as it is entered, so the signal raised again
// is taken by its default action as soon as the handler returns.
void drop_on_signal(int sig)
{
	replace_drop_all();
	::raise(sig);
}

// Signals whose default action ends the process.  SIGKILL and SIGSTOP
// cannot be caught; the real-time signals follow.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP,
    SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,
    SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
    SIGSYS};

void catch_if_default(int sig)
{
	struct sigaction sa = {};
	// One the parent set to be ignored stays ignored, and one the
	// program handles (SIGINT, the breaks) is the program's.
	if (sys.sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != SIG_DFL ||
	    (sa.sa_flags & SA_SIGINFO))
		return;
	sa = {};
	sa.sa_handler = drop_on_signal;
	sa.sa_flags = SA_RESETHAND;
	sigemptyset(&sa.sa_mask);
	sys.sigaction(sig, &sa, nullptr);
}

// For as long as a temporary name exists, every signal that would end
// the process removes it first.
void set_handlers()
{
	if (handlers_set)
		return;
	handlers_set = true;
	for (int sig : ending_signals)
		catch_if_default(sig);
	for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		catch_if_default(sig);
}

// Holds every signal that can be held, for the calls that must not be
// parted by the end of the process.
void hold_signals(sigset_t &old)
{
	sigset_t all;
	sigfillset(&all);
	sys.sigprocmask(SIG_BLOCK, &all, &old);
}

void let_signals_in(const sigset_t &old)
{
	sys.sigprocmask(SIG_SETMASK, &old, nullptr);
}

void close_fd(int &fd, int &err)
{
	if (fd >= 0 && sys.close(fd) != 0 && errno != EINTR && err == 0)
		err = errno;
	fd = -1;
}

void finish(replacement &r)
{
	int ignored = 0;
	close_fd(r.fd, ignored);
	close_fd(r.old_fd, ignored);
	r.temp_exists = false;
	r.used = false;
}

// Removes a temporary name that was not put in place.
void drop_temp(replacement &r)
{
	if (!r.temp_exists)
		return;
	sys.unlinkat(AT_FDCWD, r.temp_path, 0);
	r.temp_exists = false;
	dir_changed(r.dir);
}

// Makes the new file in the directory: unnamed where the file system can,
// else under a temporary name.  0, or -1 with errno set.
int make_new(replacement &r, mode_t mode)
{
	r.kind = kind_unnamed;
	r.fd = sys.openat(AT_FDCWD, r.dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
	if (r.fd >= 0)
		return 0;
	if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
		return -1;
	// No unnamed files here: a named temporary, removed on every path
	// that does not put it in place.
	set_handlers();
	r.kind = kind_named;
	for (int tries = 0; tries < 100; tries++) {
		if (!next_temp(r)) {
			errno = ENAMETOOLONG;
			return -1;
		}
		// The name exists from the open on: the handlers must know.
		sigset_t old;
		hold_signals(old);
		r.fd = sys.openat(AT_FDCWD, r.temp_path,
		    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		int err = errno;
		r.temp_exists = r.fd >= 0;
		let_signals_in(old);
		if (r.fd >= 0)
			return 0;
		if (err != EEXIST) {
			errno = err;
			return -1;
		}
	}
	return -1;
}

// Whether name is one of the n bytes of NUL-ended names in list.
bool listed(const char *list, std::size_t n, const char *name)
{
	for (std::size_t at = 0; at < n; at += std::strlen(list + at) + 1)
		if (std::strcmp(list + at, name) == 0)
			return true;
	return false;
}

// The extended attributes of a file, into names; false when it cannot be
// read.  A file system without them has none.
bool list_xattrs(int fd, char *names, std::size_t &n)
{
	ssize_t got = sys.flistxattr(fd, names, xattr_list_max);
	if (got < 0 && errno != ENOTSUP)
		return false;
	n = got < 0 ? 0 : static_cast<std::size_t>(got);
	return true;
}

// Gives the new file exactly the old one's extended attributes (ACLs and
// security labels among them): those the new one got of its own, from
// the directory's default ACL say, go first.  A value it already has is
// not set again, so that a label the policy gave it equal to the old one
// needs no right to relabel.
bool copy_xattrs(int from, int to)
{
	std::size_t n, m;
	if (!list_xattrs(from, old_names, n) || !list_xattrs(to, new_names, m))
		return false;
	for (std::size_t at = 0; at < m; at += std::strlen(new_names + at) + 1)
		if (!listed(old_names, n, new_names + at) &&
		    sys.fremovexattr(to, new_names + at) != 0)
			return false;
	for (std::size_t at = 0; at < n; at += std::strlen(old_names + at) + 1) {
		const char *name = old_names + at;
		ssize_t v = sys.fgetxattr(from, name, old_value, sizeof old_value);
		if (v < 0)
			return false;
		ssize_t w = sys.fgetxattr(to, name, new_value, sizeof new_value);
		if (w == v && std::memcmp(old_value, new_value,
		    static_cast<std::size_t>(v)) == 0)
			continue;
		if (sys.fsetxattr(to, name, old_value, static_cast<std::size_t>(v),
		    0) != 0)
			return false;
	}
	return true;
}

// Makes the new file the old one to everyone else: its owner and group
// (before the bits, as a change of owner clears the set-id bits), its
// permission bits and its extended attributes.  False when any of that
// cannot be given, or did not come out the same.
bool adopt(int fd, const old_file &old)
{
	struct stat st;
	const struct stat &was = old.st;
	if (sys.fstat(fd, &st) != 0)
		return false;
	if ((st.st_uid != was.st_uid || st.st_gid != was.st_gid) &&
	    sys.fchown(fd, was.st_uid, was.st_gid) != 0)
		return false;
	if (sys.fchmod(fd, was.st_mode & 07777) != 0 || !copy_xattrs(old.fd, fd))
		return false;
	return sys.fstat(fd, &st) == 0 && st.st_uid == was.st_uid &&
	    st.st_gid == was.st_gid && (st.st_mode & 07777) == (was.st_mode & 07777);
}

// Where the new contents wait when the old file is rewritten in place:
// memory, with a descriptor to write and read back.  0, or -1 with errno.
int make_staging(replacement &r)
{
	r.kind = kind_in_place;
	r.fd = sys.memfd_create("filvet", MFD_CLOEXEC);
	if (r.fd < 0 && (errno == ENOSYS || errno == EINVAL))
		r.fd = sys.openat(AT_FDCWD, "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC,
		    0600);
	return r.fd < 0 ? -1 : 0;
}

// Flushes the directory, so that the new name is on the device too.  A
// directory that cannot be opened or does not take the flush cannot be
// helped.
int sync_dir(const char *dir)
{
	int fd = sys.openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0)
		return 0;
	int err = 0;
	if (sys.fsync(fd) != 0 && errno != EINVAL && errno != EROFS &&
	    errno != ENOTSUP)
		err = errno;
	sys.close(fd);
	return err;
}

// Gives the unnamed file a temporary name.
int link_temp(replacement &r)
{
	char proc[32];
	proc_fd_path(r.fd, proc);
	for (int tries = 0; tries < 100; tries++) {
		if (!next_temp(r)) {
			errno = ENAMETOOLONG;
			return -1;
		}
		int rc = sys.linkat(AT_FDCWD, proc, AT_FDCWD, r.temp_path,
		    AT_SYMLINK_FOLLOW);
		if (rc != 0 && errno == ENOENT)
			rc = sys.linkat(r.fd, "", AT_FDCWD, r.temp_path,
			    AT_EMPTY_PATH);
		if (rc == 0) {
			r.temp_exists = true;
			return 0;
		}
		if (errno != EEXIST)
			return -1;
	}
	return -1;
}

// The new file takes the old one's name: flushed first, then linked (an
// unnamed one) and renamed with signals held, then the directory flushed.
int put_in_place(replacement &r)
{
	int err = 0;
	char final_path[host_path_size];
	if (!join(final_path, r.dir, r.name))
		err = ENAMETOOLONG;
	if (err == 0 && sys.fsync(r.fd) != 0)
		err = errno;
	// A named temporary must be closed whole before it takes the name.
	// An unnamed one is closed after its name is changed: its close is
	// a local file system's, which reports nothing the flush did not.
	if (r.kind == kind_named)
		close_fd(r.fd, err);
	if (err == 0) {
		sigset_t old;
		hold_signals(old);
		if (r.kind == kind_unnamed && link_temp(r) != 0)
			err = errno;
		if (err == 0 && sys.renameat(AT_FDCWD, r.temp_path, AT_FDCWD,
		    final_path) != 0)
			err = errno;
		if (err == 0)
			r.temp_exists = false;
		// A name linked but not renamed goes before a signal can
		// come in: only the named fallback has handlers for it.
		if (r.kind == kind_unnamed)
			drop_temp(r);
		let_signals_in(old);
	}
	drop_temp(r);
	close_fd(r.fd, err);
	if (err == 0)
		err = sync_dir(r.dir);
	dir_changed(r.dir);
	return err;
}

// Writes all n bytes at the offset.
int put_all(int fd, const char *p, std::size_t n, off_t at)
{
	while (n > 0) {
		ssize_t put = sys.pwrite(fd, p, n, at);
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0)
			return put < 0 ? errno : EIO;
		p += put;
		n -= static_cast<std::size_t>(put);
		at += put;
	}
	return 0;
}

// Rewrites the old file with the kept contents, all signals held: its
// blocks reserved first where the file system can (so that a full disk
// fails before anything is written), then the contents from the start,
// the rest cut off, and the file flushed.
int write_back(replacement &r)
{
	struct stat st;
	if (sys.fstat(r.fd, &st) != 0)
		return errno;
	off_t size = st.st_size;
	sigset_t old;
	hold_signals(old);
	int err = 0;
	if (size > 0 && sys.fallocate(r.old_fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
	    errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
		err = errno;
	// The attributes' buffer is free by now: the copy goes through it.
	char *copy = old_value;
	for (off_t at = 0; err == 0 && at < size;) {
		ssize_t got = sys.pread(r.fd, copy, sizeof old_value, at);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			err = got < 0 ? errno : EIO;
			break;
		}
		err = put_all(r.old_fd, copy, static_cast<std::size_t>(got), at);
		at += got;
	}
	if (err == 0 && sys.ftruncate(r.old_fd, size) != 0)
		err = errno;
	if (err == 0 && sys.fsync(r.old_fd) != 0)
		err = errno;
	close_fd(r.old_fd, err);
	let_signals_in(old);
	return err;
}

}

int replace_begin(const char *dir, const char *name, const old_file *old,
    replacement **out)
{
	replacement *r = nullptr;
	for (replacement &p : pool)
		if (!p.used) {
			r = &p;
			break;
		}
	if (r == nullptr || std::strlen(dir) >= host_path_size ||
	    std::strlen(name) >= host_name_size) {
		if (old != nullptr)
			sys.close(old->fd);
		errno = r == nullptr ? EMFILE : ENAMETOOLONG;
		return -1;
	}
	std::strcpy(r->dir, dir);
	std::strcpy(r->name, name);
	r->temp_exists = false;
	r->fd = -1;
	r->old_fd = old != nullptr ? old->fd : -1;
	r->used = true;
	int rc;
	if (old == nullptr) {
		rc = make_new(*r, 0666);
	} else {
		// Only the owner may read the new file until it is the old
		// one to everyone else.
		rc = old->in_place ? -1 : make_new(*r, 0600);
		int err = errno;
		if (rc == 0 && !adopt(r->fd, *old)) {
			close_fd(r->fd, err);
			drop_temp(*r);
			rc = -1;
			err = EPERM;
		}
		if (rc == 0) {
			// Not needed once the new file is made.
			close_fd(r->old_fd, err);
		} else if (old->link) {
			// Rewriting in place would write through the link.
			errno = err == EROFS ? EROFS : EACCES;
		} else if (old->in_place || err == EACCES || err == EPERM ||
		    err == EROFS) {
			rc = make_staging(*r);
		} else {
			errno = err;
		}
	}
	if (rc != 0) {
		int err = errno;
		finish(*r);
		errno = err;
		return -1;
	}
	*out = r;
	return r->fd;
}

int replace_fd(const replacement *r)
{
	return r->fd;
}

int replace_commit(replacement *r)
{
	int err = r->kind == kind_in_place ? write_back(*r) : put_in_place(*r);
	finish(*r);
	errno = err;
	return err == 0 ? 0 : -1;
}

void replace_discard(replacement *r)
{
	int ignored = 0;
	close_fd(r->fd, ignored);
	drop_temp(*r);
	finish(*r);
}

void replace_drop_all()
{
	for (replacement &r : pool)
		if (r.temp_exists)
			::unlink(r.temp_path);
}

}
