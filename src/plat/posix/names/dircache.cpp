// The program's kept listings, and when they may answer.
//
// Without listings, a list of many names in one big directory would read
// the whole directory once for every name.  A reading whose listing
// cannot be kept still answers the name it was made for, so the answer
// never depends on what could be kept.
//
// Currency.  A listing answers only as a lookup made at that moment
// would.  With watches (watches.h), a listed directory and every
// directory on the path to it are watched before it is read; what the
// host reports is applied to the listings at the start of every open,
// and once more after each reading, which makes a listing read while the
// directory changed exact.  The watches cannot see a file system mounted
// or unmounted on the way: the mount table (mounts.h) is looked at at the
// start of every open that something kept may answer, and after a change
// every listing is checked against the directory its path now names, and
// every watch too.  Without the mount table, a watched listing is checked
// by its directory's device and inode at each lookup.
//
// Without watches (or on the way through a symbolic link, whose target's
// path is not watched), the directory's status is taken for every lookup
// and compared with the one it was read with; a listing read before the
// directory's time stamps can show a later change is not trusted again:
// its times must lie far enough before the reading (settled, in
// plat_fstypes.h, the rule that the helpers' checksums keep too).
//
// A listing the list scanner has read (shelf.h) is taken in the place of
// a reading of the program's own by the same rule: it answers when it is
// settled and the directory's status, taken now, is the one it was read
// with; watched, the watch is set first, so that what changed before the
// watch shows in that status and what changes after it in the events.
#include "plat_dircache.h"

#include "cache.h"
#include "listing.h"
#include "mounts.h"
#include "plat_engine.h"
#include "plat_fstypes.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"
#include "shelf.h"
#include "watches.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace plat {

