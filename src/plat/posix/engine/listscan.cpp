// The list scanner's side of the parallel engine: names read from a list
// or CRC file by the streams' own reading of lines and records, over bytes
// of its own, made canonical by the file-name module's canonical form, and
// found on the host by the three tiers from directory listings of its own,
// kept by the program's listing code.
//
// It runs on a helper thread, so it shares no state with the program's
// streams, file-name module or directory cache: the reading and the
// canonical form that it shares with them keep none, and its listings
// are a store of its own.  What it reads it also puts on the shelf
// (shelf.h), under the shelf's own lock, where the program's lookup may
// take a copy by the program's own rules.  It is a guess: a name it gets
// wrong costs only the work done ahead for it, because the program still
// finds every file itself, and takes a helper's checksum only for the
// very path it found, showing the same file unchanged.
#include "plat_engine.h"

#include "fnstuff.h"
#include "listing.h"
#include "plat_dircache.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"
#include "plat_text.h"
#include "shelf.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

namespace {

// The list's bytes as a text stream gives them: carriage returns dropped,
// the end at a Ctrl-Z or at the end of the bytes, a character put back
// held for the next get.
int get_text(void *ctx)
{
	name_reader &r = *static_cast<name_reader *>(ctx);
	if (r.held != -2) {
		int c = r.held;
		r.held = -2;
		return c;
	}
	for (;;) {
		if (r.ended)
			return -1;
		int c = r.get(r.ctx);
		if (c < 0) {
			r.ended = true;
			return -1;
		}
		text_step step = text_byte(static_cast<unsigned char>(c));
		if (step == text_drop)
			continue;
		if (step == text_end) {
			r.ended = true;
			return -1;
		}
		return c;
	}
}

void unget_text(void *ctx, int c)
{
	static_cast<name_reader *>(ctx)->held = c;
}

text_source text_of(name_reader &r)
{
	return {get_text, unget_text, nullptr, &r};
}

}

bool next_line_name(name_reader &r, char *name, std::size_t size)
{
	return read_line(text_of(r), name, size) > 0;
}

bool next_record_name(name_reader &r, char *name, std::size_t size)
{
	unsigned short value;
	return read_record(text_of(r), name, size, &value) >= 0;
}

bool engine_canonical(char *name)
{
	return filvet::canonical_name(name) == filvet::starts_plain &&
	    name[0] != '\0';
}

namespace {

// The scanner's own listings, kept by the same code as the program's but
// never checked for currency: a listing that has grown old only makes a
// guess wrong.
names::store seen;
names::tiers found;	// what scan_entry() found last

// The entry of the directory dir that comp names by the tiers, from its
// listing (read when there is none); null when none or more than one of
// the deciding tier matches.  What it returns lasts until the next call.
const char *scan_entry(const char *dir, std::string_view comp,
    bool short_names)
{
	names::tiers &t = found;
	names::query q{comp, short_names};
	names::listing *l = names::find(seen, dir);
	int err = 0;
	if (l != nullptr)
		names::lookup(seen, *l, q, t);
	else if ((l = names::read(seen, dir, q, t, err)) != nullptr)
		names::shelve(seen, *l);	// for the program to take
	const names::matches *m;
	return names::deciding(t, true, m) == 1 ? m->first : nullptr;
}

bool append(char *path, std::size_t &len, std::size_t size, std::string_view c)
{
	bool sep = len > 0 && path[len - 1] != '/';
	if (len + sep + c.size() + 1 > size)
		return false;
	if (sep)
		path[len++] = '/';
	std::memcpy(path + len, c.data(), c.size());
	len += c.size();
	path[len] = '\0';
	return true;
}

// The directory part last resolved, and its host path.
char memo_dir[filvet::name_size];
std::size_t memo_len = static_cast<std::size_t>(-1);
char memo_path[host_path_size];
std::size_t memo_plen;

}

// A guess, which costs one look at the file: the name as spelled, or in
// lower case, the way most host files are named.  A wrong guess does no harm:
// the program finds its file by the tiers and takes nothing for it from a
// file that is not the same.
bool scan_guess(const char *name, char *path, std::size_t size, bool lower,
    struct stat &st)
{
	std::size_t len = 0;
	for (const char *p = name; *p != '\0'; p++) {
		if (len + 1 >= size)
			return false;
		char c = *p == '\\' ? '/' : *p;
		path[len++] = lower && c >= 'A' && c <= 'Z' ?
		    static_cast<char>(c - 'A' + 'a') : c;
	}
	path[len] = '\0';
	return len > 0 && sys.fstatat(AT_FDCWD, path, &st, 0) == 0 &&
	    S_ISREG(st.st_mode);
}

