// Writing a new baseline: its rules and records as the pass goes, then
// the list and the CRC file of the files filvet checks as themselves,
// made from the new records, and the whole put in force (state.h).
#pragma once
#include "records.h"
#include "state.h"

namespace audit {

// Starts a new baseline of the tree (absolute), with the walk's rules
// (exclude.h).  0 or status_failed after a diagnostic.
int new_baseline(state &s, const char *tree_dir);

// One record of it, in the walk's order.
void add_record(const record &r);

// Writes the list and the CRC file and puts the baseline in force; or,
// on any failure, removes it and keeps the old one.  0 or status_failed
// after a diagnostic.
int finish_baseline(state &s);

// Removes the new baseline.
void drop_baseline(state &s);

}
