// The shelf: listings that one thread has read, put out for another to
// copy.  The list scanner reads the directories of the names ahead of the
// program; what it read is put on the shelf, and the program's lookup
// copies a listing from it instead of reading the directory again, when
// the listing answers as a reading of its own would (dircache.cpp says
// when).  Who read a listing does not matter: a listing is what one
// reading saw, with the status the directory had before it.
//
// The shelf holds a fixed count of listings in a fixed arena, mapped
// once; a new one pushes out the oldest, so its memory does not grow with
// the list.  Only the names folder and the list scanner include this
// header.
#pragma once
#include "listing.h"

#include <string_view>

namespace plat::names {

// Puts a copy of l, a finished listing of the store from, on the shelf, in
// place of any older one of its path.  A listing too big for the shelf
// is left out.  The copy is made under the shelf's lock, bytes only.
void shelve(const store &from, const listing &l);

// Copies the listing of dir from the shelf into st, as copy_in does, and
// returns it; null when none is there, when the shelf's lock is held by
// another thread (its caller never waits: it reads the directory itself),
// or when st has no room.  Makes room in st first (reserve), so it may
// make host calls, but never while it holds the lock.
listing *unshelve(store &st, std::string_view dir);

// Takes every listing off the shelf (tests: a new run starts with none).
void shelf_clear();

}