namespace names {

namespace {

store prog;
unsigned stamp;
bool mounts_seen;	// the mount table was looked at in this open

// Watches are set only once they pay.  A process that ends holding an
// inotify watch waits for the kernel's grace period (about 10 ms here, up
// to 25), more than a job of a few hundred names takes; until then each
// listing is checked by its status, one fstatat a lookup (about a
// microsecond).  The program starts watching when that has cost more
// than the wait would, or when a directory shows that it changes (see
// dir_cached: watched, a change costs work in proportion to the change,
// not a new listing).
constexpr unsigned long checks_before_watching = 8192;
// A list this long names about as many directories on the way as that:
// such a job is watched from its first name.
constexpr off_t list_bytes_for_watching = 64 << 10;
bool watch_wanted;	// new readings are watched
bool watch_at_once;	// tests: from the first reading
bool switched;		// the listings read before were taken in
unsigned long status_checks;
unsigned unsettled_rereads;	// listings read again, not yet settled then

// The directory that the walk of the last name reached: what the walk
// found holds until an event may change it.
char pinned[host_path_size];
std::size_t pinned_len;

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_dir(const listing &l, const struct stat &st)
{
	return l.dev == st.st_dev && l.ino == st.st_ino;
}

bool same_status(const listing &l, const struct stat &st)
{
	return same_dir(l, st) && same_time(l.mtime, st.st_mtim) &&
	    same_time(l.ctime, st.st_ctim);
}

// Whether the file system of the directory at path has fine times.
bool fine_times(const char *path)
{
	struct statfs fs;
	return sys.statfs(path, &fs) == 0 &&
	    fs_times_fine(static_cast<unsigned long>(fs.f_type));
}

// Whether the listing may answer now.
bool current(listing &l)
{
	struct stat st;
	if (l.watched && watching())
		return mounts_watched() ||
		    (sys.fstatat(AT_FDCWD, l.path, &st, 0) == 0 && same_dir(l, st));
	if (++status_checks >= checks_before_watching)
		watch_wanted = true;
	return l.settled && sys.fstatat(AT_FDCWD, l.path, &st, 0) == 0 &&
	    same_status(l, st);
}

// Whether a listing checked by status may be kept as the watches begin.
// It is kept current by them from now on when it is still as it was
// read: its directory and the way to it are watched, the watch is on the
// directory its path names, and its status, taken after that, is the one
// it was read with.  Its times show any change since the reading (it is
// settled), and the watches report every one after them.  Where the
// directory cannot be watched it stays checked by status, as one read
// now would be.
bool keep_watched(listing &l)
{
	char path[host_path_size];
	std::memcpy(path, l.path, l.path_len + 1);
	std::string_view dir(path, l.path_len);
	struct stat st;
	if (!l.settled)
		return false;
	if (!watch_path(dir))
		return l.used;
	if (!watch_holds(dir) || !l.used ||
	    sys.fstatat(AT_FDCWD, path, &st, 0) != 0 || !same_status(l, st))
		return false;
	l.watched = true;
	return true;
}

// The scanner's listing of dir, taken in when it answers as a reading of
// the program's own made now would: it is settled, the watch (watched:
// set before this, as before a reading) is on the directory its path
// names, and the directory's status, taken after that, is the one it was
// read with (keep_watched's argument).  Null when there is none such: the
// program reads the directory itself.  Without helpers (one CPU, or a
// test's sequential run) every reading is the program's own.  mounts: the
// mount table is watched, and the host need not be asked which watch the
// path has (as after a reading: dir_lookup says why).
listing *adopted(const char *dir, bool watched, bool mounts)
{
	if (engine_threads() == 0)
		return nullptr;
	listing *l = unshelve(prog, dir);
	if (l == nullptr)
		return nullptr;
	l->settled = settled(l->ctime, l->mtime, l->read_at,
	    fine_times(l->path));
	struct stat st;
	if (l->settled && watched && !mounts && !watch_holds(dir))
		return nullptr;		// and the listing went with the watch
	if (!l->settled || sys.fstatat(AT_FDCWD, dir, &st, 0) != 0 ||
	    !same_status(*l, st)) {
		drop(prog, *l);
		return nullptr;
	}
	l->watched = watched;
	return l;
}

// Once watches are wanted, at the start of the next open (a walk in the
// middle keeps what it found), the listings checked by status are taken
// in by them, or go where they cannot be, to be read again, watched, when
// next used.
void watch_from_now()
{
	if (!watch_wanted || switched)
		return;
	switched = true;
	for (listing &l : prog.lists)
		if (l.used && !l.filling && !l.watched && !keep_watched(l))
			drop(prog, l);
}

// After a mount or an unmount: a listing whose path now names another
// directory goes.
void check_listings()
{
	struct stat st;
	for (listing &l : prog.lists)
		if (l.used && !l.filling &&
		    (sys.fstatat(AT_FDCWD, l.path, &st, 0) != 0 ||
		    !same_dir(l, st)))
			drop(prog, l);
}

// After a mount or an unmount: what was found through a directory that
// its path no longer names goes.
void mounts_moved()
{
	walk_changed();
	check_watches();
	check_listings();
}

// The mount table, looked at once in an open, before the first thing kept
// answers: a listing, or a walk that found an entry by another spelling.
void see_mounts()
{
	if (!mounts_seen) {
		mounts_seen = true;
		if (mounts_changed())
			mounts_moved();
		mounts_seen_in_open();
	}
}

// What came while the watched listing of dir was read, or before it was
// taken in, makes it exact: the listing as of now, or null when what came
// dropped it.  mounts: the mount table was watched before.
listing *as_of_now(const char *dir, bool mounts)
{
	take_events();
	if (mounts && mounts_changed())
		mounts_moved();
	listing *l = find(prog, dir);
	return l != nullptr && l->watched && current(*l) ? l : nullptr;
}

}

store &kept()
{
	return prog;
}

void walk_changed()
{
	stamp++;
}

void walk_may_change(std::string_view dir, std::string_view name)
{
	std::string_view p(pinned, pinned_len);
	if (p.empty() || !below(p, dir))
		return;
	if (name.empty()) {
		stamp++;
		return;
	}
	// Only the entry on the way, and any that matches it without
	// regard to case.
	if (p.size() == dir.size() && dir != ".")
		return;
	std::size_t from = dir == "." ? 0 :
	    dir.size() + (dir.back() == '/' ? 0 : 1);
	if (from >= p.size())
		return;
	std::string_view next = p.substr(from);
	next = next.substr(0, next.find('/'));
	if (same_nocase(next, name))
		stamp++;
}

}

using namespace names;

void dir_refresh()
{
	mounts_seen = false;
	watch_from_now();
	take_events();
}

void dir_mounts()
{
	see_mounts();
}