namespace {

// Which guess found the last file, tried first.
bool lower_first = true;

bool guesses(const char *name, char *path, std::size_t size)
{
	struct stat st;
	if (scan_guess(name, path, size, lower_first, st))
		return true;
	if (!scan_guess(name, path, size, !lower_first, st))
		return false;
	lower_first = !lower_first;
	return true;
}

// The host path of the directory part of name (dlen bytes), walked by
// the listings.  False when a component is not found.
bool walk_dirs(const char *name, std::size_t dlen, char *path,
    std::size_t size, std::size_t &len)
{
	if (dlen == memo_len && std::memcmp(name, memo_dir, dlen) == 0) {
		len = memo_plen;
		std::memcpy(path, memo_path, len + 1);
		return true;
	}
	len = 0;
	path[0] = '\0';
	std::string_view d(name, dlen);
	if (!d.empty() && d[0] == '\\')
		append(path, len, size, "/");
	while (!d.empty()) {
		std::size_t k = d.find('\\');
		std::string_view c = d.substr(0, k);
		d.remove_prefix(k == std::string_view::npos ? d.size() : k + 1);
		if (c.empty())
			continue;
		if (c.size() >= host_name_size)
			return false;
		const char *e = scan_entry(len == 0 ? "." : path, c, false);
		if (e == nullptr || !append(path, len, size, e))
			return false;
	}
	if (len >= sizeof memo_path)
		return false;
	memo_len = dlen;
	std::memcpy(memo_dir, name, dlen);
	memo_plen = len;
	std::memcpy(memo_path, path, len + 1);
	return true;
}

// The directory part of the names guessed last, and how many of them.
constexpr unsigned list_after = 8;
char guess_dir[filvet::name_size];
std::size_t guess_len = static_cast<std::size_t>(-1);
unsigned guessed;
bool unlisted;		// a directory on its way cannot be read

}

void scan_forget()
{
	names::drop_all(seen);
	memo_len = static_cast<std::size_t>(-1);
	guess_len = static_cast<std::size_t>(-1);
}

// With the listing of the name's directory in hand a name costs no host
// call; otherwise the guesses come first, which cost one or two and begin
// at once, while the program may be reading a big directory itself; the
// directories are read where they miss, and once a directory has had a
// few names.
bool scan_resolve(const char *name, char *path, std::size_t size)
{
	std::string_view all = name;
	std::size_t slash = all.rfind('\\');
	std::size_t dlen = slash == std::string_view::npos ? 0 : slash + 1;
	std::string_view last = all.substr(dlen);
	if (last.empty() || last.size() >= host_name_size)
		return false;
	std::size_t len;
	bool in_hand = dlen == memo_len && std::memcmp(name, memo_dir, dlen) == 0 &&
	    names::find(seen, memo_plen == 0 ? "." : memo_path) != nullptr &&
	    walk_dirs(name, dlen, path, size, len);
	if (in_hand) {
		const char *e = scan_entry(len == 0 ? "." : path, last, true);
		if (e != nullptr)
			return append(path, len, size, e);
	}
	// The guesses, the one that found the last file first: for the first
	// few names of a directory, for a name made since its listing was
	// read, and where the directory cannot be listed.  After a few names
	// its listing is read, and answers the rest.
	if (dlen != guess_len || std::memcmp(name, guess_dir, dlen) != 0) {
		guess_len = dlen;
		std::memcpy(guess_dir, name, dlen);
		guessed = 0;
		unlisted = false;
	}
	bool tried = in_hand || unlisted || guessed < list_after;
	if (tried) {
		guessed++;
		if (guesses(name, path, size))
			return true;
	}
	if (in_hand || unlisted)
		return false;
	bool walked = walk_dirs(name, dlen, path, size, len);
	const char *e = walked ?
	    scan_entry(len == 0 ? "." : path, last, true) : nullptr;
	if (e != nullptr)
		return append(path, len, size, e);
	// A directory on the way that cannot be read: its names are guessed.
	unlisted = !walked || names::find(seen, len == 0 ? "." : path) == nullptr;
	return unlisted && !tried && guesses(name, path, size);
}

}
