// The watches, and what an event means for the listings.
//
// An entry made, removed or renamed in a listed directory is put into or
// taken out of its listing, so a directory that changes all the time
// costs work in proportion to its changes.  Applying an event is
// idempotent (made: the listing has the name; removed: it has not), and
// events come in the order of the changes, so a listing read while the
// directory changed is made exact by the events that came while it was
// read: a name that no event names was read as it is, and for a name that
// one does the last event decides.  What the events cannot tell drops the
// listings concerned: the directory itself moved or went, a watch was
// lost, the queue overflowed (after which every watch is checked against
// the directory its path now names).
//
// The descriptor is signal-driven: the kernel raises SIGIO as it queues
// an event, before the call that made the change returns, so a lookup
// needs no host call to know that nothing changed.  The handler goes in
// with SA_RESTART and stays, and every wait of the platform already comes
// back to its loop after a signal.  Where SIGIO is blocked the signal
// would not come: the descriptor is then read for every lookup.
#include "watches.h"

#include "cache.h"
#include "listing.h"
#include "plat_fstypes.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statfs.h>

namespace plat::names {

namespace {

constexpr std::size_t max_watches = 256;

// Not IN_ATTRIB: with it the host would flag every entry of a big
// directory and report on every open below it.  So a change of a listed
// directory's own permissions goes unseen.  IN_DONT_FOLLOW: a symbolic
// link on the way cannot be watched, since the directories its target
// is reached through are not.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

alignas(struct inotify_event) char events[8192];

struct watch {
	bool used;
	int wd;
	char path[host_path_size];
	std::size_t len;
	std::uint32_t hash;
	unsigned long used_at;
};

watch watches[max_watches];
unsigned long use_clock;
int notify_fd = -1;
bool notify_off;	// given up for the rest of the run
bool notify_async;	// SIGIO says when there is something to read
volatile std::sig_atomic_t notified;

std::string_view path_of(const watch &w)
{
	return {w.path, w.len};
}

void forget_watch(watch &w)
{
	w.used = false;
	for (const watch &o : watches)
		if (o.used && o.wd == w.wd)
			return;
	sys.inotify_rm_watch(notify_fd, w.wd);
}

// Drops the watches of directories at or below dir, whose paths may now
// lead elsewhere, and every listing there.
void forget_below(std::string_view dir)
{
	char keep[host_path_size];
	std::memcpy(keep, dir.data(), dir.size());
	dir = {keep, dir.size()};
	drop_below(kept(), dir);
	for (watch &w : watches)
		if (w.used && below(path_of(w), dir))
			forget_watch(w);
}

// The path of the entry name in the directory dir; 0 when it is too long.
std::size_t child_path(std::string_view dir, std::string_view name,
    char (&out)[host_path_size])
{
	std::size_t n = 0;
	if (dir != ".") {
		if (dir.size() >= host_path_size)
			return 0;
		std::memcpy(out, dir.data(), dir.size());
		n = dir.size();
		if (dir.back() != '/')
			out[n++] = '/';
	}
	if (n + name.size() >= host_path_size)
		return 0;
	std::memcpy(out + n, name.data(), name.size());
	return n + name.size();
}

// What an event on the directory of w means.
void take_event(const watch &w, std::uint32_t mask, std::string_view name)
{
	std::string_view dir = path_of(w);
	if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED |
	    IN_UNMOUNT)) != 0) {
		// The directory went: its path may now lead elsewhere.
		walk_may_change(dir, {});
		forget_below(dir);
		return;
	}
	walk_may_change(dir, name);
	listing *l = find(kept(), dir);
	if (l != nullptr && l->watched) {
		if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0)
			put(kept(), *l, name,
			    (mask & IN_ISDIR) != 0 ? DT_DIR : DT_UNKNOWN);
		else
			remove(kept(), *l, name);
	} else if (l != nullptr) {
		drop(kept(), *l);
	}
	// An entry made where none was leads nowhere that was found before;
	// one removed or renamed over may have led to what was.
	if ((mask & IN_CREATE) != 0)
		return;
	char sub[host_path_size];
	std::size_t n = child_path(dir, name, sub);
	if (n == 0)
		drop_below(kept(), dir);
	else
		forget_below({sub, n});
}

// Lost events: no listing can be trusted, and a watch whose path now
// names another directory (replaced while the events were lost) must go.
void overflowed()
{
	walk_changed();
	drop_all(kept());
	check_watches();
}

void note_notify(int)
{
	notified = 1;
}

bool signal_me(int fd)
{
	static bool handler;
	sigset_t now;
	if (sys.sigprocmask(SIG_BLOCK, nullptr, &now) != 0 ||
	    sigismember(&now, SIGIO))
		return false;
	if (!handler) {
		struct sigaction sa = {};
		sa.sa_handler = note_notify;
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = SA_RESTART;
		if (sys.sigaction(SIGIO, &sa, nullptr) != 0)
			return false;
		handler = true;
	}
	int fl = sys.fcntl(fd, F_GETFL, 0);
	return fl >= 0 && sys.fcntl(fd, F_SETOWN, sys.getpid()) == 0 &&
	    sys.fcntl(fd, F_SETFL, fl | O_ASYNC) == 0;
}

