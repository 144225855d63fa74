// What the platform needs to know of a file system by its type (statfs's
// f_type): whether its time stamps are fine, whether changes may be made
// where the host does not hear of them.  Only platform code includes this
// header.
#pragma once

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

}