int dir_cached(const char *dir, std::string_view comp, bool short_names,
    bool reading, dir_entry &found)
{
	if (prog.top == 0)
		return 2;
	see_mounts();
	listing *l = find(prog, dir);
	if (l == nullptr)
		return 2;
	if (!current(*l)) {
		// A directory that changed since it was read pays for a
		// watch, and so does one read again a second time while it
		// had only just changed at its reading: it changes all the
		// time.  One read again once for that (the CRC file written
		// just before the run, beside the names) does not.
		if (!l->watched && (l->settled || ++unsettled_rereads >= 2))
			watch_wanted = true;
		drop(prog, *l);
		return 2;
	}
	tiers t;
	lookup(prog, *l, {comp, short_names}, t);
	return decide(t, reading, found);
}

int dir_lookup(const char *dir, std::string_view comp, bool short_names,
    bool reading, dir_entry &found, int &host_err)
{
	query q{comp, short_names};
	tiers t;

	host_err = 0;
	// The mount table first, so that a change after this shows.
	bool mounts = mounts_watched();
	// Watched before it is read: a change made while it is read shows.
	bool watched = watch_wanted && watch_path(dir);
	listing *l = adopted(dir, watched, mounts);
	if (l != nullptr && watched)
		l = as_of_now(dir, mounts);	// as after a reading
	if (l != nullptr) {
		lookup(prog, *l, q, t);
		return decide(t, reading, found);
	}
	l = read(prog, dir, q, t, host_err);
	if (l == nullptr)
		return decide(t, reading, found);
	// The watch must be on the directory that was read: its path named
	// the same directory before the reading and after it.  Where the
	// mount table is watched (it is from before the first watch), only a
	// change that a watch on the way or the table reports can move a
	// watched path onto another directory: an entry on the way renamed,
	// removed or mounted over.  Both are looked at below, and what they
	// report drops the listing.  Without the table, the host is asked
	// which watch the path has now.
	if (watched && !mounts && !watch_holds(dir))
		return decide(t, reading, found);	// and the listing went with it
	l->watched = watched;
	if (!watched) {
		// Its times show any change after the reading.
		l->settled = settled(l->ctime, l->mtime, l->read_at,
		    fine_times(l->path));
		return decide(t, reading, found);
	}
	l = as_of_now(dir, mounts);
	if (l != nullptr)
		lookup(prog, *l, q, t);
	return decide(t, reading, found);
}

bool dir_watch_path(const char *dir, bool mounts)
{
	std::size_t n = std::strlen(dir);
	pinned_len = 0;
	if (!watch_wanted || n >= host_path_size ||
	    (mounts && !mounts_watched()) ||
	    !watch_path({dir, n}))
		return false;
	std::memcpy(pinned, dir, n);
	pinned_len = n;
	return true;
}

unsigned dir_stamp()
{
	return stamp;
}

void dir_changed(const char *dir)
{
	struct stat st;

	stamp++;
	for (listing &l : prog.lists)
		if (l.used && path_of(l) == dir)
			drop(prog, l);
	// The same directory kept under another spelling of its path.
	if (sys.fstatat(AT_FDCWD, dir, &st, 0) == 0)
		for (listing &l : prog.lists)
			if (l.used && same_dir(l, st))
				drop(prog, l);
}

bool dir_give_up_fd()
{
	bool watches = watches_give_up();
	bool table = mounts_give_up();
	return watches || table;
}

void dircache_limit(std::size_t n)
{
	prog.ent_limit = n;
}

void dircache_watch(bool on)
{
	watches_allow(on);
}

void dircache_watch_limit(std::size_t n)
{
	watches_bound(n);
}

void dir_list_ahead(int fd)
{
	struct stat st;
	if (sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
	    st.st_size >= list_bytes_for_watching)
		watch_wanted = true;
}

bool dir_watches_wanted()
{
	return watch_wanted;
}

void dircache_watch_at_once(bool on)
{
	watch_at_once = on;
	watch_wanted = watch_wanted || on;
}

bool dircache_watching()
{
	return watching();
}

void dircache_clear()
{
	clear(prog);
	shelf_clear();
	pinned_len = 0;
	watches_allow(true);
	mounts_reset();
	watch_wanted = watch_at_once;
	switched = false;
	status_checks = 0;
	unsettled_rereads = 0;
}

}
