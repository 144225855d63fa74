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

// Holds the last joined name until the next successful join.
std::array<char, name_size> joined;

bool is_sep(char c)
{
	return c == '\\' || c == '/';
}

// canonical_name of given in a buffer of name_size bytes.
constexpr bool canonical_is(std::string_view given, std::string_view form,
    name_start start)
{
	char b[name_size] = {};
	given.copy(b, name_size);
	return canonical_name(b) == start && std::string_view(b) == form;
}

static_assert(canonical_is("  sub/Dir/longfilename.text\n",
    "SUB\\DIR\\LONGFILE.TEX", starts_plain));
static_assert(canonical_is("c:x.com", "C:X.COM", starts_drive_only) &&
    canonical_is("c:\\", "C:", starts_drive) &&
    canonical_is("\\dos\\", "\\DOS", starts_plain) &&
    canonical_is("\\", "\\", starts_plain));

}

// A drive without a directory means the drive's current directory, put
// between the drive and the last component of a name in canonical form.
// A failed query leaves the buffer empty, which reads as the root.
static void complete_dir(char *name)
{
	std::array<char, 64> cur = {};
	int drive = static_cast<unsigned char>(name[0]) - 0x40;

	dos::get_curdir(drive, cur.data());
	std::string_view text(cur.data(), cur.size() - 1);
	text = text.substr(0, text.find('\0'));

	std::array<char, name_size> last;
	std::size_t n = std::string_view(name + 2).copy(last.data(), last.size());
	std::size_t at = put_name(name, 2, "\\");
	at = put_name(name, at, text);
	// A backslash after the directory, unless the answer is empty (the
	// root) or ends in a separator.
	if (!text.empty() && !is_sep(text.back()))
		at = put_name(name, at, "\\");
	at = put_name(name, at, std::string_view(last.data(), n));
	name[at] = '\0';
	if (at > 1 && name[at - 1] == '\\')
		name[at - 1] = '\0';
}

char *fix_name(char *name)
{
	if (canonical_name(name) == starts_drive_only)
		complete_dir(name);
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
		at = put_name(joined.data(), at, d);
		at = put_name(joined.data(), at, "\\");
	} else if (f.size() + 1 >= name_size)
		return nullptr;
	at = put_name(joined.data(), at, f);
	joined[at] = '\0';
	return joined.data();
}

}
