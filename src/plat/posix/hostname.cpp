// Finding and opening the host file that an MS-DOS name stands for.
//
// The name is walked one component at a time, building the host path of
// what has been found.  A component in a directory whose listing is kept
// and current is answered from the listing, with no host call.  Otherwise
// it is looked up as it is spelled, which costs one fstatat; only when that
// finds nothing is the directory read for the case-blind and 8.3 matches.
// What is found is opened by the path of its real names, so the host
// decides at the open what each of them is.
#include "plat_hostname.h"

#include "dos_errno.h"
#include "plat_dircache.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"
#include "plat_replace.h"
#include "plat_request.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

namespace {

constexpr std::size_t name_size = host_name_size;
constexpr std::size_t path_size = host_path_size;

// Gives up an opened descriptor and records the failure.
int drop(int fd, int host_errno)
{
	sys.close(fd);
	return fail(host_errno);
}

int drop_dos(int fd, int err)
{
	sys.close(fd);
	return fail_dos(err);
}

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

// The device name: the last component as given, upper case, cut to 8.
// dir_len is the length of the name's directory part (dir_part_len).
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

// The host path walked so far.
struct walk {
	char path[path_size];
	std::size_t len;	// 0: the current directory
};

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

void copy_walk(walk &to, const walk &from)
{
	to.len = from.len;
	std::memcpy(to.path, from.path, from.len + 1);
}

// The directory of the last name walked, as the program spelled it, and
// where the walk found it, so that a list of names in one directory walks
// it once.  It holds while every directory on the way is watched and none
// has changed since.
struct dir_memo {
	bool valid;
	unsigned stamp;
	std::size_t len;
	char name[name_size];
	walk w;
};

dir_memo memo;

// The length of the directory part of a name: up to and including its
// last separator; 0 when it has none or nothing follows the separator.
std::size_t dir_part_len(const char *name)
{
	std::size_t n = std::strlen(name), i = n;
	while (i > 0 && !is_sep(name[i - 1]))
		i--;
	return i < n ? i : 0;
}

bool memo_holds(const char *name, std::size_t len)
{
	return memo.valid && memo.stamp == dir_stamp() && len > 0 &&
	    len == memo.len && std::memcmp(name, memo.name, len) == 0;
}

void memo_keep(const char *name, std::size_t len, const walk &w)
{
	memo.valid = len > 0 && len < name_size && dir_watch_path(dir_path(w));
	if (!memo.valid)
		return;
	memo.stamp = dir_stamp();
	memo.len = len;
	std::memcpy(memo.name, name, len);
	copy_walk(memo.w, w);
}

// Finds the entry of the walked directory that comp names.  When it is a
// directory found as spelled, its status goes to st and dir says so.
// Returns 1 when found, 0 when nothing matches, -1 with errnum set on an
// error or an ambiguous name; a device error goes to the critical-error
// hook as a failure of req.
int lookup(walk &w, const char *comp, bool short_names, request req,
    dir_entry &found, struct stat &st, bool &dir)
{
	std::size_t mark = w.len;

	dir = false;
	// A current listing knows every entry there is but these two.
	bool dots = std::strcmp(comp, ".") == 0 || std::strcmp(comp, "..") == 0;
	int r = dots ? 2 : dir_cached(dir_path(w), comp, short_names, found);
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
		return 1;
	}
	if (err != ENOENT)
		return request_failed(err, req, nullptr);
	r = dir_lookup(dir_path(w), comp, short_names, found, err);
	// A directory that cannot be read matches nothing; a device error and
	// running out of descriptors fail the request.
	if (err != 0 && (err == EMFILE || err == ENFILE || open_device_error(err)))
		return request_failed(err, req, nullptr);
	return r;
}

void describe(const struct stat &st, open_info *info)
{
	if (info != nullptr) {
		info->chardev = S_ISCHR(st.st_mode);
		info->regular = S_ISREG(st.st_mode);
	}
}

