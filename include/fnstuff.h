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

// Each character as the canonical form has it: ASCII letters in upper
// case, '/' as the separator '\\'.
constexpr char canon_char(char c)
{
	return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') :
	    c == '/' ? '\\' : c;
}

// Appends text to a name buffer of name_size bytes at position at,
// losing what would not leave room for the terminator; returns the new
// end.
constexpr std::size_t put_name(char *name, std::size_t at,
    std::string_view text)
{
	for (char c : text)
		if (at + 1 < name_size)
			name[at++] = c;
	return at;
}

// The most of a directory part that the canonical form keeps, its last
// backslash included.
constexpr std::size_t dir_keep = 65;

// How a name in canonical form begins.
enum name_start {
	starts_plain,		// with no drive
	starts_drive,		// with a drive and a directory part:
				// "C:\UTIL\X.EXE", "C:UTIL\X.EXE"
	starts_drive_only,	// with a drive and at once the last
				// component: "C:X.EXE", "C:"
};

// The canonical form, in place, from the name alone: no state, no
// question to the system.  Each character as canon_char has it, the name
// ended at its first newline and at its 80th byte, the blanks before it
// dropped; a drive (any character and a colon) kept, the directory part
// up to the last backslash cut to dir_keep characters and ended by a
// backslash, the last component cut to 8.3, all of it cut to fit the
// buffer, and a backslash at the end dropped unless it is all there is.
// A drive without a directory part stays so: fix_name completes it with
// the drive's current directory.  The buffer must have all name_size
// bytes.
constexpr name_start canonical_name(char *name)
{
	name[name_size - 1] = '\0';
	std::size_t len = 0;
	for (; name[len] != '\0'; len++) {
		if (name[len] == '\n') {
			name[len] = '\0';
			break;
		}
		name[len] = canon_char(name[len]);
	}
	std::string_view rest(name, len);
	std::size_t skip = rest.find_first_not_of(' ');
	rest.remove_prefix(skip == std::string_view::npos ? rest.size() : skip);

	// Only the second character can mark a drive, whatever comes first.
	name_start start = starts_plain;
	std::string_view drive;
	if (rest.size() >= 2 && rest[1] == ':') {
		drive = rest.substr(0, 2);
		rest.remove_prefix(2);
		start = starts_drive_only;
	}
	std::string_view dir;
	std::size_t slash = rest.rfind('\\');
	if (slash != std::string_view::npos) {
		dir = rest.substr(0, slash + 1).substr(0, dir_keep);
		rest.remove_prefix(slash + 1);
		if (start == starts_drive_only)
			start = starts_drive;
	}
	short_form last = split_short(rest);

	// The parts are views of the name: the new name is made beside it.
	char made[name_size] = {};
	std::size_t at = put_name(made, 0, drive);
	if (!dir.empty()) {
		at = put_name(made, at, dir);
		// Only a cut directory lacks its separator.
		if (dir.back() != '\\')
			at = put_name(made, at, "\\");
	}
	at = put_name(made, at, last.base);
	at = put_name(made, at, last.ext);
	for (std::size_t i = 0; i < at; i++)
		name[i] = made[i];
	name[at] = '\0';
	// A lone backslash is the root and stays.
	if (at > 1 && name[at - 1] == '\\')
		name[at - 1] = '\0';
	return start;
}

// Canonical form, in place: canonical_name, and a drive without a
// directory part completed with the drive's current directory.  The
// buffer must have all name_size bytes.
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
