// The list scanner's side of the parallel engine: names read from a list
// or CRC file by the streams' own reading of lines and records, over bytes
// of its own, made canonical by the file-name module's canonical form, and
// found on the host by the three tiers from directory listings of its own.
//
// It runs on a helper thread, so it shares no state with the program's
// streams, file-name module or directory cache: the reading and the
// canonical form that it shares with them keep none.  It is a guess: a
// name it gets wrong costs only the work done ahead for it, because the
// program still finds, opens and checks every file itself.
#include "plat_engine.h"

#include "fnstuff.h"
#include "plat_dircache.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"
#include "plat_text.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>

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

// One directory listing at a time, with its entries hashed by their upper
// case form and by their 8.3 form.  A directory with more entries than
// fit is left to the program alone; the memory it takes is what the
// directory needs, up to the bounds here.
constexpr std::size_t arena_size = 256 << 10;
constexpr std::size_t max_entries = 1 << 13;
constexpr std::size_t max_table = max_entries * 2;

struct listing {
	char dir[host_path_size];
	bool valid;
	bool whole;	// every entry fitted
	std::size_t used, count;
	std::size_t table_size;	// a power of two, at least twice count
	std::uint32_t at[max_entries];
	std::uint32_t by_upper[max_table];	// entry + 1, 0: empty
	std::uint32_t by_short[max_table];
	char names[arena_size];
	alignas(8) unsigned char dents[32 << 10];
};

listing cur;

void insert(std::uint32_t *table, std::uint32_t h, std::uint32_t entry)
{
	std::size_t mask = cur.table_size - 1;
	for (std::size_t i = h & mask;; i = (i + 1) & mask)
		if (table[i] == 0) {
			table[i] = entry + 1;
			return;
		}
}

bool load(const char *dir)
{
	if (cur.valid && std::strcmp(cur.dir, dir) == 0)
		return cur.whole;
	cur.valid = false;
	std::size_t dl = std::strlen(dir);
	if (dl >= sizeof cur.dir)
		return false;
	int fd = sys.openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0)
		return false;
	std::memcpy(cur.dir, dir, dl + 1);
	cur.used = cur.count = 0;
	cur.whole = true;
	while (cur.whole) {
		ssize_t n = sys.getdents(fd, cur.dents, sizeof cur.dents);
		if (n <= 0) {
			if (n < 0)
				cur.whole = false;
			break;
		}
		for (ssize_t off = 0; off < n;) {
			std::uint16_t reclen;
			std::memcpy(&reclen, cur.dents + off +
			    offsetof(struct dirent64, d_reclen), sizeof reclen);
			const char *nm = reinterpret_cast<const char *>(cur.dents +
			    off + offsetof(struct dirent64, d_name));
			off += reclen;
			std::size_t len = std::strlen(nm);
			if (cur.count == max_entries || cur.used + len + 1 > arena_size) {
				cur.whole = false;
				break;
			}
			cur.at[cur.count++] = static_cast<std::uint32_t>(cur.used);
			std::memcpy(cur.names + cur.used, nm, len + 1);
			cur.used += len + 1;
		}
	}
	sys.close(fd);
	cur.valid = true;
	if (!cur.whole)
		return false;
	cur.table_size = 64;
	while (cur.table_size < 2 * cur.count)
		cur.table_size *= 2;
	std::memset(cur.by_upper, 0, cur.table_size * sizeof cur.by_upper[0]);
	std::memset(cur.by_short, 0, cur.table_size * sizeof cur.by_short[0]);
	for (std::size_t e = 0; e < cur.count; e++) {
		std::string_view s(cur.names + cur.at[e]);
		insert(cur.by_upper, hash_upper(s), static_cast<std::uint32_t>(e));
		insert(cur.by_short, hash_short(s), static_cast<std::uint32_t>(e));
	}
	return true;
}

// The entry of the listed directory that comp names, by the tiers; null
// when none or more than one of a tier matches.
const char *find(std::string_view comp, bool short_names)
{
	std::uint32_t h = hash_upper(comp);
	std::size_t mask = cur.table_size - 1;
	const char *nocase = nullptr;
	int nocase_count = 0;
	for (std::size_t i = h & mask; cur.by_upper[i] != 0; i = (i + 1) & mask) {
		const char *e = cur.names + cur.at[cur.by_upper[i] - 1];
		tier t = match_tier(e, comp, false);
		if (t == tier_exact)
			return e;
		if (t == tier_nocase) {
			nocase = e;
			nocase_count++;
		}
	}
	if (nocase_count > 0)
		return nocase_count == 1 ? nocase : nullptr;
	if (!short_names)
		return nullptr;
	const char *found = nullptr;
	int count = 0;
	for (std::size_t i = h & mask; cur.by_short[i] != 0; i = (i + 1) & mask) {
		const char *e = cur.names + cur.at[cur.by_short[i] - 1];
		if (same_short(e, comp)) {
			found = e;
			count++;
		}
	}
	return count == 1 ? found : nullptr;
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

void scan_forget()
{
	cur.valid = false;
	memo_len = static_cast<std::size_t>(-1);
}

namespace {

// A guess first, which costs one look at the file instead of listings:
// the name as spelled, then in lower case, the way most host files are
// named.  A wrong guess does no harm: the program finds its file by the
// tiers and takes nothing for it from a file that is not the same.
bool guess(const char *name, char *path, std::size_t size, bool lower)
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
	struct stat st;
	return len > 0 && sys.fstatat(AT_FDCWD, path, &st, 0) == 0 &&
	    S_ISREG(st.st_mode);
}

}

bool scan_resolve(const char *name, char *path, std::size_t size)
{
	if (guess(name, path, size, false) || guess(name, path, size, true))
		return true;
	std::string_view all = name;
	std::size_t slash = all.rfind('\\');
	std::size_t dlen = slash == std::string_view::npos ? 0 : slash + 1;
	std::string_view last = all.substr(dlen);
	if (last.empty() || last.size() >= host_name_size)
		return false;
	std::size_t len;
	if (dlen == memo_len && std::memcmp(name, memo_dir, dlen) == 0) {
		len = memo_plen;
		std::memcpy(path, memo_path, len + 1);
	} else {
		len = 0;
		path[0] = '\0';
		std::string_view d = all.substr(0, dlen);
		if (!d.empty() && d[0] == '\\')
			append(path, len, size, "/");
		while (!d.empty()) {
			std::size_t k = d.find('\\');
			std::string_view c = d.substr(0, k);
			d.remove_prefix(k == std::string_view::npos ? d.size() : k + 1);
			if (c.empty())
				continue;
			if (c.size() >= host_name_size ||
			    !load(len == 0 ? "." : path))
				return false;
			const char *e = find(c, false);
			if (e == nullptr || !append(path, len, size, e))
				return false;
		}
		if (len >= sizeof memo_path)
			return false;
		memo_len = dlen;
		std::memcpy(memo_dir, name, dlen);
		memo_plen = len;
		std::memcpy(memo_path, path, len + 1);
	}
	if (!load(len == 0 ? "." : path))
		return false;
	const char *e = find(last, true);
	return e != nullptr && append(path, len, size, e);
}

}
