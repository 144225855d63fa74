// The kept listings behind the lookups of names, and the watches that keep
// them current.
//
// Without listings, a list of many names in one big directory would read
// the whole directory once for every name.  Each listing is one stretch of
// the arena: its names with their types, then an index of the entries with
// their links in two hash chains (by the upper-case form, by the 8.3
// form), then the chain heads.  Dropping a listing moves the later ones
// down.  A listing being read may take three quarters of the arena before
// the arena grows rather than let others go, so that the small directories
// along a path stay in beside a big one.  Every read also matches the name
// it was made for as it goes, so the answer never depends on what could be
// kept.
//
// Currency.  With inotify, each listed directory and every directory on
// the path to it is watched before it is read; an event drops the listing
// of the directory it names and every listing below the entry it names.
// Events are taken in at the start of every open, and once more after
// each reading, so that a directory that changed while it was read is read
// again; the descriptor is read only after SIGIO said that it holds some.  Without
// watches, the directory's status is taken for every lookup and compared
// with the one it was read with; a listing read in the clock tick of the
// directory's last change cannot tell a later change in that tick by the
// times and is not trusted again (on a file system with whole-second times
// the last change must be two seconds old).
#include "plat_dircache.h"

#include "dos_errno.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>

namespace plat {

namespace {

constexpr std::size_t arena_first = std::size_t{1} << 20;
constexpr std::size_t max_slots = 64;
constexpr std::size_t max_watches = 256;
constexpr std::uint32_t no_ent = 0xFFFFFFFF;
// How often a directory that changes while it is read is read again
// before its last reading answers all the same.
constexpr int max_rereads = 3;

constexpr int dir_flags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;
constexpr std::size_t ent_reclen = offsetof(struct dirent64, d_reclen);
constexpr std::size_t ent_type = offsetof(struct dirent64, d_type);
constexpr std::size_t ent_name = offsetof(struct dirent64, d_name);

// Not IN_ATTRIB: with it the host would flag every entry of a big
// directory and report on every open below it.  So a change of a listed
// directory's own permissions goes unseen.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

alignas(struct dirent64) char dents[32768];
alignas(struct inotify_event) char events[8192];

// --- The arena.

unsigned char *arena;
std::size_t arena_cap, arena_top;

// Each name is kept as a length byte, its type (d_type) and the bytes of
// the name.
constexpr std::size_t ent_head = 2;
constexpr std::size_t listing_align = 8;

// An entry and its links in the two hash chains, side by side: a lookup
// in a big directory finds them in one cache line.
struct ent {
	std::uint32_t off;		// of the name in its listing
	std::uint32_t hash;		// of its upper-case form
	std::uint32_t next_up;		// chain by the upper-case form
	std::uint32_t next_short;	// chain by the 8.3 form
};
static_assert(listing_align % alignof(ent) == 0);

struct slot {
	bool used;
	bool filling;			// being read
	bool watched;			// it and its path are watched
	char path[host_path_size];	// the directory, as the walk spells it
	std::size_t path_len;
	std::uint32_t path_hash;
	dev_t dev;
	ino_t ino;
	struct timespec mtime, ctime;
	bool settled;			// its times show any later change
	std::size_t base, len;		// its stretch of the arena
	std::size_t nents;
	std::size_t ents_at;		// from base
	std::size_t nheads;		// for each of the two chains
	unsigned head_bits;		// nheads is 1 << head_bits
	unsigned long used_at;
};

slot slots[max_slots];
// The path hashes of the listings that can answer, packed apart from the
// slots so that a lookup looks at a few cache lines instead of one for
// each slot; 0 for a slot that cannot.
std::uint64_t keys[max_slots];
unsigned long use_clock;
std::size_t ent_limit;		// for tests; 0: none
slot *last_found;

// Maps a bigger arena and moves the listings over.  False when the
// ceiling or the host does not allow one of at least min bytes.
bool grow(std::size_t min)
{
	std::size_t cap = arena_cap == 0 ? arena_first : arena_cap * 2;
	while (cap < min)
		cap *= 2;
	if (cap > arena_ceiling)
		cap = arena_ceiling;
	if (cap < min || cap <= arena_cap)
		return false;
	void *p = sys.mmap(nullptr, cap, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return false;
	if (arena != nullptr) {
		std::memcpy(p, arena, arena_top);
		sys.munmap(arena, arena_cap);
	}
	arena = static_cast<unsigned char *>(p);
	arena_cap = cap;
	return true;
}

void unmap_arena()
{
	if (arena != nullptr)
		sys.munmap(arena, arena_cap);
	arena = nullptr;
	arena_cap = arena_top = 0;
}

// Drops a listing and moves the later ones down over it.
void drop(slot &s)
{
	if (!s.used)
		return;
	std::size_t end = s.base + s.len;
	if (arena != nullptr)
		std::memmove(arena + s.base, arena + end, arena_top - end);
	for (slot &t : slots)
		if (t.used && &t != &s && t.base >= end)
			t.base -= s.len;
	arena_top -= s.len;
	s.used = false;
	keys[&s - slots] = 0;
	if (last_found == &s)
		last_found = nullptr;
}

// Drops the listing used longest ago, other than keep.  False when there
// is none.
bool drop_oldest(const slot *keep)
{
	slot *old = nullptr;
	for (slot &t : slots)
		if (t.used && &t != keep &&
		    (old == nullptr || t.used_at < old->used_at))
			old = &t;
	if (old == nullptr)
		return false;
	drop(*old);
	return true;
}

// Makes room for n more bytes at the top of the arena, where the listing
// being read (f, or none) lies.  False when there is none to be had.
bool room(const slot *f, std::size_t n)
{
	while (arena_top + n > arena_cap) {
		std::size_t own = f != nullptr ? arena_top - f->base : 0;
		if (own + n <= arena_cap / 4 * 3 && drop_oldest(f))
			continue;
		if (grow(arena_top + n))
			continue;
		if (!drop_oldest(f))
			return false;
	}
	return true;
}

// --- Listings.

// The chain of a hash.  The low bits of an FNV hash of names that differ
// only in their last digits hardly differ: its high bits, mixed, do.
std::size_t chain(std::uint32_t h, unsigned bits)
{
	return static_cast<std::uint32_t>(h * 2654435769u) >> (32 - bits);
}

const ent *ents_of(const slot &s)
{
	return reinterpret_cast<const ent *>(arena + s.base + s.ents_at);
}

const std::uint32_t *heads_of(const slot &s)
{
	return reinterpret_cast<const std::uint32_t *>(
	    arena + s.base + s.ents_at + s.nents * sizeof(ent));
}

std::string_view name_of(const unsigned char *e)
{
	return {reinterpret_cast<const char *>(e + ent_head), e[0]};
}

bool same_path(const slot &s, std::string_view path)
{
	return s.path_len == path.size() &&
	    std::memcmp(s.path, path.data(), path.size()) == 0;
}

// Lookups come in runs in one directory: the slot found last is tried
// first, by its path alone.
slot *find_path(std::string_view path)
{
	slot *s = last_found;
	if (s != nullptr && s->used && !s->filling && same_path(*s, path))
		return s;
	std::uint64_t key = std::uint64_t{1} << 32 | hash_bytes(path);
	for (std::size_t i = 0; i < max_slots; i++)
		if (keys[i] == key && same_path(slots[i], path)) {
			last_found = &slots[i];
			return &slots[i];
		}
	return nullptr;
}

// Whether path is at or below the directory dir, both as the walk spells
// them ("." the current directory, "/" the root).
bool below(std::string_view path, std::string_view dir)
{
	if (dir == ".")
		return path.empty() || path[0] != '/';
	if (path.size() < dir.size() || path.substr(0, dir.size()) != dir)
		return false;
	return path.size() == dir.size() || dir.back() == '/' ||
	    path[dir.size()] == '/';
}

// Drops every listing at or below dir.
void drop_below(std::string_view dir)
{
	for (slot &t : slots)
		if (t.used && !t.filling && below({t.path, t.path_len}, dir))
			drop(t);
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_status(const slot &s, const struct stat &st)
{
	return s.dev == st.st_dev && s.ino == st.st_ino &&
	    same_time(s.mtime, st.st_mtim) && same_time(s.ctime, st.st_ctim);
}

// Whether the times of a directory read now will show that it changed
// later: its last change must be in an earlier clock tick than the read.
bool settled(const struct stat &st, const struct timespec &now)
{
	const struct timespec &c = st.st_ctim;
	if (c.tv_nsec == 0 && st.st_mtim.tv_nsec == 0)
		return c.tv_sec + 2 <= now.tv_sec;
	return c.tv_sec < now.tv_sec ||
	    (c.tv_sec == now.tv_sec && c.tv_nsec < now.tv_nsec);
}

// --- Watches.

struct watch {
	bool used;
	int wd;
	char path[host_path_size];
	std::size_t len;
	std::uint32_t hash;
	unsigned long used_at;
};

watch watches[max_watches];
int notify_fd = -1;
bool notify_off;	// given up for the rest of the run
bool notify_async;	// SIGIO says when there is something to read
volatile std::sig_atomic_t notified;
unsigned stamp;

// The directory that the walk of the last name reached: what the walk
// found holds until an event may change it.
char pinned[host_path_size];
std::size_t pinned_len;

// An event on dir, about its entry name (empty: the directory itself):
// whether it may change the walk to the pinned directory.
void touch(std::string_view dir, std::string_view name)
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

bool watching()
{
	return notify_fd >= 0;
}

// Stops watching: from here on every listing is checked by its status.
void stop_watching()
{
	if (notify_fd >= 0)
		sys.close(notify_fd);
	notify_fd = -1;
	for (watch &w : watches)
		w.used = false;
	for (slot &t : slots)
		t.watched = false;
	stamp++;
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
	drop_below(dir);
	for (watch &w : watches)
		if (w.used && below({w.path, w.len}, dir))
			forget_watch(w);
}

// The path of the entry name in the directory dir.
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
	std::string_view dir(w.path, w.len);
	if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED |
	    IN_UNMOUNT)) != 0) {
		// The directory went: its path may now lead elsewhere.
		touch(dir, {});
		forget_below(dir);
		return;
	}
	// An entry came or went: the listing is old, and so is whatever
	// was found through that entry.
	touch(dir, name);
	for (slot &t : slots)
		if (t.used && !t.filling && same_path(t, dir))
			drop(t);
	char sub[host_path_size];
	std::size_t n = child_path(dir, name, sub);
	if (n == 0)
		drop_below(dir);
	else
		forget_below({sub, n});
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
			for (slot &t : slots)
				if (t.used && !t.filling)
					drop(t);
			stop_watching();
			return;
		}
		for (std::size_t off = 0; off + sizeof(struct inotify_event) <=
		    static_cast<std::size_t>(n);) {
			struct inotify_event ev;
			std::memcpy(&ev, events + off, sizeof ev);
			if ((ev.mask & IN_Q_OVERFLOW) != 0) {
				stamp++;
				for (slot &t : slots)
					if (t.used && !t.filling)
						drop(t);
			} else {
				const char *name = events + off + sizeof ev;
				std::string_view nm(name, strnlen(name, ev.len));
				for (watch &w : watches)
					if (w.used && w.wd == ev.wd)
						take_event(w, ev.mask, nm);
				if ((ev.mask & IN_IGNORED) != 0)
					for (watch &w : watches)
						if (w.used && w.wd == ev.wd)
							w.used = false;
			}
			off += sizeof ev + ev.len;
		}
	}
}