bool start_watching()
{
	if (watching())
		return true;
	if (notify_off)
		return false;
	int fd = sys.inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (fd < 0) {
		notify_off = true;
		return false;
	}
	int top = dup_high(fd);
	sys.close(fd);
	if (top < 0) {
		notify_off = true;
		return false;
	}
	notify_fd = top;
	notify_async = signal_me(top);
	notified = 1;
	return true;
}

// Whether the host hears of every change to the directory: not where
// other machines may make them.
bool local(const char *path)
{
	struct statfs fs;
	return sys.statfs(path, &fs) == 0 &&
	    !fs_remote(static_cast<unsigned long>(fs.f_type));
}

watch *find_watch(std::string_view path)
{
	std::uint32_t h = hash_bytes(path);
	for (watch &w : watches)
		if (w.used && w.hash == h && path_of(w) == path)
			return &w;
	return nullptr;
}

// A free entry of the table; the one used longest ago gives way.
watch &free_watch()
{
	for (watch &w : watches)
		if (!w.used)
			return w;
	watch *old = &watches[0];
	for (watch &w : watches)
		if (w.used_at < old->used_at)
			old = &w;
	// What it kept current can no longer be trusted.
	char keep[host_path_size];
	std::memcpy(keep, old->path, old->len);
	std::string_view gone(keep, old->len);
	walk_may_change(gone, {});
	drop_below(kept(), gone);
	forget_watch(*old);
	return *old;
}

// Watches the directory at path; where must_be_local says so, only if the host
// hears of every change to it.
int add_watch(std::string_view path, bool must_be_local)
{
	char name[host_path_size];
	std::memcpy(name, path.data(), path.size());
	name[path.size()] = '\0';
	if (must_be_local && !local(name))
		return -1;
	return sys.inotify_add_watch(notify_fd, name, watch_mask);
}

bool watch_one(std::string_view path)
{
	if (watch *w = find_watch(path)) {
		w->used_at = ++use_clock;
		return true;
	}
	if (path.size() >= host_path_size)
		return false;
	watch &f = free_watch();
	int wd = add_watch(path, true);
	if (wd < 0)
		return false;
	f = watch{};
	f.used = true;
	f.wd = wd;
	std::memcpy(f.path, path.data(), path.size());
	f.len = path.size();
	f.hash = hash_bytes(path);
	f.used_at = ++use_clock;
	return true;
}

}

bool watching()
{
	return notify_fd >= 0;
}

void stop_watching()
{
	if (notify_fd >= 0)
		sys.close(notify_fd);
	notify_fd = -1;
	for (watch &w : watches)
		w.used = false;
	for (listing &l : kept().lists)
		l.watched = false;
	walk_changed();
}

bool watch_path(std::string_view dir)
{
	if (!start_watching())
		return false;
	if (dir == "." || dir == "/")
		return watch_one(dir);
	if (!watch_one(dir[0] == '/' ? "/" : "."))
		return false;
	for (std::size_t i = 1; i <= dir.size(); i++)
		if ((i == dir.size() || dir[i] == '/') && dir[i - 1] != '/' &&
		    !watch_one(dir.substr(0, i)))
			return false;
	return true;
}

bool watch_holds(std::string_view dir)
{
	watch *w = find_watch(dir);
	if (w == nullptr || !watching())
		return false;
	// The host gives the watch that a directory already has.  The same
	// watch is the same directory, on the file system it was found on
	// when it was first watched: no need to look at that again.
	int wd = add_watch(dir, false);
	if (wd == w->wd)
		return true;
	forget_below(dir);
	bool other = false;
	for (const watch &o : watches)
		other = other || (o.used && o.wd == wd);
	if (wd >= 0 && !other)
		sys.inotify_rm_watch(notify_fd, wd);
	return false;
}

void check_watches()
{
	for (watch &w : watches)
		if (w.used && watching()) {
			char keep[host_path_size];
			std::memcpy(keep, w.path, w.len);
			watch_holds({keep, w.len});
		}
}

void take_events()
{
	if (!watching() || (notify_async && !notified))
		return;
	// Cleared before the reading: an event that comes while it reads
	// is read on the next call.
	notified = 0;
	for (;;) {
		ssize_t n = sys.notify_read(notify_fd, events, sizeof events);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			return;
		if (n <= 0) {
			// What changed can no longer be told.
			drop_all(kept());
			stop_watching();
			return;
		}
		for (std::size_t off = 0; off + sizeof(struct inotify_event) <=
		    static_cast<std::size_t>(n);) {
			struct inotify_event ev;
			std::memcpy(&ev, events + off, sizeof ev);
			const char *name = events + off + sizeof ev;
			off += sizeof ev + ev.len;
			if ((ev.mask & IN_Q_OVERFLOW) != 0) {
				overflowed();
				continue;
			}
			std::string_view nm(name, strnlen(name, ev.len));
			for (watch &w : watches)
				if (w.used && w.wd == ev.wd)
					take_event(w, ev.mask, nm);
			if ((ev.mask & IN_IGNORED) != 0)
				for (watch &w : watches)
					if (w.used && w.wd == ev.wd)
						w.used = false;
		}
	}
}

bool watches_give_up()
{
	bool held = watching();
	if (held)
		take_events();	// what changed until now still counts
	stop_watching();
	notify_off = true;
	return held;
}

void watches_allow(bool on)
{
	stop_watching();
	notify_off = !on;
}

}
