// The rules by which a host directory entry matches a component of an
// MS-DOS name, in one place for the name walk, the kept listings and the
// device names: case, separators, the 8.3 form of an entry, the tiers.
// Only platform code includes this header.
#pragma once
#include <cstdint>
#include <string_view>

namespace plat {

// Only the ASCII letters have a case.
constexpr char upper(char c)
{
	return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool is_sep(char c)
{
	return c == '\\' || c == '/';
}

constexpr bool same_nocase(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (std::size_t i = 0; i < a.size(); i++)
		if (upper(a[i]) != upper(b[i]))
			return false;
	return true;
}

// Whether the 8.3 form of a host entry, in upper case, is comp.
bool same_short(std::string_view entry, std::string_view comp);

// Which tier an entry matches comp by, the first that holds; the 8.3 tier
// only when short_names asks for it.
enum tier {
	tier_none,
	tier_exact,	// byte for byte
	tier_nocase,	// ASCII letters without regard to case
	tier_short,	// the entry's 8.3 form
};

tier match_tier(std::string_view entry, std::string_view comp,
    bool short_names);

// Hashes (FNV-1a): of bytes as they are, of their upper-case form, and of
// an entry's 8.3 form, which equals hash_upper of that form.
constexpr std::uint32_t hash_seed = 2166136261u;

constexpr std::uint32_t hash_add(std::uint32_t h, char c)
{
	return (h ^ static_cast<unsigned char>(c)) * 16777619u;
}

std::uint32_t hash_bytes(std::string_view s);
std::uint32_t hash_upper(std::string_view s);
std::uint32_t hash_short(std::string_view entry);

}
