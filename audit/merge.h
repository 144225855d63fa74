// One pass of an audit: the walk of the tree merged with the baseline's
// records as they are read.  Both come in the walk's order, so each path
// is decided when both sides have passed it, and the audit holds one
// record of each side, whatever the size of the tree.
#pragma once
#include "records.h"
#include "scan.h"
#include "state.h"

namespace audit {

enum finding_kind { k_same, k_changed, k_missing, k_added, k_unchecked };

struct finding {
	finding_kind kind;
	const record *old;	// the baseline's record, or null
	const record *now;	// what the tree has, or null
	const char *name;	// the path under the tree
	std::size_t n;
	int err;		// k_unchecked: why
};

struct finding_sink {
	void *ctx;
	void (*fn)(void *ctx, const finding &f);
};

// The attributes in which two records of one path differ.
enum : unsigned {
	d_type = 1, d_content = 2, d_target = 4, d_mode = 8, d_owner = 16,
	d_group = 32
};
unsigned differences(const record &old, const record &now);

// Walks the current directory, which is the tree, against the records
// of the baseline in force (none for a new one).  0, or status_failed
// after a diagnostic; the tree that cannot be read at all is a diagnostic
// too.
int audit_pass(const state &s, bool baseline, bool name_files,
    const finding_sink &sink, scan_counts &counts);

}