// Opens an existing entry.  O_NONBLOCK keeps a FIFO from waiting for its
// peer; it is cleared again so that reads and writes block as usual.  A
// regular file keeps it: it means nothing to a regular file's reads and
// writes, and clearing it would cost two more host calls for every file.
// An entry known to be a regular file needs no status to be read.
int open_existing(const char *path, int access, bool regular,
    open_info *info)
{
	struct stat st;

	int fd = sys.openat(AT_FDCWD, path, access | O_NONBLOCK | O_CLOEXEC, 0);
	if (fd < 0)
		return request_failed(errno,
		    access == O_WRONLY ? req_create : req_open, info);
	if (regular && access == O_RDONLY) {
		if (info != nullptr) {
			info->chardev = false;
			info->regular = true;
		}
		return fd;
	}
	if (sys.fstat(fd, &st) < 0)
		return drop(fd, errno);
	if (S_ISDIR(st.st_mode))
		return drop_dos(fd, dos::e_acces);
	if (access == O_WRONLY && S_ISREG(st.st_mode)) {
		// The read-only attribute holds for the superuser too, and
		// the file must be refused before it is emptied.
		if ((st.st_mode & 0222) == 0)
			return drop_dos(fd, dos::e_acces);
		if (sys.ftruncate(fd, 0) < 0)
			return drop(fd, errno);
	}
	if (!S_ISREG(st.st_mode)) {
		int fl = sys.fcntl(fd, F_GETFL, 0);
		if (fl < 0 || sys.fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
			return drop(fd, errno);
	}
	describe(st, info);
	return fd;
}

// Opens the entry found in the walked directory.
int open_found(walk &w, const dir_entry &found, int access, open_info *info)
{
	if (!push(w, found.name))
		return fail_dos(dos::e_noent);
	return open_existing(w.path, access, found.regular, info);
}

// Opens the last component for reading.  Only reading looks at 8.3 forms.
int read_last(walk &w, const char *comp, open_info *info)
{
	dir_entry found;
	struct stat st;
	bool dir;

	int r = lookup(w, comp, true, req_open, found, st, dir);
	if (r <= 0)
		return r < 0 ? -1 : fail_dos(dos::e_noent);
	return open_found(w, found, O_RDONLY, info);
}

// Creates or empties the last component where it stands, as MS-DOS does.
int write_in_place(walk &w, const char *comp, open_info *info)
{
	dir_entry found;
	struct stat st;
	bool dir;

	std::size_t mark = w.len;
	for (int tries = 0;; tries++) {
		int r = lookup(w, comp, false, req_create, found, st, dir);
		if (r < 0)
			return -1;
		if (r > 0)
			return open_found(w, found, O_WRONLY, info);
		if (!push(w, comp))
			return fail_dos(dos::e_noent);
		int fd = sys.openat(AT_FDCWD, w.path,
		    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		int err = errno;
		pop(w, mark);
		if (fd >= 0) {
			dir_changed(dir_path(w));
			if (sys.fstat(fd, &st) < 0)
				return drop(fd, errno);
			describe(st, info);
			return fd;
		}
		// Someone else made the file since the lookup: look again.
		if (err != EEXIST || tries > 0)
			return request_failed(err, req_create, info);
		dir_changed(dir_path(w));
	}
}

// Opens the last component for writing.  A regular file, or a name that
// is not there yet, gets a new file that replaces it when it is complete
// (plat_replace.h: the old file may be rewritten in place at the end
// instead); what else stands at the name (a device, a FIFO) is written in
// place, as is a new name in a directory that cannot take a new file.
// Tiers 1 and 2 only: writing must never replace a file that merely
// shortens to the name.
int write_last(walk &w, const char *comp, open_info *info, replacement **rep)
{
	dir_entry found;
	struct stat st;
	bool dir;

	if (rep == nullptr)
		return write_in_place(w, comp, info);
	int r = lookup(w, comp, false, req_create, found, st, dir);
	if (r < 0)
		return -1;
	const char *leaf = r > 0 ? found.name : comp;
	std::size_t mark = w.len;
	if (!push(w, leaf))
		return fail_dos(dos::e_noent);
	// What is at the name, through a final link: a link is replaced, its
	// file is the one whose permission, owner and attributes count.
	struct stat now;
	bool exists = sys.fstatat(AT_FDCWD, w.path, &now, 0) == 0;
	int err = errno;
	old_file old = {-1, {}, false};
	if (exists && S_ISREG(now.st_mode)) {
		// Replacing is never a way round the file's own permission:
		// it must open for writing (opening changes nothing in it).
		old.fd = sys.openat(AT_FDCWD, w.path,
		    O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
		err = errno;
		struct stat name;
		old.in_place = old.fd >= 0 &&
		    sys.fstatat(AT_FDCWD, w.path, &name, AT_SYMLINK_NOFOLLOW) == 0 &&
		    !S_ISLNK(name.st_mode);
	}
	pop(w, mark);
	if (!exists && err != ENOENT)
		return request_failed(err, req_create, info);
	if (exists) {
		if (S_ISDIR(now.st_mode))
			return fail_dos(dos::e_acces);
		if (!S_ISREG(now.st_mode))
			return write_in_place(w, comp, info);
		if (old.fd < 0)
			return request_failed(err, req_create, info);
		// The descriptor says what was opened.
		if (sys.fstat(old.fd, &old.st) < 0)
			return drop(old.fd, errno);
		if (!S_ISREG(old.st.st_mode)) {
			sys.close(old.fd);
			return write_in_place(w, comp, info);
		}
		// MS-DOS refuses a file that is open (a sharing violation): a
		// build never writes over its own list.  The read-only
		// attribute holds for the superuser too.
		if (handle_is_open(old.st.st_dev, old.st.st_ino) ||
		    (old.st.st_mode & 0222) == 0)
			return drop_dos(old.fd, dos::e_acces);
		// A file of several names stays one file: the names that are
		// not links must all see the new records.
		old.in_place = old.in_place && old.st.st_nlink > 1;
	}
	int fd = replace_begin(dir_path(w), leaf, exists ? &old : nullptr, rep);
	if (fd < 0) {
		err = errno;
		if (!exists && (err == EACCES || err == EPERM || err == EROFS))
			return write_in_place(w, comp, info);
		return request_failed(err, req_create, info);
	}
	if (info != nullptr) {
		info->chardev = false;
		info->regular = true;
	}
	return fd;
}

// Ignored at the end of the last component, as MS-DOS ignores them.
void cut_blanks(char *comp)
{
	std::size_t n = std::strlen(comp);
	while (n > 0 && comp[n - 1] == ' ')
		comp[--n] = '\0';
}

int open_name(const char *name, open_how how, open_info *info,
    replacement **rep)
{
	char comp[name_size];
	dir_entry found;
	walk w;
	request req = how == open_write ? req_create : req_open;

	std::size_t dir_len = dir_part_len(name);
	if (info != nullptr) {
		set_devname(name, dir_len, info->devname);
		info->chardev = false;
		info->regular = false;
	}
	if (name[0] == '\0' || name[1] == ':')
		return fail_dos(dos::e_noent);

	const char *p = name;
	dir_refresh();
	bool kept = memo_holds(name, dir_len);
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
				memo_keep(name, dir_len, w);
			cut_blanks(comp);
			if (comp[0] == '\0')
				return fail_dos(dos::e_noent);
			if (how == open_write)
				return write_last(w, comp, info, rep);
			return read_last(w, comp, info);
		}
		struct stat st;
		bool dir;
		int r = lookup(w, comp, false, req, found, st, dir);
		if (r <= 0)
			return r == 0 ? fail_dos(dos::e_noent) : -1;
		if (!push(w, found.name))
			return fail_dos(dos::e_noent);
		len = next_component(p, comp);
	}
}

}

int host_open(const char *name, open_how how, open_info *info,
    replacement **rep)
{
	int fd = open_name(name, how, info, rep);
	// The descriptor that watches directories is the platform's own: the
	// program may have it when it needs it.
	if (fd < 0 && dos::errnum == dos::e_mfile && dir_give_up_fd())
		fd = open_name(name, how, info, rep);
	return fd;
}

}
