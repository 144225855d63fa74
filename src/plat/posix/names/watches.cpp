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
// The watches are held in a table of a fixed size (watch_table.h): a
// directory and every one on the way to it stay watched while the table
// has room, so a real tree of some thousands of directories is watched
// once each.  Beyond that the one used longest ago gives way, with
// everything below it, and what they kept current is dropped.  Past a
// thousand, the table takes at most a quarter of the watches the host
// allows the user, who has other programs that watch.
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
#include "mounts.h"
#include "plat_fstypes.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"
#include "watch_table.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statfs.h>

namespace plat::names {

namespace {

// Not IN_ATTRIB: with it the host would flag every entry of a big
// directory and report on every open below it.  So a change of a listed
// directory's own permissions goes unseen.  IN_DONT_FOLLOW: a symbolic
// link on the way cannot be watched, since the directories its target
// is reached through are not.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// After these the host removes the watch itself.
constexpr std::uint32_t watch_gone = IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT;

alignas(struct inotify_event) char events[8192];

int notify_fd = -1;
bool notify_off;	// given up for the rest of the run
bool notify_async;	// SIGIO says when there is something to read
volatile std::sig_atomic_t notified;
std::uint32_t event_mark;	// the entries an event was taken in by
std::size_t bound_for_tests;	// 0: none

// The table takes this many watches before it asks how many the host
// allows the user: a small job never asks.
constexpr std::size_t watches_unasked = 1024;

// A quarter of the watches the host allows the user, within the table
// and no fewer than it takes unasked; read once in a process.
std::size_t user_share()
{
	static std::size_t share;
	if (share != 0)
		return share;
	share = table_size;
	int fd = sys.openat(AT_FDCWD, "/proc/sys/fs/inotify/max_user_watches",
	    O_RDONLY | O_CLOEXEC, 0);
	if (fd < 0)
		return share;
	char text[32];
	ssize_t n;
	do
		n = sys.read(fd, text, sizeof text);
	while (n < 0 && errno == EINTR);
	sys.close(fd);
	std::size_t limit = 0;
	ssize_t i = 0;
	for (; i < n && i < 12 && text[i] >= '0' && text[i] <= '9'; i++)
		limit = limit * 10 + static_cast<std::size_t>(text[i] - '0');
	if (i > 0)
		share = std::clamp(limit / 4, watches_unasked, table_size);
	return share;
}

// How many watches the table may hold with one more.
std::size_t watch_bound()
{
	if (bound_for_tests != 0)
		return std::min(bound_for_tests, table_size);
	return wt_count() < watches_unasked ? table_size : user_share();
}

// Forgets the entries at and below top, and every host's watch that no
// entry has any more; gone: a watch that the host has removed itself.
void forget_tree(node top, int gone = -1)
{
	for (;;) {
		node n = wt_leaf(top);
		int wd = wt_wd(n);
		wt_remove(n);
		if (wd != gone && !wt_wd_used(wd))
			sys.inotify_rm_watch(notify_fd, wd);
		if (n == top)
			return;
	}
}

// Drops the watches of directories at or below dir, whose paths may now
// lead elsewhere, and every listing there.  Whatever is watched below dir
// is in the subtree of dir's entry.
void forget_below(std::string_view dir, int gone = -1)
{
	char keep[host_path_size];
	std::memcpy(keep, dir.data(), dir.size());
	dir = {keep, dir.size()};
	drop_below(kept(), dir);
	node n = wt_find_path(dir);
	if (n != no_node)
		forget_tree(n, gone);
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

// What an event on the directory of the entry w means.
void take_event(node w, std::uint32_t mask, std::string_view name)
{
	char path[host_path_size];
	std::string_view dir(path, wt_path(w, path));
	if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED |
	    IN_UNMOUNT)) != 0) {
		// The directory went: its path may now lead elsewhere.
		walk_may_change(dir, {});
		forget_below(dir, (mask & watch_gone) != 0 ? wt_wd(w) : -1);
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
	if (n == 0) {
		drop_below(kept(), dir);
		return;
	}
	drop_below(kept(), {sub, n});
	node below = wt_find(w, name);
	if (below != no_node)
		forget_tree(below);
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
	// The mount table first: where it can be had, every mount or
	// unmount after any watch was set shows in it, so that a watch that
	// a mount moved off its path is always found (dircache.cpp).
	mounts_watched();
	int fd = wt_ready() ? sys.inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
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

// The watch used longest ago gives way, with everything below it: what
// they kept current can no longer be trusted.  False when it is on the
// way to parent, where the path is deeper than the table may hold.
bool make_room(node parent)
{
	node old = wt_oldest();
	for (node p = parent; p != no_node; p = wt_parent(p))
		if (p == old)
			return false;
	char path[host_path_size];
	std::string_view gone(path, wt_path(old, path));
	walk_may_change(gone, {});
	drop_below(kept(), gone);
	forget_tree(old);
	return true;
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

// The entry name below parent, at path, watched from now if it was not.
node watch_one(node parent, std::string_view name, std::string_view path)
{
	node n = wt_find(parent, name);
	if (n != no_node) {
		wt_touch(n);
		return n;
	}
	while (wt_count() >= watch_bound())
		if (!make_room(parent))
			return no_node;
	int wd = add_watch(path, true);
	if (wd < 0)
		return no_node;
	n = wt_add(parent, name, wd);
	if (n == no_node && !wt_wd_used(wd))
		sys.inotify_rm_watch(notify_fd, wd);
	return n;
}

// Whether the watch of the entry n is on the directory that its path dir
// names now.
bool holds(node n, std::string_view dir)
{
	// The host gives the watch that a directory already has.  The same
	// watch is the same directory, on the file system it was found on
	// when it was first watched: no need to look at that again.
	int wd = add_watch(dir, false);
	if (wd == wt_wd(n))
		return true;
	forget_below(dir);
	if (wd >= 0 && !wt_wd_used(wd))
		sys.inotify_rm_watch(notify_fd, wd);
	return false;
}

// The paths that the table keeps: those the walk makes, with no empty
// component and no slash at the end.
bool plain(std::string_view dir)
{
	return !dir.empty() && dir.size() < host_path_size &&
	    dir.find("//") == std::string_view::npos &&
	    (dir == "/" || dir.back() != '/');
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
	wt_clear();
	for (listing &l : kept().lists)
		l.watched = false;
	walk_changed();
}

// From the top down: every entry's parent is in the table before it.
bool watch_path(std::string_view dir)
{
	if (!start_watching() || !plain(dir))
		return false;
	bool absolute = dir[0] == '/';
	std::string_view root = absolute ? "/" : ".";
	node n = watch_one(no_node, root, root);
	if (dir == root)
		return n != no_node;
	for (std::size_t i = absolute ? 1 : 0; n != no_node && i < dir.size();) {
		std::size_t end = std::min(dir.find('/', i), dir.size());
		n = watch_one(n, dir.substr(i, end - i), dir.substr(0, end));
		i = end + 1;
	}
	return n != no_node;
}

bool watch_holds(std::string_view dir)
{
	node n = wt_find_path(dir);
	return n != no_node && watching() && holds(n, dir);
}

void check_watches()
{
	for (node n = 0; n < wt_end() && watching(); n++)
		if (wt_used(n)) {
			char path[host_path_size];
			holds(n, {path, wt_path(n, path)});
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
			// Each directory watched under this descriptor, once:
			// taking the event in may forget some of them.
			if (++event_mark == 0)
				event_mark = 1;
			for (node w; (w = wt_next_with_wd(ev.wd, event_mark)) !=
			    no_node;)
				take_event(w, ev.mask, nm);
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

void watches_bound(std::size_t n)
{
	bound_for_tests = n;
}

}