// With the descriptor signal-driven, the kernel raises SIGIO as it queues
// an event, before the call that made the change returns: so a lookup
// needs no host call to know that nothing changed.  The handler goes in
// with SA_RESTART and stays, and every wait of the platform already comes
// back to its loop after a signal.  Where SIGIO is blocked the signal
// would not come: the descriptor is then read for every lookup.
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
// other machines may make them (network and user-space file systems).
bool local(const char *path)
{
	static constexpr unsigned long remote[] = {
		0x6969,		// NFS
		0x517B,		// SMB
		0xFE534D42,	// SMB2
		0xFF534D42,	// CIFS
		0x65735546,	// FUSE
		0x01021997,	// 9P
		0x00C36400,	// Ceph
		0x6B414653,	// AFS
		0x73757245,	// Coda
		0x7461636F,	// OCFS2
		0x01161970,	// GFS2
		0x0BD00BD0,	// Lustre
	};
	struct statfs fs;
	if (sys.statfs(path, &fs) != 0)
		return false;
	for (unsigned long m : remote)
		if (static_cast<unsigned long>(fs.f_type) == m)
			return false;
	return true;
}

// Watches the one directory.
bool watch_one(std::string_view path)
{
	std::uint32_t h = hash_bytes(path);
	for (watch &w : watches)
		if (w.used && w.hash == h && w.len == path.size() &&
		    std::memcmp(w.path, path.data(), path.size()) == 0) {
			w.used_at = ++use_clock;
			return true;
		}
	if (path.size() >= host_path_size)
		return false;
	watch *free = nullptr;
	for (watch &w : watches)
		if (!w.used && free == nullptr)
			free = &w;
	if (free == nullptr) {
		watch *old = &watches[0];
		for (watch &w : watches)
			if (w.used_at < old->used_at)
				old = &w;
		// What it kept current can no longer be trusted.
		char keep[host_path_size];
		std::memcpy(keep, old->path, old->len);
		std::string_view gone(keep, old->len);
		drop_below(gone);
		forget_watch(*old);
		stamp++;
		free = old;
	}
	char name[host_path_size];
	std::memcpy(name, path.data(), path.size());
	name[path.size()] = '\0';
	if (!local(name))
		return false;
	int wd = sys.inotify_add_watch(notify_fd, name, watch_mask);
	if (wd < 0)
		return false;
	*free = watch{};
	free->used = true;
	free->wd = wd;
	std::memcpy(free->path, path.data(), path.size());
	free->len = path.size();
	free->hash = h;
	free->used_at = ++use_clock;
	return true;
}

