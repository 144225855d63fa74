/*
 * Keeps one baseline at a time in force in a state directory and replaces it by renames alone, so
 * that a run cut short leaves the old one whole. open_state comes first: it takes the lock, clears
 * leftovers and reads the current number into state. A new baseline then goes through begin_gen,
 * create_gen_file and close_gen_file for its files, and commit_gen, or discard_gen to give it up.
 * The name and flag of the directory being written are globals, shared with the signal handler,
 * which removes it on a signal.
 */
#include "state.h"

#include "status.h"

#include "fnstuff.h"

#include "plat_replace.h"

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audit {

namespace {

// The new baseline's directory while it is written, for the signal
// handler: a name in the state directory, and its descriptor.
char new_name[64];
// While this is 1, new_name and state_fd name a directory that the handler may remove.
volatile sig_atomic_t new_made;
int state_fd = -1;

// Every file put in a baseline must be listed here: the directory is removed only when empty, so
// an unlisted file would keep it in place.
constexpr const char *gen_files[] = {rules_file, records_file, list_file, crcs_file};

// Removes a baseline directory made by an audit: the files an audit
// writes, then the directory.  Safe in a signal handler.
void remove_gen(int dir_fd, const char *name)
{
	int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd >= 0) {
		for (const char *f : gen_files)
			::unlinkat(fd, f, 0);
		::close(fd);
	}
	::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// Removes the unfinished work, then ends the program by the same signal. The raised signal is
// blocked while the handler runs, so it is delivered with its default action on return, and the
// parent sees the true cause of death.
void drop_on_signal(int sig)
{
	if (new_made)
		remove_gen(state_fd, new_name);
	plat::replace_drop_all();
	::signal(sig, SIG_DFL);
	::raise(sig);
}

void catch_signals()
{
	struct sigaction sa = {};
	sa.sa_handler = drop_on_signal;
	// With every signal blocked in the handler, a second one cannot cut into the removal.
	sigfillset(&sa.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
		 SIGUSR1, SIGUSR2}) {
		struct sigaction old;
		// A signal ignored by the parent stays ignored.
		if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
			continue;
		::sigaction(sig, &sa, nullptr);
	}
}

void verror(const state &s, const char *fmt, va_list ap)
{
	std::fprintf(stderr, "filvet-audit: %s: ", s.given);
	std::vfprintf(stderr, fmt, ap);
	std::fputc('\n', stderr);
}

// N of a name base.N, or 0.
unsigned long gen_number(const char *name)
{
	// The first digit must be 1 to 9, which shuts out signs, blanks and leading zeros: base.12
	// gives 12, base.012 and base.0 give 0.
	if (std::strncmp(name, "base.", 5) != 0 || name[5] < '1' || name[5] > '9')
		return 0;
	char *end;
	// An overflow shows only in errno, so it is cleared first; base.12x fails on the character
	// left at end.
	errno = 0;
	unsigned long n = std::strtoul(name + 5, &end, 10);
	return *end == '\0' && errno == 0 ? n : 0;
}

// What a run killed by SIGKILL may have left: every run takes the lock
// first, so no other run is writing them.
void remove_leftovers(int dir_fd)
{
	// closedir closes the descriptor it was given, so it gets a copy and the state's own stays
	// open.
	int fd = ::dup(dir_fd);
	DIR *d = fd < 0 ? nullptr : ::fdopendir(fd);
	if (d == nullptr) {
		if (fd >= 0)
			::close(fd);
		return;
	}
	while (struct dirent *de = ::readdir(d)) {
		if (std::strncmp(de->d_name, ".new.", 5) == 0)
			remove_gen(dir_fd, de->d_name);
		else if (std::strncmp(de->d_name, ".current.", 9) == 0)
			::unlinkat(dir_fd, de->d_name, 0);
	}
	::closedir(d);
}

bool sync_dir(int fd)
{
	// EINVAL means that this directory cannot be flushed at all, which is not counted as a
	// failure.
	return ::fsync(fd) == 0 || errno == EINVAL;
}

}

void state_error(const state &s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	verror(s, fmt, ap);
	va_end(ap);
}

