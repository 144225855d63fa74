// File names: the canonical form that the program opens, reports and
// stores, and the display form of its diagnostics.
#pragma once
#include <cstddef>
#include <string_view>

namespace filvet {

// Every name the program keeps lives in a buffer of this size.
constexpr std::size_t name_size = 80;

// The 8.3 form of a last component: the name part before the last dot cut
// to 8 characters, the extension from the last dot cut to 4 (the dot and
// three).  The canonical form cuts a last component so, and the host's
// name matching cuts a host entry so to compare it with one.
struct short_form {
	std::string_view base, ext;
};

constexpr short_form split_short(std::string_view last)
{
	std::size_t dot = last.rfind('.');
	std::string_view base = dot == std::string_view::npos ? last :
	    last.substr(0, dot);
	std::string_view ext = dot == std::string_view::npos ? std::string_view() :
	    last.substr(dot, 4);
	return {base.substr(0, 8), ext};
}

static_assert(split_short("longfilename.text").base == "longfile" &&
    split_short("longfilename.text").ext == ".tex");
static_assert(split_short("a.b.c").base == "a.b" &&
    split_short("a.b.c").ext == ".c");
static_assert(split_short("NAME.").ext == "." &&
    split_short(".profile").base.empty());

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
