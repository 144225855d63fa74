// The shelf's listings, under a lock of their own.
//
// Invariants, under shelf_lock:
// - a place i holds a listing when keys[i] is not 0; its bytes lie at
//   [from[i], to[i]) of the arena, base and len of lists[i] say the same,
//   and no two listings held overlap there;
// - no two listings held have the same path.
// The arena is filled as a ring: the next listing goes at `at`, or at 0
// when it would not fit above; whatever lies where it goes is pushed out,
// and so is the one in the place `next`, the oldest put there.  The
// program comes to the directories in about the order the scanner read
// them, so the oldest are those it has passed.
#include "shelf.h"

#include "plat_hostcall.h"
#include "plat_hostrules.h"
#include "plat_sync.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

namespace plat::names {

namespace {

// The window of names the scanner is ahead by spans some hundreds of
// directories on a real tree; a listing of a few entries takes some 2 KiB.
// Over /usr/lib 2 MiB of listings spared the program nearly as many
// readings as 8 MiB did (it read 2,018 directories itself against 1,746),
// at 4 MB less resident memory.
constexpr std::size_t shelf_listings = 512;
constexpr std::size_t shelf_bytes = std::size_t{2} << 20;
// A bigger listing would push out most of the others; the program reads
// such a directory itself.
constexpr std::size_t shelf_largest = shelf_bytes / 4;

struct shelf {
	// All guarded by shelf_lock.
	listing lists[shelf_listings];
	std::uint64_t keys[shelf_listings];	// as a store's; 0: none
	std::size_t from[shelf_listings], to[shelf_listings];
	std::size_t next;	// the place the next listing takes
	std::size_t at;		// where its bytes go
	alignas(8) unsigned char arena[shelf_bytes];
};

host_lock shelf_lock;
// Mapped once, by the first thread that shelves, and set under the lock;
// never unmapped.  Null: nothing was ever shelved, and nothing is looked
// for.
std::atomic<shelf *> the_shelf;

// shelf_lock held for a scope; taken at once or not at all when told
// not to wait.
class hold {
public:
	explicit hold(bool wait) :
	    owns_(wait ? (shelf_lock.lock(), true) : shelf_lock.try_lock())
	{
	}
	~hold()
	{
		if (owns_)
			shelf_lock.unlock();
	}
	hold(const hold &) = delete;
	hold &operator=(const hold &) = delete;
	bool owns() const { return owns_; }

private:
	bool owns_;
};

void guarded()
{
	assert(shelf_lock.held());
}

// The place of dir's listing, or shelf_listings.
std::size_t place_of(const shelf &s, std::string_view dir)
{
	guarded();
	std::uint64_t key = path_key(hash_bytes(dir));
	for (std::size_t i = 0; i < shelf_listings; i++)
		if (s.keys[i] == key && same_path(s.lists[i], dir))
			return i;
	return shelf_listings;
}

void push_out(shelf &s, std::size_t i)
{
	guarded();
	s.keys[i] = 0;
	s.from[i] = s.to[i] = 0;
}

// The shelf, mapped on the first call.
shelf *mapped()
{
	shelf *s = the_shelf.load(std::memory_order_acquire);
	if (s != nullptr)
		return s;
	void *p = sys.mmap(nullptr, sizeof(shelf), PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	bool mine;
	{
		hold held(true);
		s = the_shelf.load(std::memory_order_relaxed);
		mine = s == nullptr;
		if (mine) {
			s = static_cast<shelf *>(p);	// zeroed: empty
			the_shelf.store(s, std::memory_order_release);
		}
	}
	if (!mine)
		sys.munmap(p, sizeof(shelf));
	return s;
}

}

void shelve(const store &from, const listing &l)
{
	if (!l.used || l.filling || l.len > shelf_largest)
		return;
	shelf *s = mapped();
	if (s == nullptr)
		return;
	hold held(true);
	std::size_t old = place_of(*s, path_of(l));
	if (old < shelf_listings)
		push_out(*s, old);
	if (s->at + l.len > shelf_bytes)
		s->at = 0;
	std::size_t end = s->at + l.len;
	for (std::size_t i = 0; i < shelf_listings; i++)
		if (s->keys[i] != 0 && s->from[i] < end && s->to[i] > s->at)
			push_out(*s, i);
	std::size_t i = s->next;
	s->next = (i + 1) % shelf_listings;
	if (s->keys[i] != 0)
		push_out(*s, i);
	listing &to = s->lists[i];
	to = l;
	to.base = s->at;
	std::memcpy(s->arena + s->at, from.arena + l.base, l.len);
	s->from[i] = s->at;
	s->to[i] = end;
	s->keys[i] = path_key(l.path_hash);
	s->at = end;
}

listing *unshelve(store &st, std::string_view dir)
{
	shelf *s = the_shelf.load(std::memory_order_acquire);
	if (s == nullptr || !reserve(st, dir, 0))
		return nullptr;
	// Once with the room st has; once more, when that was too little,
	// with room made for it outside the lock.
	for (int pass = 0; pass < 2; pass++) {
		std::size_t len;
		listing *l;
		{
			hold held(false);
			if (!held.owns())
				return nullptr;
			std::size_t i = place_of(*s, dir);
			if (i == shelf_listings)
				return nullptr;
			len = s->lists[i].len;
			l = copy_in(st, s->lists[i], s->arena);
		}
		if (l != nullptr || pass > 0 || !reserve(st, dir, len))
			return l;
	}
	return nullptr;
}

void shelf_clear()
{
	shelf *s = the_shelf.load(std::memory_order_acquire);
	if (s == nullptr)
		return;
	hold held(true);
	for (std::size_t i = 0; i < shelf_listings; i++)
		push_out(*s, i);
	s->next = s->at = 0;
}

}
