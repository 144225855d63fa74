// The exclusion rules of a walk: shell patterns (fnmatch, no flags), each
// matched against the path under the tree and against the last component,
// as rsync --exclude and mtree -X match them; a pattern that begins with
// '/' only against the path under the tree, as rsync anchors one.  filvet-list and filvet-audit
// share them, so that the list filvet-list prints is the dry run of an
// audit's rules.
#pragma once
#include <cstddef>

namespace tree {

// Adds a pattern (copied).
void exclude_add(const char *pattern);

// Adds the patterns of a file, one a line; blank lines and lines that
// begin with '#' are skipped.  False with errno set when it cannot be
// read to its end.
bool exclude_from(const char *file);

// Whether a path under the tree ("bin/x", no leading "./"), whose last
// component is last, is left out.
bool excluded(const char *under, const char *last);

std::size_t exclude_count();
const char *exclude_pattern(std::size_t i);

}
