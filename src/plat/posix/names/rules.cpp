// The matching rules of host entries.  The 8.3 form is the file-name
// module's own split, so a name the program canonicalised and the host
// entry it came from always meet.
#include "plat_hostrules.h"

#include "fnstuff.h"

namespace plat {

bool same_short(std::string_view entry, std::string_view comp)
{
	filvet::short_form f = filvet::split_short(entry);
	if (f.base.size() + f.ext.size() != comp.size())
		return false;
	std::size_t i = 0;
	for (char c : f.base)
		if (upper(c) != comp[i++])
			return false;
	for (char c : f.ext)
		if (upper(c) != comp[i++])
			return false;
	return true;
}

tier match_tier(std::string_view entry, std::string_view comp,
    bool short_names)
{
	if (entry == comp)
		return tier_exact;
	if (same_nocase(entry, comp))
		return tier_nocase;
	if (short_names && same_short(entry, comp))
		return tier_short;
	return tier_none;
}

std::uint32_t hash_bytes(std::string_view s)
{
	std::uint32_t h = hash_seed;
	for (char c : s)
		h = hash_add(h, c);
	return h;
}

std::uint32_t hash_upper(std::string_view s)
{
	std::uint32_t h = hash_seed;
	for (char c : s)
		h = hash_add(h, upper(c));
	return h;
}

std::uint32_t hash_short(std::string_view entry)
{
	filvet::short_form f = filvet::split_short(entry);
	std::uint32_t h = hash_upper(f.base);
	for (char c : f.ext)
		h = hash_add(h, upper(c));
	return h;
}

}
