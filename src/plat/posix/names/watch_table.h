// The table of watched directories, kept as a tree: each directory is an
// entry of its parent by name, so that a tree of some thousands of
// directories takes a few dozen bytes each, and every path is found from
// its root ("." or "/") one component at a time through an index, never
// by a scan.  Invariant: the parent of every entry is in the table, so
// whatever is watched below a directory is its entry's subtree.  It is
// only a table: what a watch means is watches.cpp's.  Only the names
// folder includes this header.
#pragma once
#include "plat_dircache.h"	// host_path_size

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat::names {

using node = std::uint32_t;
constexpr node no_node = 0xffffffffu;

// The most entries the table can hold: the watches that a real tree of a
// few thousand directories needs, well below the user's usual limit.
constexpr std::size_t table_size = 8192;

// Whether the table has its memory, mapped on the first call.  Until
// then it is empty, and nothing may be added.
bool wt_ready();

// The entry name below parent; no_node as parent for the roots, whose
// names are "." and "/".
node wt_find(node parent, std::string_view name);

// The entry of the path dir, as the walk spells it; no_node when it is
// not in the table.
node wt_find_path(std::string_view dir);

// Adds name below parent (which is in the table), watched as wd.  Returns
// the entry, used just now; no_node when the table is full or the name is
// longer than a host name.
node wt_add(node parent, std::string_view name, int wd);

// Removes an entry that has nothing below it.
void wt_remove(node n);

// An entry at or below n with nothing below it: the subtree of n goes
// by removing these until n itself is one.
node wt_leaf(node n);

node wt_parent(node n);
int wt_wd(node n);

// The entry was used: the one used longest ago gives way first.
void wt_touch(node n);

// The entry used longest ago; no_node when the table is empty.  A path's
// entries are touched from the top down, so everything below it was used
// about as long ago: its subtree is what gives way.
node wt_oldest();

std::size_t wt_count();

// The path of n, as the walk spells it, into out; its length.
std::size_t wt_path(node n, char (&out)[host_path_size]);

// An entry watched as wd that mark has not marked yet, now marked; no_node
// when there is none.  Marks go with the next number.
node wt_next_with_wd(int wd, std::uint32_t mark);

// Whether an entry is watched as wd.
bool wt_wd_used(int wd);

// Every entry: those below wt_end() that wt_used says are.
node wt_end();
bool wt_used(node n);

// Forgets every entry, and gives the memory back.
void wt_clear();

}
