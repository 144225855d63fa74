// Opening the host file that an MS-DOS name stands for: for reading by
// the three tiers, for writing by the first two, replacing a file as a
// careful editor does (plat_replace.h).
#include "plat_hostname.h"

#include "dos_errno.h"
#include "plat_dircache.h"
#include "plat_hostcall.h"
#include "plat_replace.h"
#include "plat_request.h"
#include "plat_startup.h"
#include "walk.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

using namespace names;

namespace {

// Gives up an opened descriptor and records the failure.
int close_failed(int fd, int host_errno)
{
	sys.close(fd);
	return fail(host_errno);
}

int close_failed_dos(int fd, int err)
{
	sys.close(fd);
	return fail_dos(err);
}


void describe(const struct stat &st, open_info *info)
{
	if (info != nullptr) {
		info->chardev = S_ISCHR(st.st_mode);
		info->regular = S_ISREG(st.st_mode);
	}
}

// A regular file under another process's lease (a file server's, say)
// fails an open that may not wait with EWOULDBLOCK, where an ordinary
// open waits until the holder has let the lease go and then opens it.
// What is at the name is opened as a path first, which opens no file, and
// only a regular file is then opened through it the ordinary way: a name
// swapped for a FIFO meanwhile is never opened so that it waits.  A break
// that comes while the open waits is noticed, and the open goes on if the
// break hook lets the run go on.
int open_leased(const char *path, int access)
{
	int at = sys.openat(AT_FDCWD, path, O_PATH | O_CLOEXEC, 0);
	if (at < 0)
		return -1;
	struct stat st;
	int fd = -1, err = EWOULDBLOCK;
	if (sys.fstat(at, &st) == 0 && S_ISREG(st.st_mode)) {
		char proc[32];
		proc_fd_path(at, proc);
		do {
			break_point();
			fd = sys.openat(AT_FDCWD, proc, access | O_CLOEXEC, 0);
			err = errno;
		} while (fd < 0 && err == EINTR);
		// Without /proc the inode cannot be opened again by itself.
		if (fd < 0 && err == ENOENT)
			err = EWOULDBLOCK;
	}
	sys.close(at);
	errno = err;
	return fd;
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
	if (fd < 0 && errno == EWOULDBLOCK)
		fd = open_leased(path, access);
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
		return close_failed(fd, errno);
	if (S_ISDIR(st.st_mode))
		return close_failed_dos(fd, dos::e_acces);
	if (reaches_held(path, st))
		return close_failed(fd, EBADF);
	if (access == O_WRONLY && S_ISREG(st.st_mode)) {
		// The read-only attribute holds for the superuser too, and
		// the file must be refused before it is emptied.
		if ((st.st_mode & 0222) == 0)
			return close_failed_dos(fd, dos::e_acces);
		if (sys.ftruncate(fd, 0) < 0)
			return close_failed(fd, errno);
	}
	if (!S_ISREG(st.st_mode)) {
		int fl = sys.fcntl(fd, F_GETFL, 0);
		if (fl < 0 || sys.fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
			return close_failed(fd, errno);
	}
	describe(st, info);
	return fd;
}

// Opens the entry found in the walked directory, or lets a look stand in
// for the open.
int open_found(walk &w, const dir_entry &found, int access, open_info *info,
    const open_look *look = nullptr)
{
	if (!push(w, found.name))
		return fail_dos(dos::e_noent);
	if (look != nullptr && look->fn(w.path, look->ctx)) {
		if (info != nullptr) {
			info->chardev = false;
			info->regular = true;
		}
		return looked;
	}
	return open_existing(w.path, access, found.regular, info);
}

// Opens the last component for reading.  Only reading looks at 8.3 forms.
int read_last(walk &w, const char *comp, open_info *info,
    const open_look *look)
{
	dir_entry found;
	struct stat st;
	bool dir;

	int r = find_entry(w, comp, true, req_open, found, st, dir);
	if (r <= 0)
		return r < 0 ? -1 : fail_dos(dos::e_noent);
	return open_found(w, found, O_RDONLY, info, look);
}

// Creates or empties the last component where it stands, as MS-DOS does.
int write_in_place(walk &w, const char *comp, open_info *info)
{
	dir_entry found;
	struct stat st;
	bool dir;

	std::size_t mark = w.len;
	for (int tries = 0;; tries++) {
		int r = find_entry(w, comp, false, req_create, found, st, dir);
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
				return close_failed(fd, errno);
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
	int r = find_entry(w, comp, false, req_create, found, st, dir);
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
	old_file old = {-1, {}, false, false};
	if (exists && S_ISREG(now.st_mode)) {
		// Replacing is never a way round the file's own permission:
		// it must open for writing (opening changes nothing in it).
		old.fd = sys.openat(AT_FDCWD, w.path,
		    O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
		if (old.fd < 0 && errno == EWOULDBLOCK)
			old.fd = open_leased(w.path, O_WRONLY);
		err = errno;
		// A name whose status cannot be taken is taken for a link:
		// it is never written through.
		struct stat name;
		old.link = old.fd >= 0 &&
		    (sys.fstatat(AT_FDCWD, w.path, &name, AT_SYMLINK_NOFOLLOW) != 0 ||
		    S_ISLNK(name.st_mode));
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
			return close_failed(old.fd, errno);
		if (!S_ISREG(old.st.st_mode)) {
			sys.close(old.fd);
			return write_in_place(w, comp, info);
		}
		// MS-DOS refuses a file that is open (a sharing violation): a
		// build never writes over its own list.  The read-only
		// attribute holds for the superuser too.
		if (handle_is_open(old.st.st_dev, old.st.st_ino) ||
		    (old.st.st_mode & 0222) == 0)
			return close_failed_dos(old.fd, dos::e_acces);
		// A file of several names stays one file: the names that are
		// not links must all see the new records.
		old.in_place = !old.link && old.st.st_nlink > 1;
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


int open_name(const char *name, open_how how, open_info *info,
    replacement **rep, const open_look *look)
{
	char comp[name_size];
	walk w;

	std::size_t dir_len = dir_part_len(name);
	if (info != nullptr) {
		set_devname(name, dir_len, info->devname);
		info->chardev = false;
		info->regular = false;
	}
	if (name[0] == '\0' || name[1] == ':')
		return fail_dos(dos::e_noent);
	for (;;) {
		bool remembered;
		if (walk_to_last(name, dir_len,
		    how == open_write ? req_create : req_open, w, comp,
		    remembered) < 0)
			return -1;
		std::size_t mark = w.len;
		int fd = how == open_write ? write_last(w, comp, info, rep) :
		    read_last(w, comp, info, how == open_read ? look : nullptr);
		if (fd >= 0 || fd == looked || !remembered ||
		    dos::errnum != dos::e_noent)
			return fd;
		// A directory on the remembered way may be gone under a mount:
		// unless the way still leads to a directory, a fresh walk
		// answers.
		pop(w, mark);
		struct stat st;
		if (sys.fstatat(AT_FDCWD, dir_path(w), &st, 0) == 0 &&
		    S_ISDIR(st.st_mode)) {
			dos::errnum = dos::e_noent;
			return -1;
		}
		walk_again();
	}
}

}

int host_open(const char *name, open_how how, open_info *info,
    replacement **rep, const open_look *look)
{
	int fd = open_name(name, how, info, rep, look);
	// The descriptor that watches directories is the platform's own: the
	// program may have it when it needs it.
	if (fd < 0 && dos::errnum == dos::e_mfile && dir_give_up_fd())
		fd = open_name(name, how, info, rep, look);
	return fd;
}

}
