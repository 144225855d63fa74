// The exit status of filvet-audit: the OR of what check found, or 16.
#pragma once

namespace audit {

constexpr int status_added = 1;		// a file in the tree, not in the baseline
constexpr int status_missing = 2;	// in the baseline, not in the tree
constexpr int status_changed = 4;	// content, type, mode, owner or group
constexpr int status_unchecked = 8;	// a file that could not be read
// The audit could not run: a usage error, the state missing, damaged or
// of an unknown version, the tree gone, nothing to check, the digest not
// as expected, another audit of the same state running, or the new
// baseline not written.
constexpr int status_failed = 16;

}
