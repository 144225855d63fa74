// File names: the canonical form that the program opens, reports and
// stores, and the display form of its diagnostics.
#include "fnstuff.h"
#include "dos_sys.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace filvet {

[[gnu::used, gnu::retain]] static const char fnstuff_id[] =
    "@(#)fnstuff v1.0 (27Dec87) File name forms for filvet; may be freely copied and used.";

namespace {

// The parts of the name last split, shared by every call and emptied at
// the start of each fix_name.
std::array<char, 3> drive_part;		// drive character and colon
std::array<char, 66> dir_part;		// up to and including the last backslash
std::array<char, 9> name_part;		// last component before its extension
std::array<char, 5> ext_part;		// last dot and up to three more

// Holds the last joined name until the next successful join.
std::array<char, name_size> joined;

struct split_result {
	bool drive;
	bool dir;
};

// Copy text into a part, losing whatever does not fit.
void set_part(char *part, std::size_t size, std::string_view text)
{
	std::size_t n = text.copy(part, size - 1);
	part[n] = '\0';
}

// Append text to a name buffer at position at; the buffer always keeps
// room for its terminator.
std::size_t put(char *name, std::size_t at, std::string_view text)
{
	if (at + 1 < name_size)
		at += text.copy(name + at, name_size - 1 - at);
	return at;
}

bool is_sep(char c)
{
	return c == '\\' || c == '/';
}

// Each character as the canonical form has it: letters in upper case,
// '/' as the separator '\\'.
constexpr auto canon_char = [] {
	std::array<char, 256> t{};
	for (unsigned c = 0; c < 256; c++)
		t[c] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') :
		    c == '/' ? '\\' : static_cast<char>(c);
	return t;
}();

static_assert(canon_char['a'] == 'A' && canon_char['z'] == 'Z' &&
    canon_char['/'] == '\\' && canon_char['{'] == '{' &&
    canon_char[0xE1] == static_cast<char>(0xE1));

}

// Break the name into the four parts, each cut to its own size.
static split_result split_name(std::string_view rest)
{
	split_result found = {false, false};

	std::size_t skip = rest.find_first_not_of(' ');
	rest.remove_prefix(skip == std::string_view::npos ? rest.size() : skip);

	// Only the second character can mark a drive, whatever comes first.
	if (rest.size() >= 2 && rest[1] == ':') {
		set_part(drive_part.data(), drive_part.size(), rest.substr(0, 2));
		rest.remove_prefix(2);
		found.drive = true;
	}

	std::size_t slash = rest.rfind('\\');
	if (slash != std::string_view::npos) {
		set_part(dir_part.data(), dir_part.size(), rest.substr(0, slash + 1));
		rest.remove_prefix(slash + 1);
		found.dir = true;
	}

	short_form last = split_short(rest);
	set_part(ext_part.data(), ext_part.size(), last.ext);
	set_part(name_part.data(), name_part.size(), last.base);
	return found;
}

// A drive without a directory means the drive's current directory.  A
// failed query leaves the buffer empty, which reads as the root.
static void complete_dir()
{
	std::array<char, 64> cur = {};
	int drive = static_cast<unsigned char>(drive_part[0]) - 0x40;

	dos::get_curdir(drive, cur.data());
	std::string_view text(cur.data(), cur.size() - 1);
	text = text.substr(0, text.find('\0'));

	dir_part[0] = '\\';
	set_part(dir_part.data() + 1, dir_part.size() - 1, text);
}

// Write the parts back as one name from the first byte of the buffer.
static void merge_name(char *name)
{
	std::size_t at = 0;

	if (drive_part[0] != '\0') {
		at = put(name, at, std::string_view(drive_part.data(), 1));
		at = put(name, at, ":");
	}
	std::string_view dir = dir_part.data();
	if (!dir.empty()) {
		at = put(name, at, dir);
		// Only a cut or a completed directory lacks its separator.
		if (!is_sep(dir.back()))
			at = put(name, at, "\\");
	}
	at = put(name, at, name_part.data());
	at = put(name, at, ext_part.data());
	name[at] = '\0';
}

char *fix_name(char *name)
{
	name[name_size - 1] = '\0';
	for (char *p = name; *p != '\0'; p++) {
		unsigned char c = static_cast<unsigned char>(*p);
		if (c == '\n') {
			*p = '\0';
			break;
		}
		*p = canon_char[c];
	}

	drive_part[0] = dir_part[0] = name_part[0] = ext_part[0] = '\0';
	split_result found = split_name(name);
	if (found.drive && !found.dir)
		complete_dir();
	merge_name(name);

	// A lone backslash is the root and stays.
	std::size_t len = std::string_view(name).size();
	if (len > 1 && name[len - 1] == '\\')
		name[len - 1] = '\0';
	return name;
}

char *show_name(char *name)
{
	fix_name(name);
	for (char *p = name; *p != '\0'; p++) {
		if (*p >= 'A' && *p <= 'Z')
			*p = static_cast<char>(*p - 'A' + 'a');
		else if (*p == '\\')
			*p = '/';
	}
	return name;
}

int is_dot_name(const char *name)
{
	std::string_view last = name;
	std::size_t sep = last.find_last_of("\\/");
	if (sep != std::string_view::npos)
		last.remove_prefix(sep + 1);
	return last == "." || last == ".." ? 1 : 0;
}

char *join_name(const char *dir, const char *file)
{
	std::string_view d = dir;
	std::string_view f = file;
	std::size_t at = 0;

	if (!d.empty()) {
		if (is_sep(d.back()))
			d.remove_suffix(1);
		if (d.size() + 1 + f.size() >= name_size)
			return nullptr;
		at = put(joined.data(), at, d);
		at = put(joined.data(), at, "\\");
	} else if (f.size() + 1 >= name_size)
		return nullptr;
	at = put(joined.data(), at, f);
	joined[at] = '\0';
	return joined.data();
}

}