// Watches dir and every directory on the way to it, from the top down.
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

// --- Lookups.

// What one lookup needs.
struct query {
	std::string_view comp;
	bool short_names;
};

// What each tier found: how many entries, and the first of them.  Only
// the count starts cleared: a lookup is made for every component of every
// name.
struct matches {
	int count = 0;
	unsigned char type;
	char first[host_name_size];
};

struct tiers {
	matches exact, nocase, shortm;
};

void note(matches &m, std::string_view entry, unsigned char type)
{
	if (m.count++ == 0) {
		std::memcpy(m.first, entry.data(), entry.size());
		m.first[entry.size()] = '\0';
		m.type = type;
	}
}

void match(const query &q, std::string_view entry, unsigned char type,
    tiers &t)
{
	switch (match_tier(entry, q.comp, q.short_names)) {
	case tier_exact:
		note(t.exact, entry, type);
		break;
	case tier_nocase:
		note(t.nocase, entry, type);
		break;
	case tier_short:
		note(t.shortm, entry, type);
		break;
	case tier_none:
		break;
	}
}

// The first tier that found anything decides.
int decide(const tiers &t, dir_entry &found)
{
	const matches &m = t.exact.count > 0 ? t.exact :
	    t.nocase.count > 0 ? t.nocase : t.shortm;
	if (m.count == 0)
		return 0;
	if (m.count > 1)
		return fail_dos(dos::e_ambig);
	std::strcpy(found.name, m.first);
	found.regular = m.type == DT_REG;
	return 1;
}

