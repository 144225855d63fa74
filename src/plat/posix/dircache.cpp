// The cache of directory listings behind the lookups of names.
//
// Without it, a list of many names in one big directory would read the
// whole directory once for every name, and every name would cost a host
// call for each component.  All listings share three fixed pools (the
// names with their types, an index of entries with their hash chains, the
// chain heads), each listing one stretch of each; dropping a listing moves
// the later ones down.  No listing may take more than three quarters of a
// pool, so that the small directories along a path stay in beside a big
// one.  A directory that does not fit is kept as a window of its names in
// upper-case order, from the lookup that read it onward.  Every read also
// matches the name it was made for as it goes, so the answer never
// depends on what the cache could keep.
//
// A listing read when the directory's last change was in the same clock
// tick cannot tell by the directory's times whether it changed again in
// that tick: such a listing still answers the names it has, but a name it
// lacks has the directory read again, and a window of it is never used.
// On a file system with whole-second times the last change must be two
// seconds old.
#include "plat_dircache.h"

#include "dos_errno.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

namespace {

constexpr std::size_t max_ents = 32768;
constexpr std::size_t pool_size = 448 * 1024;
constexpr std::size_t max_slots = 32;
constexpr std::size_t max_heads = 2 * max_ents + 2 * max_slots;
constexpr std::uint16_t no_ent = 0xFFFF;

constexpr int dir_flags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;
constexpr std::size_t ent_reclen = offsetof(struct dirent64, d_reclen);
constexpr std::size_t ent_type = offsetof(struct dirent64, d_type);
constexpr std::size_t ent_name = offsetof(struct dirent64, d_name);

// Each name is kept as a length byte, its type (d_type) and the bytes of
// the name.
constexpr std::size_t ent_head = 2;
unsigned char pool[pool_size];
// An entry and its links in the two hash chains, side by side: a lookup
// in a big directory finds them in one cache line.
struct ent {
	std::uint32_t off;		// of the name in its listing
	std::uint32_t hash;		// of its upper-case form
	std::uint16_t next_up;		// chain by the upper-case form
	std::uint16_t next_short;	// chain by the 8.3 form
};
ent ents[max_ents];
std::uint16_t heads[max_heads];
alignas(struct dirent64) char dents[32768];

struct bound {
	bool set;
	unsigned char len;
	char name[host_name_size];
};

struct slot {
	bool used;
	char path[host_path_size];	// the directory, as the walk spells it
	std::size_t path_len;
	std::uint32_t path_hash;
	dev_t dev;
	ino_t ino;
	struct timespec mtime, ctime;
	bool settled;			// its times show any later change
	std::size_t pool_base, pool_len;
	std::size_t ent_base, nents;
	std::size_t head_base, nheads;	// nheads for each of the two chains
	bool window;			// only the names from lo to hi
	bound lo, hi;
	unsigned long used_at;
};

slot slots[max_slots];
std::size_t pool_top, ent_top, head_top;
unsigned long use_clock;
std::size_t ent_limit;		// for tests; 0: no limit of their own

// Compares the upper-case forms, byte by byte as unsigned.
int cmp_upper(std::string_view a, std::string_view b)
{
	std::size_t n = std::min(a.size(), b.size());
	for (std::size_t i = 0; i < n; i++) {
		unsigned char x = static_cast<unsigned char>(upper(a[i]));
		unsigned char y = static_cast<unsigned char>(upper(b[i]));
		if (x != y)
			return x < y ? -1 : 1;
	}
	return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool starts_upper(std::string_view s, std::string_view prefix)
{
	return s.size() >= prefix.size() &&
	    cmp_upper(s.substr(0, prefix.size()), prefix) == 0;
}

// What one lookup needs.  by_prefix: the 8.3 tier is asked for, and every
// name whose 8.3 form can be comp has an upper-case form that begins with
// prefix (comp up to its last dot); so a window must hold all of those.
struct query {
	std::string_view comp;
	bool short_names;
	bool by_prefix;
	std::string_view prefix;
};

query make_query(std::string_view comp, bool short_names)
{
	query q{comp, short_names, false, {}};
	if (short_names) {
		std::size_t dot = comp.rfind('.');
		q.prefix = dot == std::string_view::npos ? comp : comp.substr(0, dot);
		// A longer name part has no 8.3 match at all.
		q.by_prefix = q.prefix.size() <= 8;
	}
	return q;
}

// The least upper-case form the window must hold.
std::string_view window_start(const query &q)
{
	return q.by_prefix ? q.prefix : q.comp;
}

// Whether the name is one the window must hold.
bool needed(const query &q, std::string_view name)
{
	return q.by_prefix ? starts_upper(name, q.prefix) :
	    cmp_upper(name, q.comp) == 0;
}

std::string_view view(const bound &b)
{
	return {b.name, b.len};
}

void set_bound(bound &b, std::string_view s)
{
	b.set = true;
	b.len = static_cast<unsigned char>(s.size());
	std::memcpy(b.name, s.data(), s.size());
}

bool covers(const slot &s, const query &q)
{
	if (!s.window)
		return true;
	if (s.lo.set && cmp_upper(view(s.lo), window_start(q)) > 0)
		return false;
	if (!s.hi.set)
		return true;
	if (q.by_prefix)
		return cmp_upper(view(s.hi), q.prefix) > 0 &&
		    !starts_upper(view(s.hi), q.prefix);
	return cmp_upper(q.comp, view(s.hi)) <= 0;
}

const unsigned char *ent_at(const slot &s, std::size_t i)
{
	return pool + s.pool_base + ents[s.ent_base + i].off;
}

std::string_view name_of(const unsigned char *e)
{
	return {reinterpret_cast<const char *>(e + ent_head), e[0]};
}

std::string_view name_at(const slot &s, std::size_t i)
{
	return name_of(ent_at(s, i));
}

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

// --- Keeping the pools.

// Drops a listing and moves the later ones down over it.
void drop(slot &s)
{
	std::size_t pend = s.pool_base + s.pool_len;
	std::size_t eend = s.ent_base + s.nents;
	std::size_t hend = s.head_base + 2 * s.nheads;

	std::memmove(pool + s.pool_base, pool + pend, pool_top - pend);
	std::memmove(ents + s.ent_base, ents + eend,
	    (ent_top - eend) * sizeof ents[0]);
	std::memmove(heads + s.head_base, heads + hend,
	    (head_top - hend) * sizeof heads[0]);
	for (slot &t : slots) {
		if (!t.used || &t == &s)
			continue;
		if (t.pool_base >= pend)
			t.pool_base -= s.pool_len;
		if (t.ent_base >= eend)
			t.ent_base -= s.nents;
		if (t.head_base >= hend)
			t.head_base -= 2 * s.nheads;
	}
	pool_top -= s.pool_len;
	ent_top -= s.nents;
	head_top -= 2 * s.nheads;
	s.used = false;
}

// Drops the listing used longest ago, other than keep.  False when there
// is none.
bool drop_oldest(const slot *keep)
{
	slot *old = nullptr;
	for (slot &t : slots)
		if (t.used && &t != keep && (old == nullptr || t.used_at < old->used_at))
			old = &t;
	if (old == nullptr)
		return false;
	drop(*old);
	return true;
}

slot *find_path(std::string_view path, std::uint32_t hash)
{
	for (slot &t : slots)
		if (t.used && t.path_hash == hash &&
		    t.path_len == path.size() &&
		    std::memcmp(t.path, path.data(), path.size()) == 0)
			return &t;
	return nullptr;
}

slot *last_found;

// Lookups come in runs in one directory: the slot found last is tried
// first, by its path alone.
slot *find_path(std::string_view path)
{
	slot *s = last_found;
	if (s != nullptr && s->used && s->path_len == path.size() &&
	    std::memcmp(s->path, path.data(), path.size()) == 0)
		return s;
	s = find_path(path, hash_bytes(path));
	if (s != nullptr)
		last_found = s;
	return s;
}

slot *find_ino(dev_t dev, ino_t ino)
{
	for (slot &t : slots)
		if (t.used && t.dev == dev && t.ino == ino)
			return &t;
	return nullptr;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the times of a directory read now will show that it changed
// later: its last change must be in an earlier clock tick.
bool settled(const struct stat &st, const struct timespec &now)
{
	const struct timespec &c = st.st_ctim;
	if (c.tv_nsec == 0 && st.st_mtim.tv_nsec == 0)
		return c.tv_sec + 2 <= now.tv_sec;
	return c.tv_sec < now.tv_sec ||
	    (c.tv_sec == now.tv_sec && c.tv_nsec < now.tv_nsec);
}

std::size_t share_ents()
{
	std::size_t n = max_ents / 4 * 3;
	return ent_limit != 0 && ent_limit < n ? ent_limit : n;
}

constexpr std::size_t share_pool = pool_size / 4 * 3;

// The listing being read: the last stretch of each pool.
struct filling {
	slot *s;
	query q;
};

// Cuts the listing being read down to a window that holds what the query
// needs and about half of what a listing may take.  False when even what
// it needs does not fit.
bool shrink(filling &f)
{
	slot &s = *f.s;
	const unsigned char *base = pool + s.pool_base;
	auto key = [base](const ent &e) { return name_of(base + e.off); };
	ent *first = ents + s.ent_base;
	ent *last = first + s.nents;

	if (!s.window) {
		s.window = true;
		set_bound(s.lo, window_start(f.q));
		s.hi.set = false;
	}
	std::sort(first, last, [&](const ent &a, const ent &b) {
		return cmp_upper(key(a), key(b)) < 0;
	});
	ent *from = first;
	while (from < last && cmp_upper(key(*from), view(s.lo)) < 0)
		from++;

	// What the query needs, then more up to half a share, then the rest
	// of the names equal to the last one kept.
	std::size_t count = 0, bytes = 0;
	ent *to = from;
	auto take = [&] {
		count++;
		bytes += ent_head + base[to->off];
		to++;
	};
	while (to < last && needed(f.q, key(*to)))
		take();
	if (count > share_ents() || bytes > share_pool)
		return false;
	while (to < last && count < share_ents() / 2 &&
	    bytes + ent_head + base[to->off] <= share_pool / 2)
		take();
	while (to < last && to > from && cmp_upper(key(*to), key(to[-1])) == 0)
		take();
	if (count > share_ents() || bytes > share_pool ||
	    (from == first && to == last))
		return false;
	if (to > from)
		set_bound(s.hi, key(to[-1]));
	else
		set_bound(s.hi, view(s.lo));

	// Move the names kept down, in the order they lie in the pool.
	std::sort(from, to, [](const ent &a, const ent &b) {
		return a.off < b.off;
	});
	std::size_t at = 0;
	for (ent *p = from; p < to; p++) {
		std::size_t n = ent_head + base[p->off];
		std::memmove(pool + s.pool_base + at, base + p->off, n);
		first[p - from].off = static_cast<std::uint32_t>(at);
		at += n;
	}
	ent_top = s.ent_base + count;
	pool_top = s.pool_base + at;
	s.nents = count;
	s.pool_len = at;
	return true;
}

// Adds a name to the listing being read.  False when the listing cannot be
// kept.
bool add(filling &f, std::string_view name, unsigned char type)
{
	slot &s = *f.s;
	if (s.window && ((s.lo.set && cmp_upper(name, view(s.lo)) < 0) ||
	    (s.hi.set && cmp_upper(name, view(s.hi)) > 0)))
		return true;
	std::size_t need = ent_head + name.size();
	while (s.nents + 1 > share_ents() || s.pool_len + need > share_pool) {
		if (!shrink(f))
			return false;
		if (s.window && ((s.lo.set && cmp_upper(name, view(s.lo)) < 0) ||
		    (s.hi.set && cmp_upper(name, view(s.hi)) > 0)))
			return true;
	}
	while (ent_top + 1 > max_ents || pool_top + need > pool_size)
		if (!drop_oldest(&s))
			return false;
	pool[pool_top] = static_cast<unsigned char>(name.size());
	pool[pool_top + 1] = type;
	std::memcpy(pool + pool_top + ent_head, name.data(), name.size());
	ents[ent_top].off = static_cast<std::uint32_t>(s.pool_len);
	pool_top += need;
	s.pool_len += need;
	ent_top++;
	s.nents++;
	return true;
}

// Links the names of a finished listing into its two hash tables.
bool finish(slot &s)
{
	std::size_t n = 1;
	while (n * 2 < s.nents)
		n *= 2;
	while (head_top + 2 * n > max_heads)
		if (!drop_oldest(&s))
			return false;
	s.head_base = head_top;
	s.nheads = n;
	head_top += 2 * n;
	std::uint16_t *up = heads + s.head_base;
	std::uint16_t *sh = up + n;
	std::fill(up, up + 2 * n, no_ent);
	for (std::size_t i = 0; i < s.nents; i++) {
		std::string_view name = name_at(s, i);
		std::uint32_t h = hash_upper(name);
		std::size_t a = h & (n - 1);
		ents[s.ent_base + i].hash = h;
		std::size_t b = hash_short(name) & (n - 1);
		ents[s.ent_base + i].next_up = up[a];
		up[a] = static_cast<std::uint16_t>(i);
		ents[s.ent_base + i].next_short = sh[b];
		sh[b] = static_cast<std::uint16_t>(i);
	}
	return true;
}

void lookup_kept(const slot &s, const query &q, tiers &t)
{
	const std::uint16_t *up = heads + s.head_base;
	const std::uint16_t *sh = up + s.nheads;
	std::size_t mask = s.nheads - 1;
	std::uint32_t h = hash_upper(q.comp);

	// Only a name of the same upper-case form can match in these tiers.
	for (std::uint16_t i = up[h & mask]; i != no_ent;
	    i = ents[s.ent_base + i].next_up) {
		if (ents[s.ent_base + i].hash != h)
			continue;
		const unsigned char *e = ent_at(s, i);
		if (name_of(e) == q.comp)
			note(t.exact, name_of(e), e[1]);
		else if (same_nocase(name_of(e), q.comp))
			note(t.nocase, name_of(e), e[1]);
	}
	if (!q.short_names || t.exact.count > 0 || t.nocase.count > 0)
		return;
	for (std::uint16_t i = sh[h & mask]; i != no_ent;
	    i = ents[s.ent_base + i].next_short) {
		const unsigned char *e = ent_at(s, i);
		if (same_short(name_of(e), q.comp))
			note(t.shortm, name_of(e), e[1]);
	}
}

// Takes a slot for the listing of the directory at path, whose status st
// was taken from the descriptor it is read through.
slot *take_slot(std::string_view path, const struct stat &st)
{
	struct timespec now;

	if (path.size() >= host_path_size ||
	    sys.clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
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
	s->used = true;
	std::memcpy(s->path, path.data(), path.size());
	s->path_len = path.size();
	s->path_hash = hash_bytes(path);
	s->dev = st.st_dev;
	s->ino = st.st_ino;
	s->mtime = st.st_mtim;
	s->ctime = st.st_ctim;
	s->settled = settled(st, now);
	s->pool_base = pool_top;
	s->ent_base = ent_top;
	s->head_base = head_top;
	s->used_at = ++use_clock;
	return s;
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
void read_dir(const char *dir, const query &q, tiers &t, int &host_err)
{
	filling f{nullptr, q};
	struct stat st;

	if (slot *old = find_path(dir))
		drop(*old);
	int fd = sys.openat(AT_FDCWD, dir, dir_flags, 0);
	if (fd < 0) {
		met(host_err, errno);
		return;
	}
	if (sys.fstat(fd, &st) == 0)
		f.s = take_slot(dir, st);
	else
		met(host_err, errno);
	for (;;) {
		ssize_t n = sys.getdents(fd, dents, sizeof dents);
		if (n == 0)
			break;
		if (n < 0 || static_cast<std::size_t>(n) > sizeof dents) {
			int err = errno;
			t.exact.count = t.nocase.count = t.shortm.count = 0;
			if (f.s != nullptr) {
				drop(*f.s);
				f.s = nullptr;
			}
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
			if (f.s != nullptr && !add(f, entry, type)) {
				drop(*f.s);
				f.s = nullptr;
			}
		}
	}
	sys.close(fd);
	if (f.s != nullptr && !finish(*f.s))
		drop(*f.s);
}

bool same_status(const slot &s, const struct stat &st)
{
	return s.dev == st.st_dev && s.ino == st.st_ino &&
	    same_time(s.mtime, st.st_mtim) && same_time(s.ctime, st.st_ctim);
}

}

int dir_cached(const char *dir, std::string_view comp, bool short_names,
    dir_entry &found)
{
	slot *s = find_path(dir);
	if (s == nullptr || s->window)
		return 2;
	tiers t;
	s->used_at = ++use_clock;
	lookup_kept(*s, make_query(comp, short_names), t);
	return decide(t, found);
}

int dir_lookup(const char *dir, const struct stat *st, std::string_view comp,
    bool short_names, dir_entry &found, int &host_err)
{
	query q = make_query(comp, short_names);
	tiers t;
	struct stat now;

	host_err = 0;

	// A directory not read yet is read at once: its status comes from
	// the descriptor it is read through.
	if (slot *s = find_path(dir)) {
		if (st == nullptr) {
			if (sys.fstatat(AT_FDCWD, dir, &now, 0) == 0)
				st = &now;
			else
				met(host_err, errno);
		}
		if (st != nullptr && s->settled && same_status(*s, *st) &&
		    covers(*s, q)) {
			s->used_at = ++use_clock;
			lookup_kept(*s, q, t);
			return decide(t, found);
		}
	}
	read_dir(dir, q, t, host_err);
	return decide(t, found);
}

void dir_changed(const char *dir)
{
	struct stat st;

	if (slot *s = find_path(dir))
		drop(*s);
	// The same directory kept under another spelling of its path.
	if (sys.fstatat(AT_FDCWD, dir, &st, 0) == 0)
		while (slot *s = find_ino(st.st_dev, st.st_ino))
			drop(*s);
}

void dircache_limit(std::size_t n)
{
	ent_limit = n;
}

namespace {

unsigned clear_count;

}

void dircache_clear()
{
	for (slot &t : slots)
		t.used = false;
	pool_top = ent_top = head_top = 0;
	clear_count++;
}

unsigned dircache_epoch()
{
	return clear_count;
}

}
