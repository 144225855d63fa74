// What the platform needs to know of a file system by its type (statfs's
// f_type): whether its time stamps are fine, whether changes may be made
// where the host does not hear of them; and when a file's time stamps show
// every later change.  Only platform code includes this header.
#pragma once
#include <cstdint>

#include <time.h>

namespace plat {

// File systems whose time stamps are the kernel's own, from its clock,
// finer than a second: a change shows in the times unless it comes in the
// same clock tick.  Elsewhere times may come in steps of seconds (vfat
// keeps modification times in 2-second steps).
bool fs_times_fine(unsigned long type);

// Network and user-space file systems: another machine or process may
// change them without the host's knowledge, so no watch reports it.
bool fs_remote(unsigned long type);

// How many seconds a file system's time stamps may lag a change where
// they are not fine.
constexpr long coarse_time_step = 2;

// Whether a file's or a directory's time stamps (ctime, mtime: a status
// taken before a reading or after it) lie far enough before the moment
// the reading began (began, by the fine clock, CLOCK_REALTIME) that any
// change made since would have moved them; only then does the same status
// taken later tell that nothing changed.  fine: the file system's times
// are fine (fs_times_fine).  Every answer that stands on a status rather
// than a reading of its own (a helper's checksum, the large-file split's,
// a directory's listing checked by status) asks this one rule.
//
// Why it holds.  The host stamps a change from its coarse clock, which
// lags the fine one by up to a tick (and may move late, under load), and
// the file system keeps the stamp to its own precision: the nanosecond
// where its times are fine, whole seconds where it keeps no finer (ext4 on
// small inodes: a change time of 0 ns tells), steps of up to
// coarse_time_step seconds elsewhere (vfat: 2 s).  A change made at or
// after began thus bears a stamp no earlier than began less a tick and a
// step.  A stamp before began by more than two ticks, 1 ms and the step
// cannot be one.  Where the times are fine the change time alone tells
// (the host moves it at every change); elsewhere the modification time
// must be as old too.
bool settled(const struct timespec &ctime, const struct timespec &mtime,
    const struct timespec &began, bool fine);

// The tick of the coarse clock that the host stamps files from, in
// nanoseconds (10 ms where the host does not tell); learnt at the first
// call, which any thread may make.
std::int64_t clock_tick_ns();

}
