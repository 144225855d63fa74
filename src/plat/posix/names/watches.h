// The watches that keep the program's listings current: every listed
// directory and every directory on the path to it is watched (inotify),
// and what the host reports is applied to the listings.  Only the names
// folder includes this header.
#pragma once
#include <cstddef>
#include <string_view>

namespace plat::names {

// Watches dir and every directory on the way to it, from the top down.
// False where one of them cannot be watched: a file system whose changes
// the host may not hear of, a symbolic link on the way (what it points
// through is not watched), no watches to be had.
bool watch_path(std::string_view dir);

// Whether the watch of dir is on the directory that dir names now: false
// when it is not (and then dir's watch, and every listing and watch below
// it, are forgotten).  Asked where no event or look at the mount table
// can tell: after a directory was read without the mount table, and as
// the watches take in a listing read before them.
bool watch_holds(std::string_view dir);

// Takes in what the host reported since the last call.
void take_events();

// Checks every watch against the directory its path names now, and
// forgets those that no longer match (with everything below them).
void check_watches();

bool watching();

// Stops watching: from here on every listing is checked by its status.
void stop_watching();

// Gives up the descriptor for the rest of the run.  False when none was
// held.
bool watches_give_up();

// Whether watches may be used (tests; a new run may).
void watches_allow(bool on);

// For tests: hold no more than n watches (0: the usual bound).
void watches_bound(std::size_t n);

}
