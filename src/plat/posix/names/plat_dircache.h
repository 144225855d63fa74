// Looking names up in host directories from kept listings that are always
// current.
//
// A directory whose names had to be read (a name not spelled as on disk)
// is kept as a listing, and lookups in it are answered from the listing
// by all three tiers with no host call, for as long as the listing is
// known to answer as a reading made then would: the host watches the
// directory, and every directory on the path to it, for changes
// (inotify), and what it reports is applied to the listing; the mount
// table is watched for file systems mounted or unmounted on the way.
// Where the host cannot watch, a listing is trusted only while the
// directory's status (device, inode, change and modification times),
// taken again for each lookup, is the one it was read with.  So too
// before watching pays: a small job sets no watch, since a process that
// ends holding one waits for the kernel.
//
// Listings live in an arena that the platform maps itself and that grows
// with the largest directory met, up to arena_ceiling; a directory whose
// listing would not fit below it is read for every lookup (exact, slow).
// Listings are kept under the host path of their directory, as the walk
// of a name spells it; the process never changes its current directory.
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

// The most memory the listings may take.  With names of about a dozen
// bytes a listing takes some 40 bytes an entry, so this keeps directories
// of up to about 6 million entries.
constexpr std::size_t arena_ceiling = std::size_t{256} << 20;

// An entry that a lookup found.
struct dir_entry {
	char name[host_name_size];
	bool regular;	// a regular file itself, not a link to one
};

// Takes in the changes that the host reported since the last call.  Called
// at the start of every open, so that what follows answers as of then.
void dir_refresh();

// Takes in the file systems mounted or unmounted since the last look, as
// every use of a listing does first; once in an open.  For a walk that
// went by other spellings than the exact ones.
void dir_mounts();

// Answers a lookup of comp in the directory at the host path dir from its
// listing, if a current one is kept.  short_names asks for the 8.3 tier;
// reading says that the name is opened for reading, where an entry found
// as spelled with another beside it that differs only in case is more
// than one (names::deciding).
// Returns 1 with the entry in found, -1 with dos::errnum set when a tier
// finds more than one entry, 0 when no tier finds any, 2 when no current
// listing of dir is kept.
int dir_cached(const char *dir, std::string_view comp, bool short_names,
    bool reading, dir_entry &found);

// Reads the directory at dir and answers as dir_cached, never 2; keeps
// the listing when it fits.  host_err is the first host error met (0:
// none); a directory that could not be read matches nothing, and what the
// error means is the caller's to decide.
int dir_lookup(const char *dir, std::string_view comp, bool short_names,
    bool reading, dir_entry &found, int &host_err);

// Watches dir and every directory on the path to it; true when all are
// watched, so that what was learnt on the way holds until dir_stamp()
// changes.  False where the host cannot watch them, where mounts asks
// for the mount table to be watched too and it cannot be, and before
// watches are wanted.
bool dir_watch_path(const char *dir, bool mounts);

// Whether directories are to be watched from now on: once the job has
// shown that watches pay.
bool dir_watches_wanted();

// The list of the names to come is open on fd: a long one pays for
// watches from the start.
void dir_list_ahead(int fd);

// Changes whenever a watched directory may have changed.
unsigned dir_stamp();

// Tells the cache that the program made an entry in the directory dir.
void dir_changed(const char *dir);

// Gives up the descriptors of the watches and the mount table, so that
// the program can have them; from then on listings are checked by status.
// False when none was held.
bool dir_give_up_fd();

// For tests: keep no listing of more than n entries (0: no such limit);
// whether directories are watched (false: checked by status); forget every
// listing and watch, as a new run starts with none.
void dircache_limit(std::size_t n);
void dircache_watch(bool on);
void dircache_clear();

// For tests: hold no more than n watches (0: the usual bound, some
// thousands), so that a small tree shows what a big one does beyond it.
void dircache_watch_limit(std::size_t n);

// For tests: watch from the first reading, rather than once watches pay;
// it lasts through dircache_clear.
void dircache_watch_at_once(bool on);

// For tests: whether directories are being watched now.
bool dircache_watching();

}
