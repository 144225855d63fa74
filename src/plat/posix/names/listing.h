// Kept listings of host directories and their index: the names of a
// directory with their types, found by the three tiers with no host call.
//
// A store holds the listings of one user of them: the program's lookups
// keep one, kept current by the watches (watches.h) or checked by status
// (dircache.cpp); the engine's list scanner keeps another, which may be
// old, because what it finds is only a guess.  A store knows nothing of
// currency: its user says when a listing is no longer right.  A listing
// may be copied from one store to another (copy_in): the program takes
// one the scanner has just read (shelf.h).
//
// Each listing is one stretch of an arena that the store maps itself:
// its names (a length byte, the type, the bytes), then an index of the
// entries with their links in two hash chains (by the upper-case form, by
// the 8.3 form), then the chain heads.  Both the names and the index have
// room to spare, so that an entry the host reports as made or removed is
// put in or taken out in place; a listing that runs out of room is laid
// out again, bigger, at the top of the arena.  Dropping a listing moves
// the later ones down.  Only platform code includes this header.
#pragma once
#include "plat_dircache.h"	// dir_entry, host_path_size

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/stat.h>

namespace plat::names {

constexpr std::size_t max_listings = 64;

struct listing {
	bool used;
	bool filling;			// being read
	bool watched;			// kept current by the watches
	char path[host_path_size];	// the directory, as the walk spells it
	std::size_t path_len;
	std::uint32_t path_hash;
	dev_t dev;
	ino_t ino;
	struct timespec mtime, ctime;	// as it was read
	struct timespec read_at;	// by the fine clock, before the reading
	bool settled;			// its times show any later change
	std::size_t base, len;		// its stretch of the arena
	std::size_t names_len, names_cap;	// from base
	std::size_t nents, ents_cap;	// entries made (live or gone), room
	std::size_t live;		// entries there now
	std::size_t ents_at;		// from base
	unsigned head_bits;		// each chain has 1 << head_bits heads
	bool short_linked;		// the 8.3 chains are made
	unsigned long used_at;
};

struct store {
	unsigned char *arena;
	std::size_t cap, top;
	listing lists[max_listings];
	// The path hashes of the listings that can answer, packed apart
	// from the listings so that a lookup looks at a few cache lines;
	// 0 for one that cannot.
	std::uint64_t keys[max_listings];
	unsigned long clock;
	std::size_t ent_limit;		// for tests; 0: none
	listing *last_found;
	// What a reading gets from the host, a buffer at a time: each
	// store has its own, so that stores on two threads share nothing.
	alignas(8) char dents[32768];
};

// What one lookup asks.
struct query {
	std::string_view comp;
	bool short_names;	// the 8.3 tier too
};

// What each tier found: how many entries, and the first of them.
struct matches {
	int count = 0;
	unsigned char type;
	char first[host_name_size];
};

struct tiers {
	matches exact, nocase, shortm;
};

// The listing of the directory at path, if one is kept; null when not.
listing *find(store &st, std::string_view path);

// Answers q from the listing l into t.
void lookup(store &st, listing &l, const query &q, tiers &t);

// The first tier that found anything decides: 1 with its entry in m, 0
// when none did, -1 when it found more than one.  For reading, an entry
// found as spelled is not alone when another differs from it only in
// case (ls beside LS for the component LS): a file planted beside
// another under the exact spelling must never stand in for it, so that
// is more than one too.  Creating keeps the exact entry.
int deciding(const tiers &t, bool reading, const matches *&m);

// deciding, with the entry in found; -1 sets dos::errnum.
int decide(const tiers &t, bool reading, dir_entry &found);

// Reads the directory at dir, keeps its listing when it fits, and answers
// q into t: from the listing kept, or, where it cannot be kept, by
// matching each entry as it is read.  The caller has watched it before, if
// it can (the listing's watched flag is the caller's to set).  A directory
// that cannot be opened or read to its end matches nothing and is not
// kept.
// host_err is the first host error met.  Returns the listing kept, or
// null.
listing *read(store &st, const char *dir, const query &q, tiers &t,
    int &host_err);

// An entry that the host reported as made (or put there by a rename,
// perhaps over another): the listing has it, with the type given.  False
// when it cannot be kept, and the listing is then dropped.
bool put(store &st, listing &l, std::string_view name, unsigned char type);

// An entry that the host reported as removed (or renamed away).
void remove(store &st, listing &l, std::string_view name);

// Makes room in st for a listing of len bytes of the directory at path
// to be copied in (copy_in), as a reading makes room: a free entry, the
// arena's room, and no other listing of that path.  Others may go, and
// the arena may grow.  False when there is no such room.
bool reserve(store &st, std::string_view path, std::size_t len);

// A copy of the finished listing l, whose stretch lies in the arena from
// (another store's), put into st at the top of its arena, as it was read:
// its watched and settled flags are cleared, for its new user to set.
// Only bytes are copied, no host call is made, so that it may be done
// under a lock that another thread waits for.  Null when st lacks the
// room or the free entry for it (see reserve), or keeps no listing that
// big (ent_limit).
listing *copy_in(store &st, const listing &l, const unsigned char *from);

void drop(store &st, listing &l);
// Drops every listing at or below dir (both as the walk spells them).
void drop_below(store &st, std::string_view dir);
void drop_all(store &st);
// Forgets every listing and gives the arena back.
void clear(store &st);

// Whether path is at or below the directory dir, both as the walk spells
// them ("." the current directory, "/" the root).
bool below(std::string_view path, std::string_view dir);

inline std::string_view path_of(const listing &l)
{
	return {l.path, l.path_len};
}

inline bool same_path(const listing &l, std::string_view path)
{
	return path_of(l) == path;
}

// A listing's key in a store's keys (or the shelf's): never 0, which
// marks a place that holds none.
inline std::uint64_t path_key(std::uint32_t path_hash)
{
	return std::uint64_t{1} << 32 | path_hash;
}

}
