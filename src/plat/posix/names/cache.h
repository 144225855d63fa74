// What the program's lookups keep between names, as the watches and the
// mount table need to reach it: the program's listings, and the walk of
// the last name's directory, which an event may make old.  Only the
// names folder includes this header.
#pragma once
#include "listing.h"

#include <string_view>

namespace plat::names {

// The program's own listings.
store &kept();

// An event on the directory dir about its entry name (empty: about the
// directory itself): the walk found last no longer holds if it went
// through that entry.
void walk_may_change(std::string_view dir, std::string_view name);

// The walk found last no longer holds.
void walk_changed();

}
