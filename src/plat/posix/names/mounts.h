// The mount table: whether a file system was mounted or unmounted since
// the last look, which no watch of a directory reports.  Only the names
// folder includes this header.
#pragma once

namespace plat::names {

// Whether the mount table can be watched (it is /proc/self/mountinfo,
// opened once when first asked for); false without /proc.
bool mounts_watched();

// Whether the mount table changed since the last call; one host call, or
// none once the table is watched through a ring.
bool mounts_changed();

// Says that an open has begun with a look at the table: after a few, the
// table is watched through a ring, which costs about a millisecond to set
// up, as much as a job of one file takes.
void mounts_seen_in_open();

// Gives the descriptor up; the table is not watched again until
// mounts_reset.  False when none was held.
bool mounts_give_up();

// Forgets the descriptor and whether it could be had, as a new run
// starts.
void mounts_reset();

}