int open_state(const char *given, bool init, state &s)
{
	s.given = given;
	// A directory that was already there is accepted, but made stays false, so forget_state will
	// not remove it.
	if (init && ::mkdir(given, 0700) == 0)
		s.made = true;
	else if (init && errno != EEXIST) {
		state_error(s, "cannot make the state directory: %s", std::strerror(errno));
		return status_failed;
	}
	s.fd = ::open(given, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	char *real = s.fd < 0 ? nullptr : ::realpath(given, nullptr);
	if (real == nullptr) {
		state_error(s, "%s", std::strerror(errno));
		return status_failed;
	}
	assign(s.path, real, std::strlen(real));
	std::free(real);
	state_fd = s.fd;

	int lock = ::openat(s.fd, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (lock < 0) {
		state_error(s, "cannot open the lock: %s", std::strerror(errno));
		return status_failed;
	}
	// Does not wait: a second run fails at once with EWOULDBLOCK.
	if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
		if (errno == EWOULDBLOCK)
			state_error(s, "another audit of this state is running");
		else
			state_error(s, "cannot lock the state: %s", std::strerror(errno));
		return status_failed;
	}
	// The lock is held until the program ends.
	remove_leftovers(s.fd);

	char target[64];
	// readlinkat adds no terminator, so one byte is kept back for it.
	ssize_t n = ::readlinkat(s.fd, "current", target, sizeof target - 1);
	if (n < 0 && errno != ENOENT) {
		state_error(s, "cannot read current: %s", std::strerror(errno));
		return status_failed;
	}
	if (n >= 0) {
		target[n] = '\0';
		s.gen = gen_number(target);
		if (s.gen == 0) {
			state_error(s, "damaged: current is not a baseline");
			return status_failed;
		}
	}
	if (init && n >= 0) {
		state_error(s, "already holds a baseline");
		return status_failed;
	}
	if (!init && n < 0) {
		struct stat st;
		// A base.1 without current is reported as damage; without it the state is taken as having
		// no baseline yet.
		if (::fstatat(s.fd, "base.1", &st, AT_SYMLINK_NOFOLLOW) == 0)
			state_error(s, "damaged: no current baseline");
		else
			state_error(s, "no baseline here (filvet-audit init makes one)");
		return status_failed;
	}
	return 0;
}

void gen_path(const state &s, const char *file, buf &out, bool fresh)
{
	assign(out, s.path.p, s.path.n);
	char part[96];
	// new_name is filled by begin_gen, which must come before a fresh path is asked for.
	if (fresh)
		std::snprintf(part, sizeof part, "/%s/%s", new_name, file);
	else
		std::snprintf(part, sizeof part, "/base.%lu/%s", s.gen, file);
	append(out, part, std::strlen(part));
}

bool crcs_path(const state &s, bool fresh, char *name)
{
	buf path;
	gen_path(s, crcs_file, path, fresh);
	// The canonical form keeps a directory part of dir_keep characters.
	std::size_t dir = path.n - std::strlen(crcs_file);
	// dir counts the closing slash: for /srv/st/base.3/CRCS.DAT, path.n is 23 and dir 15, printed
	// as 14 in the message. The strict comparison with name_size leaves room for the terminator.
	bool fits = dir <= filvet::dir_keep && path.n < filvet::name_size;
	if (fits)
		std::memcpy(name, path.p, path.n + 1);
	else
		state_error(s, "the path of the state is too long for filvet's "
		    "names: %zu characters of %zu", dir - 1, filvet::dir_keep - 1);
	release(path);
	return fits;
}

std::FILE *open_gen_file(const state &s, const char *file)
{
	char rel[96];
	std::snprintf(rel, sizeof rel, "base.%lu/%s", s.gen, file);
	int fd = ::openat(s.fd, rel, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	std::FILE *f = fd < 0 ? nullptr : ::fdopen(fd, "r");
	if (f == nullptr) {
		// Reported before the close, which could change errno.
		state_error(s, "cannot read %s: %s", rel, std::strerror(errno));
		if (fd >= 0)
			::close(fd);
	}
	return f;
}

int begin_gen(state &s)
{
	std::snprintf(new_name, sizeof new_name, ".new.%ld", static_cast<long>(::getpid()));
	// The handler goes in before the directory exists, and new_made is set only once it does, so a
	// failed mkdirat leaves nothing marked for removal.
	catch_signals();
	if (::mkdirat(s.fd, new_name, 0700) != 0) {
		state_error(s, "cannot write the new baseline: %s", std::strerror(errno));
		return status_failed;
	}
	new_made = 1;
	return 0;
}

std::FILE *create_gen_file(state &s, const char *file)
{
	char rel[96];
	std::snprintf(rel, sizeof rel, "%s/%s", new_name, file);
	int fd = ::openat(s.fd, rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	std::FILE *f = fd < 0 ? nullptr : ::fdopen(fd, "w");
	if (f == nullptr) {
		state_error(s, "cannot write the new baseline: %s", std::strerror(errno));
		if (fd >= 0)
			::close(fd);
	}
	return f;
}

bool close_gen_file(state &s, std::FILE *f, const char *file)
{
	int err = 0;
	// ferror also catches a write that failed earlier, when errno may no longer tell why; EIO then
	// stands in. The first error is the one reported, and f is closed in every case.
	if (std::fflush(f) != 0 || std::ferror(f))
		err = errno != 0 ? errno : EIO;
	else if (::fsync(::fileno(f)) != 0)
		err = errno;
	if (std::fclose(f) != 0 && err == 0)
		err = errno;
	if (err != 0)
		state_error(s, "cannot write the new baseline's %s: %s", file,
		    std::strerror(err));
	return err == 0;
}

int commit_gen(state &s)
{
	// With gen 3, base.4 is made and put in force, base.2 is removed and base.3 stays as the
	// earlier one. After init gen is 0, so the first is base.1.
	unsigned long next = s.gen + 1;
	char base[64], link[64];
	std::snprintf(base, sizeof base, "base.%lu", next);
	std::snprintf(link, sizeof link, ".current.%ld", static_cast<long>(::getpid()));
	int fd = ::openat(s.fd, new_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// The entries of the new directory are flushed before it gets its final name.
	bool ok = fd >= 0 && sync_dir(fd);
	if (fd >= 0)
		::close(fd);
	// A base.N+1 can only be an older run's, put out of force since.
	if (ok)
		remove_gen(s.fd, base);
	ok = ok && ::renameat(s.fd, new_name, s.fd, base) == 0;
	if (ok) {
		// From here discard_gen and the handler must find the directory under its new name.
		std::memcpy(new_name, base, std::strlen(base) + 1);
		// symlinkat cannot replace an existing name, so the link is made aside and renamed over
		// current in one step.
		ok = sync_dir(s.fd) && ::symlinkat(base, s.fd, link) == 0;
		if (ok && ::renameat(s.fd, link, s.fd, "current") != 0) {
			ok = false;
			::unlinkat(s.fd, link, 0);
		}
	}
	if (!ok) {
		state_error(s, "cannot put the new baseline in force: %s",
		    std::strerror(errno));
		discard_gen(s);
		return status_failed;
	}
	// In force: nothing is to be removed on a signal from here on.
	new_made = 0;
	sync_dir(s.fd);
	// From gen 1 there is no earlier baseline to drop.
	if (s.gen > 1) {
		char old[64];
		std::snprintf(old, sizeof old, "base.%lu", s.gen - 1);
		remove_gen(s.fd, old);
		sync_dir(s.fd);
	}
	// Moved on last, as the removal above still counts from the old number.
	s.gen = next;
	return 0;
}

void forget_state(state &s)
{
	// A state with a baseline in force is left alone.
	if (s.fd < 0 || s.gen != 0)
		return;
	::unlinkat(s.fd, "lock", 0);
	// rmdir fails on a directory that is not empty, so other files in it are kept.
	if (s.made)
		::rmdir(s.path.p);
}

void discard_gen(state &s)
{
	// Once commit_gen has cleared the flag, nothing is removed here.
	if (new_made) {
		remove_gen(s.fd, new_name);
		new_made = 0;
	}
	sync_dir(s.fd);
}

}
