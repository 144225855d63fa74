// Looking names up in host directories by the case-blind and the 8.3
// tiers, from a cache of directory listings of fixed size.
//
// A listing is kept under the directory's device, inode, change time and
// modification time, and used only while the directory still has all four:
// a directory changed by anyone is read again.  A listing is kept only when
// the directory's last change is older than the clock when the reading
// began, so that a change in the same clock tick cannot hide behind an
// unchanged time; on a file system with whole-second times, only when it is
// two seconds older.  A directory too big for the cache is kept a window at
// a time: the names from the one looked up onward, in the order of their
// upper-case forms, as many as fit.  Only platform code includes this
// header.
#pragma once
#include <climits>
#include <cstddef>
#include <string_view>

#include <sys/stat.h>

namespace plat {

constexpr std::size_t host_name_size = NAME_MAX + 1;

// Finds the entries of the directory at the host path dir that match comp
// without regard to ASCII case or, when none does and short_names is set,
// by their 8.3 form.  st is the directory's status, just taken (null: not
// known, and nothing is kept).  Returns 1 with the host name in found, 0
// when nothing matches or the directory cannot be read, -1 with
// dos::errnum set when more than one entry matches or no descriptor is
// left.
int dir_lookup(const char *dir, const struct stat *st, std::string_view comp,
    bool short_names, char (&found)[host_name_size]);

// Tells the cache that the program made an entry in the directory dir.
void dir_changed(const char *dir);

// For tests: keep at most n entries of one listing (0: as many as fit),
// and forget every listing.
void dircache_limit(std::size_t n);
void dircache_clear();

}