void lookup_kept(const slot &s, const query &q, tiers &t)
{
	const unsigned char *names = arena + s.base;
	const ent *e = ents_of(s);
	const std::uint32_t *up = heads_of(s);
	const std::uint32_t *sh = up + s.nheads;
	std::uint32_t h = hash_upper(q.comp);
	std::size_t c = chain(h, s.head_bits);

	// Only a name of the same upper-case form can match in these tiers.
	for (std::uint32_t i = up[c]; i != no_ent; i = e[i].next_up) {
		if (e[i].hash != h)
			continue;
		const unsigned char *p = names + e[i].off;
		std::string_view name = name_of(p);
		if (name == q.comp)
			note(t.exact, name, p[1]);
		else if (same_nocase(name, q.comp))
			note(t.nocase, name, p[1]);
	}
	if (!q.short_names || t.exact.count > 0 || t.nocase.count > 0)
		return;
	for (std::uint32_t i = sh[c]; i != no_ent; i = e[i].next_short) {
		const unsigned char *p = names + e[i].off;
		if (same_short(name_of(p), q.comp))
			note(t.shortm, name_of(p), p[1]);
	}
}

// Whether the listing may answer now.
bool current(slot &s)
{
	if (s.watched && watching())
		return true;
	struct stat st;
	return s.settled && sys.fstatat(AT_FDCWD, s.path, &st, 0) == 0 &&
	    same_status(s, st);
}

