// Replacing files through a new file and a rename.
//
// An unnamed file is given a name only when it is complete: linked under
// a temporary name through /proc/self/fd (or by descriptor, AT_EMPTY_PATH,
// where /proc is missing and the process may), and renamed over the old
// name at once, so a temporary name exists only between two calls (only
// SIGKILL there can leave one behind).  The
// fallback for file systems without unnamed files makes the temporary
// name first; SIGTERM and SIGHUP then remove it before they end the
// process, and so do the program's own exits that flush nothing.
#include "plat_replace.h"

#include "plat_dircache.h"
#include "plat_hostcall.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace plat {

struct replacement {
	bool used;
	bool named;			// the temporary has a name while written
	volatile bool temp_exists;	// read by the signal handler
	int fd;
	char dir[host_path_size];
	char name[host_name_size];
	char temp_path[host_path_size];	// dir/temp
};

namespace {

constexpr int max_replacements = 15;
replacement pool[max_replacements];
unsigned temp_count;
bool handlers_set;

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
	    static_cast<unsigned long>(::getpid()));
	*p++ = '-';
	put_decimal(p, temp_count++);
	return join(r.temp_path, r.dir, leaf);
}

void drop_on_signal(int sig)
{
	replace_drop_all();
	::signal(sig, SIG_DFL);
	::raise(sig);
}

// Termination signals remove the temporary names first.  A signal that
// the parent set to be ignored stays ignored.
void set_handlers()
{
	if (handlers_set)
		return;
	handlers_set = true;
	for (int sig : {SIGTERM, SIGHUP}) {
		struct sigaction sa = {};
		if (sys.sigaction(sig, nullptr, &sa) == 0 &&
		    sa.sa_handler == SIG_IGN)
			continue;
		sa = {};
		sa.sa_handler = drop_on_signal;
		sigemptyset(&sa.sa_mask);
		sys.sigaction(sig, &sa, nullptr);
	}
}

void finish(replacement &r)
{
	r.temp_exists = false;
	r.used = false;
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

}

int replace_begin(const char *dir, const char *name, mode_t mode,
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
		errno = r == nullptr ? EMFILE : ENAMETOOLONG;
		return -1;
	}
	std::strcpy(r->dir, dir);
	std::strcpy(r->name, name);
	r->temp_exists = false;
	r->named = false;
	r->fd = sys.openat(AT_FDCWD, dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
	if (r->fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR ||
	    errno == EINVAL)) {
		// No unnamed files here: a named temporary, removed on every
		// path that does not put it in place.
		set_handlers();
		r->named = true;
		for (int tries = 0; tries < 100; tries++) {
			if (!next_temp(*r)) {
				errno = ENAMETOOLONG;
				return -1;
			}
			r->fd = sys.openat(AT_FDCWD, r->temp_path,
			    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
			if (r->fd >= 0 || errno != EEXIST)
				break;
		}
		if (r->fd >= 0)
			r->temp_exists = true;
	}
	if (r->fd < 0)
		return -1;
	r->used = true;
	*out = r;
	return r->fd;
}

int replace_fd(const replacement *r)
{
	return r->fd;
}

int replace_commit(replacement *r)
{
	int err = 0;
	char final_path[host_path_size];
	if (!join(final_path, r->dir, r->name))
		err = ENAMETOOLONG;
	// A named temporary must be closed whole before it takes the name.
	// An unnamed one is closed after its name is changed, to keep the
	// time it has a temporary name to two calls; its close is a local
	// file system's, which reports no late write errors.
	if (r->named && sys.close(r->fd) != 0 && errno != EINTR && err == 0)
		err = errno;
	if (err == 0 && !r->named && link_temp(*r) != 0)
		err = errno;
	if (err == 0 && sys.renameat(AT_FDCWD, r->temp_path, AT_FDCWD,
	    final_path) != 0)
		err = errno;
	if (err != 0 && r->temp_exists)
		sys.unlinkat(AT_FDCWD, r->temp_path, 0);
	if (!r->named && sys.close(r->fd) != 0 && errno != EINTR && err == 0)
		err = errno;
	dir_changed(r->dir);
	finish(*r);
	errno = err;
	return err == 0 ? 0 : -1;
}

void replace_discard(replacement *r)
{
	sys.close(r->fd);
	if (r->temp_exists) {
		sys.unlinkat(AT_FDCWD, r->temp_path, 0);
		dir_changed(r->dir);
	}
	finish(*r);
}

void replace_drop_all()
{
	for (replacement &r : pool)
		if (r.temp_exists)
			::unlink(r.temp_path);
}

}
