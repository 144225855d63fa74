// Looking names up in host directories from a cache of directory listings
// of fixed size.
//
// Within one run a directory's listing, once read, is trusted: a name
// looked up in it is answered from the listing by all three tiers, with no
// host call, and the answer is the one a lookup made when the directory
// was read would give.  A change that another process makes after that is
// one made after the lookup.  Only a name the listing lacks is looked for
// on the host again, so that a file made since is still found.  The
// program's own creates drop the listing of their directory.
//
// Listings are kept under the host path of their directory, as the walk of
// a name spells it; the process never changes its current directory.  A
// directory too big for the cache is kept a window at a time (the names
// from the one looked up onward, in the order of their upper-case forms,
// as many as fit), and a window is used only while the directory still
// has the device, inode, change and modification times it was read with.
// Only platform code includes this header.
#pragma once
#include "plat_handle.h"

#include <climits>
#include <cstddef>
#include <string_view>

#include <sys/stat.h>

namespace plat {

constexpr std::size_t host_name_size = NAME_MAX + 1;
// Room for a name of 79 characters whose last component has become a long
// host name.
constexpr std::size_t host_path_size = 1024;

// An entry that a lookup found.
struct dir_entry {
	char name[host_name_size];
	bool regular;	// a regular file itself, not a link to one
};

// Answers a lookup of comp in the directory at the host path dir from its
// listing, if one is kept whole; makes no host call.  short_names asks for
// the 8.3 tier.  Returns 1 with the entry in found, -1 with dos::errnum
// set when a tier finds more than one entry, 0 when no tier finds any, 2
// when no whole listing of dir is kept.
int dir_cached(const char *dir, std::string_view comp, bool short_names,
    dir_entry &found);

// Finds comp in the directory at dir by the case-blind and 8.3 tiers,
// once the exact name was looked for on the host and not found: from the
// kept listing or window while the directory's status shows it current,
// else by reading the directory.  st is the directory's status, just taken
// (null: not known).  Returns as dir_cached, never 2.  host_err is the
// first host error met (0: none); a directory that could not be read
// matches nothing, and what the error means is the caller's to decide.
int dir_lookup(const char *dir, const struct stat *st, std::string_view comp,
    bool short_names, dir_entry &found, int &host_err);

// Tells the cache that the program made an entry in the directory dir.
void dir_changed(const char *dir);

// For tests: keep at most n entries of one listing (0: as many as fit),
// and forget every listing, as a new run starts with none.
void dircache_limit(std::size_t n);
void dircache_clear();

// Counts the calls of dircache_clear, so that what was learnt from the
// listings before one can be told from what was learnt after.
unsigned dircache_epoch();

}
