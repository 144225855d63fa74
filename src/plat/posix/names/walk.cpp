// Walking a name to its last component's host directory.
//
// The name is walked one component at a time, building the host path of
// what has been found.  A component in a directory whose listing is kept
// and current is answered from the listing, with no host call.  Otherwise
// it is looked up as it is spelled, which costs one fstatat; only when that
// finds nothing is the directory read for the case-blind and 8.3 matches.
// What is found is opened by the path of its real names, so the host
// decides at the open what each of them is.
#include "walk.h"

#include "dos_errno.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

namespace plat::names {

namespace {


// Copies the next component of the name at p into comp (cut to fit) and
// moves p past it and the separators that follow.  Returns its full length,
// 0 when no component is left.
std::size_t next_component(const char *&p, char (&comp)[name_size])
{
	std::size_t n = 0;

	while (is_sep(*p))
		p++;
	for (; *p != '\0' && !is_sep(*p); p++) {
		if (n < name_size - 1)
			comp[n] = *p;
		n++;
	}
	comp[n < name_size - 1 ? n : name_size - 1] = '\0';
	while (is_sep(*p))
		p++;
	return n;
}

void copy_walk(walk &to, const walk &from)
{
	to.len = from.len;
	std::memcpy(to.path, from.path, from.len + 1);
}

// The directory of the last name walked, as the program spelled it, and
// where the walk found it, so that a list of names in one directory walks
// it once.  It holds while every directory on the way is watched and none
// has changed since, and, for a walk by other spellings, while nothing was
// mounted or unmounted.
struct dir_memo {
	bool valid;
	bool exact;	// every directory found by its name as spelled
	unsigned stamp;
	std::size_t len;
	char name[name_size];
	walk w;
};

dir_memo memo;

// A walk that found every directory by its name as spelled (for reading,
// a name without letters, which can have no case twin) needs no look
// at the mount table: whatever is mounted on the way, a fresh walk finds
// the same names by the first tier while they are there, and the host
// resolves them when the file is opened; where one is no longer there the
// open fails, and the name is walked afresh (walk_again, after the open
// saw that the way no longer leads to a directory).  A walk that
// went by other spellings may have a better match once something is
// mounted on the way.
bool memo_holds(const char *name, std::size_t len)
{
	if (!memo.valid || len == 0 || len != memo.len ||
	    std::memcmp(name, memo.name, len) != 0)
		return false;
	if (!memo.exact)
		dir_mounts();
	return memo.stamp == dir_stamp();
}

void memo_keep(const char *name, std::size_t len, const walk &w, bool exact)
{
	// A walk that a mount on the way could change holds only while the
	// mount table is watched.  Before watches pay, an exact walk holds
	// unwatched, for the reasons above: the first tier decides for
	// directories, and a way that no longer leads to the file is walked
	// afresh.
	memo.valid = len > 0 && len < name_size &&
	    (dir_watch_path(dir_path(w), !exact) ||
	    (exact && !dir_watches_wanted()));
	if (!memo.valid)
		return;
	memo.exact = exact;
	memo.stamp = dir_stamp();
	memo.len = len;
	std::memcpy(memo.name, name, len);
	copy_walk(memo.w, w);
}

// Whether the component has an ASCII letter: only such a name can have an
// entry beside it that differs from it in case alone.
bool has_letter(const char *comp)
{
	for (; *comp != '\0'; comp++)
		if (upper(*comp) >= 'A' && upper(*comp) <= 'Z')
			return true;
	return false;
}

// Ignored at the end of the last component, as MS-DOS ignores them.
void cut_blanks(char *comp)
{
	std::size_t n = std::strlen(comp);
	while (n > 0 && comp[n - 1] == ' ')
		comp[--n] = '\0';
}

}

const char *dir_path(const walk &w)
{
	return w.len == 0 ? "." : w.path;
}

// Appends a component to the path.  False when it does not fit.
bool push(walk &w, const char *comp)
{
	std::size_t n = std::strlen(comp);
	bool sep = w.len > 0 && w.path[w.len - 1] != '/';
	if (w.len + sep + n >= path_size)
		return false;
	if (sep)
		w.path[w.len++] = '/';
	std::memcpy(w.path + w.len, comp, n + 1);
	w.len += n;
	return true;
}

void pop(walk &w, std::size_t len)
{
	w.len = len;
	w.path[len] = '\0';
}

std::size_t dir_part_len(const char *name)
{
	std::size_t n = std::strlen(name), i = n;
	while (i > 0 && !is_sep(name[i - 1]))
		i--;
	return i < n ? i : 0;
}

void set_devname(const char *name, std::size_t dir_len, char (&devname)[9])
{
	const char *last = name + dir_len;
	if (dir_len == 0)
		for (const char *p = name; *p != '\0'; p++)
			if (is_sep(*p) && p[1] != '\0' && !is_sep(p[1]))
				last = p + 1;
	std::size_t n = 0;
	for (; n < 8 && last[n] != '\0' && !is_sep(last[n]); n++)
		devname[n] = upper(last[n]);
	devname[n] = '\0';
}

int find_entry(walk &w, const char *comp, bool short_names, request req,
    dir_entry &found, struct stat &st, bool &dir)
{
	std::size_t mark = w.len;

	dir = false;
	bool reading = req == req_open;
	// A current listing knows every entry there is but these two.
	bool dots = std::strcmp(comp, ".") == 0 || std::strcmp(comp, "..") == 0;
	int r = dots ? 2 :
	    dir_cached(dir_path(w), comp, short_names, reading, found);
	if (r != 2)
		return r;
	if (!push(w, comp))
		return fail_dos(dos::e_noent);
	// A dangling link exists too: it is found here and fails to open.
	r = sys.fstatat(AT_FDCWD, w.path, &st, AT_SYMLINK_NOFOLLOW);
	int err = errno;
	pop(w, mark);
	if (r == 0) {
		std::strcpy(found.name, comp);
		found.regular = S_ISREG(st.st_mode);
		dir = S_ISDIR(st.st_mode);
		// For reading, an entry spelled as the component stands only
		// when no other differs from it in case alone: that takes
		// the directory's names, once.  A directory that may be
		// searched but not read cannot tell, and the entry stands.
		if (!reading || !has_letter(comp))
			return 1;
		dir_entry alone;
		r = dir_lookup(dir_path(w), comp, short_names, reading, alone,
		    err);
		if (err != 0 || (r == 1 && std::strcmp(alone.name, comp) == 0))
			return 1;
		// The names now say otherwise: the entry has gone, or another
		// spelling decides.
		dir = false;
		if (r == 1)
			found = alone;
		return r;
	}
	if (err != ENOENT)
		return request_failed(err, req, nullptr);
	r = dir_lookup(dir_path(w), comp, short_names, reading, found, err);
	// A directory that cannot be read matches nothing; a device error and
	// running out of descriptors fail the request.
	if (err != 0 && (err == EMFILE || err == ENFILE || open_device_error(err)))
		return request_failed(err, req, nullptr);
	return r;
}

int walk_to_last(const char *name, std::size_t dir_len, request req, walk &w,
    char (&comp)[name_size], bool &remembered)
{
	dir_entry found;
	const char *p = name;
	bool exact = true;
	dir_refresh();
	bool kept = memo_holds(name, dir_len);
	remembered = kept && memo.exact;
	if (kept) {
		copy_walk(w, memo.w);
		p = name + dir_len;
	} else {
		w.len = 0;
		w.path[0] = '\0';
		if (is_sep(name[0]))
			push(w, "/");
	}

	std::size_t len = next_component(p, comp);
	if (len == 0)
		return fail_dos(dos::e_acces);	// the root directory itself
	for (;;) {
		if (len >= name_size)
			return fail_dos(dos::e_noent);
		if (*p == '\0') {
			if (!kept)
				memo_keep(name, dir_len, w, exact);
			cut_blanks(comp);
			if (comp[0] == '\0')
				return fail_dos(dos::e_noent);
			return 0;
		}
		struct stat st;
		bool dir;
		int r = find_entry(w, comp, false, req, found, st, dir);
		if (r <= 0)
			return r == 0 ? fail_dos(dos::e_noent) : -1;
		// For reading, a directory spelled as on disk stands only
		// without a case twin beside it, which may come at any time:
		// only a name without letters is decided by the first tier.
		exact = exact && std::strcmp(found.name, comp) == 0 &&
		    (req != req_open || !has_letter(comp));
		if (!push(w, found.name))
			return fail_dos(dos::e_noent);
		len = next_component(p, comp);
	}
}

void walk_again()
{
	memo.valid = false;
}

}
