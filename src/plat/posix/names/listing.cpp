// The kept listings and their index.
//
// Invariants of a listing that can answer (used, not filling):
// - its names lie at [base, base + names_len), each a length byte, its
//   type (d_type) and its bytes; names of entries that went stay there
//   until the listing is laid out again;
// - its index holds nents entries at base + ents_at, each with the offset
//   of its name; exactly the live entries are linked into the chain of
//   their upper-case form, and, once a lookup has needed the 8.3 tier
//   (short_linked), into the chain of their 8.3 form;
// - no two live entries have the same name.
// So a lookup walks one chain of each kind and sees exactly the names
// the directory had when it was read, with every change since applied.
#include "listing.h"

#include "dos_errno.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>

namespace plat::names {

namespace {

constexpr std::size_t arena_first = std::size_t{1} << 20;
constexpr std::uint32_t no_ent = 0xFFFFFFFF;

constexpr int dir_flags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;
constexpr std::size_t ent_reclen = offsetof(struct dirent64, d_reclen);
constexpr std::size_t ent_type = offsetof(struct dirent64, d_type);
constexpr std::size_t ent_name = offsetof(struct dirent64, d_name);

static_assert(alignof(struct dirent64) <= 8);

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

std::size_t align_up(std::size_t n, std::size_t a)
{
	return (n + a - 1) / a * a;
}

// --- The arena.

// Maps a bigger arena and moves the listings over.  False when the
// ceiling or the host does not allow one of at least min bytes.
bool grow(store &st, std::size_t min)
{
	std::size_t cap = st.cap == 0 ? arena_first : st.cap * 2;
	while (cap < min)
		cap *= 2;
	if (cap > arena_ceiling)
		cap = arena_ceiling;
	if (cap < min || cap <= st.cap)
		return false;
	void *p = sys.mmap(nullptr, cap, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return false;
	if (st.arena != nullptr) {
		std::memcpy(p, st.arena, st.top);
		sys.munmap(st.arena, st.cap);
	}
	st.arena = static_cast<unsigned char *>(p);
	st.cap = cap;
	return true;
}

// Takes the stretch [base, base + len) out and moves what lies above it
// down.
void cut(store &st, std::size_t base, std::size_t len)
{
	std::size_t end = base + len;
	if (st.arena != nullptr)
		std::memmove(st.arena + base, st.arena + end, st.top - end);
	for (listing &t : st.lists)
		if (t.used && t.base >= end)
			t.base -= len;
	st.top -= len;
}

// Drops the listing used longest ago, other than keep.  False when there
// is none.
bool drop_oldest(store &st, const listing *keep)
{
	listing *old = nullptr;
	for (listing &t : st.lists)
		if (t.used && &t != keep &&
		    (old == nullptr || t.used_at < old->used_at))
			old = &t;
	if (old == nullptr)
		return false;
	drop(st, *old);
	return true;
}

// Makes room for n more bytes at the top of the arena for the listing
// keep (being read, or laid out again).  It may take three quarters of
// the arena before the arena grows rather than let others go, so that the
// small directories along a path stay in beside a big one.
bool room(store &st, const listing *keep, std::size_t n)
{
	while (st.top + n > st.cap) {
		std::size_t own = keep != nullptr ? keep->len : 0;
		if (own + n <= st.cap / 4 * 3 && drop_oldest(st, keep))
			continue;
		if (grow(st, st.top + n))
			continue;
		if (!drop_oldest(st, keep))
			return false;
	}
	return true;
}

// --- The index.

// The chain of a hash.  The low bits of an FNV hash of names that differ
// only in their last digits hardly differ: its high bits, mixed, do.
std::size_t chain(std::uint32_t h, unsigned bits)
{
	return static_cast<std::uint32_t>(h * 2654435769u) >> (32 - bits);
}

ent *ents_of(const store &st, const listing &l)
{
	return reinterpret_cast<ent *>(st.arena + l.base + l.ents_at);
}

std::uint32_t *heads_of(const store &st, const listing &l)
{
	return reinterpret_cast<std::uint32_t *>(
	    st.arena + l.base + l.ents_at + l.ents_cap * sizeof(ent));
}

std::string_view name_of(const unsigned char *e)
{
	return {reinterpret_cast<const char *>(e + ent_head), e[0]};
}

// The room a listing of these sizes takes, and where its index goes.
void lay_out(listing &l, std::size_t names_cap, std::size_t ents_cap)
{
	unsigned bits = 1;
	while ((std::size_t{1} << bits) * 2 < ents_cap)
		bits++;
	l.names_cap = names_cap;
	l.ents_cap = ents_cap;
	l.head_bits = bits;
	l.ents_at = align_up(names_cap, alignof(ent));
	l.len = align_up(l.ents_at + ents_cap * sizeof(ent) +
	    2 * (std::size_t{1} << bits) * sizeof(std::uint32_t), listing_align);
}

// Room to spare for the changes to come: an eighth more, and some.
std::size_t spare_names(std::size_t n)
{
	return align_up(n + n / 8 + 256, alignof(ent));
}

std::size_t spare_ents(std::size_t n)
{
	return n + n / 8 + 64;
}

void link_short(const store &st, listing &l, std::uint32_t i,
    std::string_view name)
{
	ent *e = ents_of(st, l);
	std::uint32_t *sh = heads_of(st, l) + (std::size_t{1} << l.head_bits);
	std::size_t b = chain(hash_short(name), l.head_bits);
	e[i].next_short = sh[b];
	sh[b] = i;
}

void link(const store &st, listing &l, std::uint32_t i, std::string_view name)
{
	ent *e = ents_of(st, l);
	std::uint32_t *up = heads_of(st, l);
	std::uint32_t h = hash_upper(name);
	std::size_t a = chain(h, l.head_bits);
	e[i].hash = h;
	e[i].next_up = up[a];
	up[a] = i;
	if (l.short_linked)
		link_short(st, l, i, name);
}

// Links the live entries into the chains of their 8.3 forms, which most
// listings never need: names are found by the first two tiers.
void make_short_chains(const store &st, listing &l)
{
	const ent *e = ents_of(st, l);
	std::uint32_t *sh = heads_of(st, l) + (std::size_t{1} << l.head_bits);
	std::fill(sh, sh + (std::size_t{1} << l.head_bits), no_ent);
	for (std::size_t i = 0; i < l.nents; i++)
		if (e[i].off != no_ent)
			link_short(st, l, static_cast<std::uint32_t>(i),
			    name_of(st.arena + l.base + e[i].off));
	l.short_linked = true;
}

// Indexes the names_len bytes of names, all live, and links them in.
void index(const store &st, listing &l)
{
	std::uint32_t *up = heads_of(st, l);
	std::fill(up, up + 2 * (std::size_t{1} << l.head_bits), no_ent);
	l.short_linked = false;
	ent *e = ents_of(st, l);
	const unsigned char *names = st.arena + l.base;
	std::size_t i = 0;
	for (std::size_t off = 0; off < l.names_len; i++) {
		std::string_view name = name_of(names + off);
		e[i].off = static_cast<std::uint32_t>(off);
		link(st, l, static_cast<std::uint32_t>(i), name);
		off += ent_head + name.size();
	}
	l.nents = l.live = i;
}

// Lays the listing out again at the top of the arena, with its live
// names only and room for at least more_names bytes of names and
// more_ents entries, and lets its old stretch go.
bool relay(store &st, listing &l, std::size_t more_names, std::size_t more_ents)
{
	std::size_t live_bytes = 0;
	const ent *e = ents_of(st, l);
	for (std::size_t i = 0; i < l.nents; i++)
		if (e[i].off != no_ent)
			live_bytes += ent_head + st.arena[l.base + e[i].off];
	listing n = l;
	lay_out(n, spare_names(live_bytes + more_names),
	    spare_ents(l.live + more_ents));
	if (n.ents_cap >= no_ent || !room(st, &l, n.len))
		return false;
	n.base = st.top;
	e = ents_of(st, l);	// the arena may have moved, and l with it
	std::size_t at = 0;
	for (std::size_t i = 0; i < l.nents; i++)
		if (e[i].off != no_ent) {
			const unsigned char *p = st.arena + l.base + e[i].off;
			std::size_t k = ent_head + p[0];
			std::memcpy(st.arena + n.base + at, p, k);
			at += k;
		}
	n.names_len = at;
	st.top += n.len;
	index(st, n);
	std::size_t old_base = l.base, old_len = l.len;
	l = n;
	cut(st, old_base, old_len);
	return true;
}

// The entry of exactly this name, or no_ent; prev gets the one before it
// in its upper-case chain (no_ent: it is the head).
std::uint32_t find_ent(const store &st, const listing &l,
    std::string_view name, std::uint32_t &prev)
{
	const ent *e = ents_of(st, l);
	const std::uint32_t *up = heads_of(st, l);
	std::uint32_t h = hash_upper(name);
	prev = no_ent;
	for (std::uint32_t i = up[chain(h, l.head_bits)]; i != no_ent;
	    prev = i, i = e[i].next_up)
		if (e[i].hash == h &&
		    name_of(st.arena + l.base + e[i].off) == name)
			return i;
	return no_ent;
}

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

// A free entry of st, or null.
listing *free_entry(store &st)
{
	for (listing &t : st.lists)
		if (!t.used)
			return &t;
	return nullptr;
}

// Takes a listing for the directory at path, whose status was taken from
// the descriptor it is read through.
listing *take(store &st, std::string_view path, const struct stat &s)
{
	if (path.size() >= host_path_size)
		return nullptr;
	listing *l = nullptr;
	for (int pass = 0; l == nullptr && pass < 2; pass++) {
		if (pass > 0)
			drop_oldest(st, nullptr);
		l = free_entry(st);
	}
	if (l == nullptr)
		return nullptr;
	*l = listing{};
	st.keys[l - st.lists] = 0;
	l->used = true;
	l->filling = true;
	std::memcpy(l->path, path.data(), path.size());
	l->path[path.size()] = '\0';
	l->path_len = path.size();
	l->path_hash = hash_bytes(path);
	l->dev = s.st_dev;
	l->ino = s.st_ino;
	l->mtime = s.st_mtim;
	l->ctime = s.st_ctim;
	l->base = st.top;
	l->used_at = ++st.clock;
	return l;
}

// Adds a name to the listing being read.  False when it cannot be kept.
bool add(store &st, listing &l, std::string_view name, unsigned char type)
{
	if (st.ent_limit != 0 && l.live >= st.ent_limit)
		return false;
	std::size_t need = ent_head + name.size();
	if (!room(st, &l, need))
		return false;
	unsigned char *p = st.arena + st.top;
	p[0] = static_cast<unsigned char>(name.size());
	p[1] = type;
	std::memcpy(p + ent_head, name.data(), name.size());
	st.top += need;
	l.len += need;
	l.names_len += need;
	l.live++;
	return true;
}

// Indexes the names of a finished listing, with room to spare.
bool finish(store &st, listing &l)
{
	std::size_t names = l.names_len;
	listing n = l;
	lay_out(n, spare_names(names), spare_ents(l.live));
	if (n.ents_cap >= no_ent || !room(st, &l, n.len - l.len))
		return false;
	n.base = l.base;
	st.top += n.len - l.len;
	l = n;
	index(st, l);
	l.filling = false;
	st.keys[&l - st.lists] = path_key(l.path_hash);
	return true;
}

// A listing being read that cannot be kept: what it holds so far is
// matched, and the rest of the reading matches as it goes.
void give_up(store &st, listing *&l, const query &q, tiers &t)
{
	const unsigned char *names = st.arena + l->base;
	for (std::size_t off = 0; off < l->names_len;) {
		std::string_view name = name_of(names + off);
		match(q, name, names[off + 1], t);
		off += ent_head + name.size();
	}
	drop(st, *l);
	l = nullptr;
}

void met(int &host_err, int err)
{
	if (host_err == 0)
		host_err = err;
}

}

bool below(std::string_view path, std::string_view dir)
{
	if (dir == ".")
		return path.empty() || path[0] != '/';
	if (path.size() < dir.size() || path.substr(0, dir.size()) != dir)
		return false;
	return path.size() == dir.size() || dir.back() == '/' ||
	    path[dir.size()] == '/';
}

// Lookups come in runs in one directory: the listing found last is tried
// first, by its path alone.
listing *find(store &st, std::string_view path)
{
	listing *l = st.last_found;
	if (l != nullptr && l->used && !l->filling && same_path(*l, path))
		return l;
	std::uint64_t key = path_key(hash_bytes(path));
	for (std::size_t i = 0; i < max_listings; i++)
		if (st.keys[i] == key && same_path(st.lists[i], path)) {
			st.last_found = &st.lists[i];
			return &st.lists[i];
		}
	return nullptr;
}

void lookup(store &st, listing &l, const query &q, tiers &t)
{
	const unsigned char *names = st.arena + l.base;
	const ent *e = ents_of(st, l);
	const std::uint32_t *up = heads_of(st, l);
	const std::uint32_t *sh = up + (std::size_t{1} << l.head_bits);
	std::uint32_t h = hash_upper(q.comp);
	std::size_t c = chain(h, l.head_bits);

	l.used_at = ++st.clock;
	t.exact.count = t.nocase.count = t.shortm.count = 0;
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
	if (!l.short_linked)
		make_short_chains(st, l);
	for (std::uint32_t i = sh[c]; i != no_ent; i = e[i].next_short) {
		const unsigned char *p = names + e[i].off;
		if (same_short(name_of(p), q.comp))
			note(t.shortm, name_of(p), p[1]);
	}
}

int deciding(const tiers &t, bool reading, const matches *&m)
{
	m = t.exact.count > 0 ? &t.exact :
	    t.nocase.count > 0 ? &t.nocase : &t.shortm;
	if (m->count == 0)
		return 0;
	if (m->count > 1 || (reading && m == &t.exact && t.nocase.count > 0))
		return -1;
	return 1;
}

int decide(const tiers &t, bool reading, dir_entry &found)
{
	const matches *m;
	int r = deciding(t, reading, m);
	if (r <= 0)
		return r < 0 ? fail_dos(dos::e_ambig) : 0;
	std::strcpy(found.name, m->first);
	found.regular = m->type == DT_REG;
	return 1;
}

listing *read(store &st, const char *dir, const query &q, tiers &t,
    int &host_err)
{
	listing *l = nullptr;
	struct stat s;

	t.exact.count = t.nocase.count = t.shortm.count = 0;
	for (listing &old : st.lists)
		if (old.used && same_path(old, dir))
			drop(st, old);
	int fd = sys.openat(AT_FDCWD, dir, dir_flags, 0);
	if (fd < 0) {
		met(host_err, errno);
		return nullptr;
	}
	if (sys.fstat(fd, &s) != 0)
		met(host_err, errno);
	else
		l = take(st, dir, s);
	if (l != nullptr &&
	    sys.clock_gettime(CLOCK_REALTIME, &l->read_at) != 0) {
		drop(st, *l);
		l = nullptr;
	}
	for (;;) {
		ssize_t n = sys.getdents(fd, st.dents, sizeof st.dents);
		if (n == 0)
			break;
		if (n < 0 || static_cast<std::size_t>(n) > sizeof st.dents) {
			int err = errno;
			t.exact.count = t.nocase.count = t.shortm.count = 0;
			if (l != nullptr)
				drop(st, *l);
			l = nullptr;
			met(host_err, n < 0 ? err : EIO);
			break;
		}
		std::size_t end = static_cast<std::size_t>(n);
		for (std::size_t off = 0; off < end;) {
			unsigned short reclen;
			if (end - off <= ent_name)
				break;
			std::memcpy(&reclen, st.dents + off + ent_reclen, sizeof reclen);
			if (reclen <= ent_name || reclen > end - off)
				break;
			const char *p = st.dents + off + ent_name;
			auto type = static_cast<unsigned char>(
			    st.dents[off + ent_type]);
			std::string_view entry(p, strnlen(p, reclen - ent_name));
			off += reclen;
			if (entry == "." || entry == ".." ||
			    entry.size() >= host_name_size)
				continue;
			if (l != nullptr && !add(st, *l, entry, type))
				give_up(st, l, q, t);
			if (l == nullptr)
				match(q, entry, type, t);
		}
	}
	sys.close(fd);
	if (l != nullptr && !finish(st, *l))
		give_up(st, l, q, t);
	if (l != nullptr)
		lookup(st, *l, q, t);
	return l;
}

bool put(store &st, listing &l, std::string_view name, unsigned char type)
{
	std::uint32_t prev;
	std::uint32_t i = find_ent(st, l, name, prev);
	if (i != no_ent) {
		st.arena[l.base + ents_of(st, l)[i].off + 1] = type;
		return true;
	}
	std::size_t need = ent_head + name.size();
	if ((st.ent_limit != 0 && l.live >= st.ent_limit) ||
	    name.size() >= host_name_size ||
	    ((l.names_len + need > l.names_cap || l.nents == l.ents_cap) &&
	    !relay(st, l, need, 1))) {
		drop(st, l);
		return false;
	}
	unsigned char *p = st.arena + l.base + l.names_len;
	p[0] = static_cast<unsigned char>(name.size());
	p[1] = type;
	std::memcpy(p + ent_head, name.data(), name.size());
	i = static_cast<std::uint32_t>(l.nents++);
	ents_of(st, l)[i].off = static_cast<std::uint32_t>(l.names_len);
	l.names_len += need;
	link(st, l, i, name);
	l.live++;
	return true;
}

void remove(store &st, listing &l, std::string_view name)
{
	std::uint32_t prev;
	std::uint32_t i = find_ent(st, l, name, prev);
	if (i == no_ent)
		return;
	ent *e = ents_of(st, l);
	std::uint32_t *up = heads_of(st, l);
	std::uint32_t *sh = up + (std::size_t{1} << l.head_bits);
	if (prev == no_ent)
		up[chain(e[i].hash, l.head_bits)] = e[i].next_up;
	else
		e[prev].next_up = e[i].next_up;
	if (l.short_linked) {
		std::uint32_t *at = &sh[chain(hash_short(name), l.head_bits)];
		while (*at != i)
			at = &e[*at].next_short;
		*at = e[i].next_short;
	}
	e[i].off = no_ent;
	l.live--;
}

bool reserve(store &st, std::string_view path, std::size_t len)
{
	for (listing &old : st.lists)
		if (old.used && same_path(old, path))
			drop(st, old);
	if (free_entry(st) == nullptr && !drop_oldest(st, nullptr))
		return false;
	return room(st, nullptr, len);
}

// The stretch is laid out relative to its base (names, index, heads), so
// a copy of its bytes anywhere is the same listing.
listing *copy_in(store &st, const listing &l, const unsigned char *from)
{
	if (!l.used || l.filling || st.top + l.len > st.cap ||
	    (st.ent_limit != 0 && l.live > st.ent_limit))
		return nullptr;
	listing *to = free_entry(st);
	if (to == nullptr)
		return nullptr;
	*to = l;
	to->watched = false;
	to->settled = false;
	to->base = st.top;
	to->used_at = ++st.clock;
	std::memcpy(st.arena + st.top, from + l.base, l.len);
	st.top += l.len;
	st.keys[to - st.lists] = path_key(to->path_hash);
	return to;
}

void drop(store &st, listing &l)
{
	if (!l.used)
		return;
	cut(st, l.base, l.len);
	l.used = false;
	st.keys[&l - st.lists] = 0;
	if (st.last_found == &l)
		st.last_found = nullptr;
}

void drop_below(store &st, std::string_view dir)
{
	for (listing &t : st.lists)
		if (t.used && !t.filling && below(path_of(t), dir))
			drop(st, t);
}

void drop_all(store &st)
{
	for (listing &t : st.lists)
		if (t.used && !t.filling)
			drop(st, t);
}

void clear(store &st)
{
	for (listing &t : st.lists)
		t.used = false;
	for (std::uint64_t &k : st.keys)
		k = 0;
	st.last_found = nullptr;
	if (st.arena != nullptr)
		sys.munmap(st.arena, st.cap);
	st.arena = nullptr;
	st.cap = st.top = 0;
}

}