// Takes a slot for the listing of the directory at path, whose status st
// was taken from the descriptor it is read through at the time now.
slot *take_slot(std::string_view path, const struct stat &st,
    const struct timespec &now)
{
	if (path.size() >= host_path_size)
		return nullptr;
	slot *s = nullptr;
	for (int pass = 0; s == nullptr && pass < 2; pass++) {
		if (pass > 0)
			drop_oldest(nullptr);
		for (slot &t : slots)
			if (!t.used) {
				s = &t;
				break;
			}
	}
	if (s == nullptr)
		return nullptr;
	*s = slot{};
	keys[s - slots] = 0;
	s->used = true;
	s->filling = true;
	std::memcpy(s->path, path.data(), path.size());
	s->path[path.size()] = '\0';
	s->path_len = path.size();
	s->path_hash = hash_bytes(path);
	s->dev = st.st_dev;
	s->ino = st.st_ino;
	s->mtime = st.st_mtim;
	s->ctime = st.st_ctim;
	s->settled = settled(st, now);
	s->base = arena_top;
	s->used_at = ++use_clock;
	return s;
}

// Adds a name to the listing being read.  False when it cannot be kept.
bool add(slot &s, std::string_view name, unsigned char type)
{
	if (ent_limit != 0 && s.nents >= ent_limit)
		return false;
	std::size_t need = ent_head + name.size();
	if (!room(&s, need))
		return false;
	unsigned char *p = arena + arena_top;
	p[0] = static_cast<unsigned char>(name.size());
	p[1] = type;
	std::memcpy(p + ent_head, name.data(), name.size());
	arena_top += need;
	s.len += need;
	s.nents++;
	return true;
}

// Indexes the names of a finished listing and links them into its two
// hash tables.
bool finish(slot &s)
{
	unsigned bits = 1;
	while ((std::size_t{1} << bits) * 2 < s.nents)
		bits++;
	std::size_t n = std::size_t{1} << bits;
	// Every listing starts and ends on a multiple of listing_align, so
	// that moving listings down keeps their indexes aligned.
	std::size_t pad = (alignof(ent) - s.len % alignof(ent)) % alignof(ent);
	std::size_t need = pad + s.nents * sizeof(ent) +
	    2 * n * sizeof(std::uint32_t);
	need += (listing_align - (s.len + need) % listing_align) % listing_align;
	if (s.nents >= no_ent || !room(&s, need))
		return false;
	s.ents_at = s.len + pad;
	s.nheads = n;
	s.head_bits = bits;
	arena_top += need;
	s.len += need;

	unsigned char *names = arena + s.base;
	ent *e = reinterpret_cast<ent *>(names + s.ents_at);
	std::uint32_t *up = reinterpret_cast<std::uint32_t *>(e + s.nents);
	std::uint32_t *sh = up + n;
	std::fill(up, up + 2 * n, no_ent);
	std::size_t off = 0;
	for (std::size_t i = 0; i < s.nents; i++) {
		std::string_view name = name_of(names + off);
		std::uint32_t h = hash_upper(name);
		std::size_t a = chain(h, bits);
		std::size_t b = chain(hash_short(name), bits);
		e[i].off = static_cast<std::uint32_t>(off);
		e[i].hash = h;
		e[i].next_up = up[a];
		up[a] = static_cast<std::uint32_t>(i);
		e[i].next_short = sh[b];
		sh[b] = static_cast<std::uint32_t>(i);
		off += ent_head + name.size();
	}
	s.filling = false;
	keys[&s - slots] = std::uint64_t{1} << 32 | s.path_hash;
	return true;
}

// Keeps the first host error that the lookup met.
void met(int &host_err, int err)
{
	if (host_err == 0)
		host_err = err;
}

