// File names: the canonical form that the program opens, reports and
// stores, and the display form of its diagnostics.
#pragma once
#include <cstddef>

namespace filvet {

// Every name the program keeps lives in a buffer of this size.
constexpr std::size_t name_size = 80;

// Canonical form, in place: upper case, backslashes, ended at the first
// newline, the last component cut to 8.3, a drive-only name completed with
// the drive's current directory.  The buffer must have all name_size bytes.
char *fix_name(char *name);

// Canonical form, then lower case with forward slashes, in place.
char *show_name(char *name);

// 1 when the last component of the name is "." or "..".
int is_dot_name(const char *name);

// The directory and the file name joined by one backslash, in a buffer of
// the module's that holds it until the next join; null when it would not
// fit in a name buffer.
char *join_name(const char *dir, const char *file);

}