// Reads the directory, matching the query as it goes, and keeps its
// listing.  A directory that cannot be opened or read to its end matches
// nothing and is not kept; a failed status only keeps it from being kept.
// Returns the listing kept, or null.
slot *read_dir(const char *dir, const query &q, tiers &t, int &host_err)
{
	slot *s = nullptr;
	struct stat st;
	struct timespec now;

	t.exact.count = t.nocase.count = t.shortm.count = 0;
	for (slot &old : slots)
		if (old.used && same_path(old, dir))
			drop(old);
	// Watched before it is read: a change made while it is read shows.
	bool watched = watch_path(dir);
	int fd = sys.openat(AT_FDCWD, dir, dir_flags, 0);
	if (fd < 0) {
		met(host_err, errno);
		return nullptr;
	}
	if (sys.fstat(fd, &st) != 0)
		met(host_err, errno);
	else if (sys.clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0)
		s = take_slot(dir, st, now);
	if (s != nullptr)
		s->watched = watched;
	for (;;) {
		ssize_t n = sys.getdents(fd, dents, sizeof dents);
		if (n == 0)
			break;
		if (n < 0 || static_cast<std::size_t>(n) > sizeof dents) {
			int err = errno;
			t.exact.count = t.nocase.count = t.shortm.count = 0;
			if (s != nullptr)
				drop(*s);
			s = nullptr;
			met(host_err, n < 0 ? err : EIO);
			break;
		}
		std::size_t end = static_cast<std::size_t>(n);
		for (std::size_t off = 0; off < end;) {
			unsigned short reclen;
			if (end - off <= ent_name)
				break;
			std::memcpy(&reclen, dents + off + ent_reclen, sizeof reclen);
			if (reclen <= ent_name || reclen > end - off)
				break;
			const char *p = dents + off + ent_name;
			auto type = static_cast<unsigned char>(
			    dents[off + ent_type]);
			std::string_view entry(p, strnlen(p, reclen - ent_name));
			off += reclen;
			if (entry == "." || entry == ".." ||
			    entry.size() >= host_name_size)
				continue;
			match(q, entry, type, t);
			if (s != nullptr && !add(*s, entry, type)) {
				drop(*s);
				s = nullptr;
			}
		}
	}
	sys.close(fd);
	if (s != nullptr && !finish(*s)) {
		drop(*s);
		s = nullptr;
	}
	return s;
}

}

void dir_refresh()
{
	take_events();
}

int dir_cached(const char *dir, std::string_view comp, bool short_names,
    dir_entry &found)
{
	slot *s = find_path(dir);
	if (s == nullptr)
		return 2;
	if (!current(*s)) {
		drop(*s);
		return 2;
	}
	tiers t;
	s->used_at = ++use_clock;
	lookup_kept(*s, {comp, short_names}, t);
	return decide(t, found);
}

int dir_lookup(const char *dir, std::string_view comp, bool short_names,
    dir_entry &found, int &host_err)
{
	query q{comp, short_names};
	tiers t;

	host_err = 0;
	for (int reads = 0;; reads++) {
		slot *s = read_dir(dir, q, t, host_err);
		if (s == nullptr || !s->watched || reads == max_rereads)
			break;
		// Changed while it was read: read it again.
		take_events();
		if (s->used && same_path(*s, dir) && s->watched && watching())
			break;
		host_err = 0;
	}
	return decide(t, found);
}

bool dir_watch_path(const char *dir)
{
	std::size_t n = std::strlen(dir);
	pinned_len = 0;
	if (n >= host_path_size || !watch_path({dir, n}))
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
	for (slot &t : slots)
		if (t.used && same_path(t, dir))
			drop(t);
	// The same directory kept under another spelling of its path.
	if (sys.fstatat(AT_FDCWD, dir, &st, 0) == 0)
		for (slot &t : slots)
			if (t.used && t.dev == st.st_dev && t.ino == st.st_ino)
				drop(t);
}

bool dir_give_up_fd()
{
	if (!watching())
		return false;
	// What changed until now still counts.
	take_events();
	stop_watching();
	notify_off = true;
	return true;
}

void dircache_limit(std::size_t n)
{
	ent_limit = n;
}

void dircache_watch(bool on)
{
	stop_watching();
	notify_off = !on;
}

bool dircache_watching()
{
	return watching();
}

void dircache_clear()
{
	for (slot &t : slots)
		t.used = false;
	for (std::uint64_t &k : keys)
		k = 0;
	last_found = nullptr;
	pinned_len = 0;
	unmap_arena();
	stop_watching();
	notify_off = false;
}

}
