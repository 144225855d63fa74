// Finding and opening the host file that an MS-DOS name stands for.
//
// The name is walked one component at a time with directory descriptors,
// so no host path length limit applies.  A component is first looked up as
// it is spelled, which costs one fstatat; only when that finds nothing is
// the directory read for the case-blind and the 8.3 matches.
#include "plat_hostname.h"

#include "dos_errno.h"
#include "plat_hostcall.h"
#include "plat_request.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace plat {

namespace {

constexpr int dir_flags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;
constexpr std::size_t name_size = NAME_MAX + 1;

// Offsets into the records that getdents64 returns.
constexpr std::size_t ent_reclen = offsetof(struct dirent64, d_reclen);
constexpr std::size_t ent_name = offsetof(struct dirent64, d_name);

bool is_sep(char c)
{
	return c == '\\' || c == '/';
}

char upper(char c)
{
	return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_nocase(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (std::size_t i = 0; i < a.size(); i++)
		if (upper(a[i]) != upper(b[i]))
			return false;
	return true;
}

// The 8.3 form of a host name, as the file-name module would make it of a
// last component: upper case, name part cut to 8, extension to its dot and 3.
bool same_short(std::string_view host, std::string_view comp)
{
	std::string_view base = host, ext;
	std::size_t dot = host.rfind('.');
	if (dot != std::string_view::npos) {
		base = host.substr(0, dot);
		ext = host.substr(dot, 4);
	}
	base = base.substr(0, 8);
	if (base.size() + ext.size() != comp.size())
		return false;
	std::size_t i = 0;
	for (char c : base)
		if (upper(c) != comp[i++])
			return false;
	for (char c : ext)
		if (upper(c) != comp[i++])
			return false;
	return true;
}

void close_fd(int fd)
{
	if (fd >= 0)
		sys.close(fd);
}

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
void set_devname(const char *name, char (&devname)[9])
{
	const char *last = name;
	for (const char *p = name; *p != '\0'; p++)
		if (is_sep(*p) && p[1] != '\0' && !is_sep(p[1]))
			last = p + 1;
	std::size_t n = 0;
	for (; n < 8 && last[n] != '\0' && !is_sep(last[n]); n++)
		devname[n] = upper(last[n]);
	devname[n] = '\0';
}

struct matches {
	int count;
	char first[name_size];
};

void note(matches &m, std::string_view entry)
{
	if (m.count++ == 0) {
		std::memcpy(m.first, entry.data(), entry.size());
		m.first[entry.size()] = '\0';
	}
}

// Reads the directory for the case-blind matches of comp and, when
// short_names, its 8.3 matches.  An unreadable directory matches nothing;
// only running out of descriptors is an error, which must not pass for a
// missing file.
int scan(int dirfd, std::string_view comp, bool short_names,
    matches &nocase, matches &shortm)
{
	alignas(struct dirent64) char buf[4096];

	nocase.count = 0;
	shortm.count = 0;
	int fd = sys.openat(dirfd, ".", dir_flags, 0);
	if (fd < 0) {
		if (errno == EMFILE || errno == ENFILE)
			return fail(errno);
		return 0;
	}
	for (;;) {
		ssize_t n = sys.getdents(fd, buf, sizeof buf);
		if (n == 0)
			break;
		if (n < 0 || static_cast<std::size_t>(n) > sizeof buf) {
			nocase.count = 0;
			shortm.count = 0;
			break;
		}
		std::size_t end = static_cast<std::size_t>(n);
		for (std::size_t off = 0; off < end;) {
			unsigned short reclen;
			if (end - off <= ent_name)
				break;
			std::memcpy(&reclen, buf + off + ent_reclen, sizeof reclen);
			if (reclen <= ent_name || reclen > end - off)
				break;
			const char *s = buf + off + ent_name;
			std::string_view entry(s, strnlen(s, reclen - ent_name));
			off += reclen;
			if (entry == "." || entry == ".." || entry.size() >= name_size)
				continue;
			if (same_nocase(entry, comp))
				note(nocase, entry);
			else if (short_names && same_short(entry, comp))
				note(shortm, entry);
		}
	}
	sys.close(fd);
	return 0;
}

// Finds the entry of the directory that comp names and puts its host name
// in found.  Returns 1 when found, 0 when nothing matches, -1 with errnum
// set on an error or an ambiguous name.
int lookup(int dirfd, const char *comp, bool short_names,
    char (&found)[name_size])
{
	struct stat st;

	// A dangling link exists too: it is found here and fails to open.
	if (sys.fstatat(dirfd, comp, &st, AT_SYMLINK_NOFOLLOW) == 0) {
		std::strcpy(found, comp);
		return 1;
	}
	if (errno != ENOENT)
		return fail(errno);

	matches nocase, shortm;
	if (scan(dirfd, comp, short_names, nocase, shortm) < 0)
		return -1;
	const matches &m = nocase.count > 0 ? nocase : shortm;
	if (m.count == 0)
		return 0;
	if (m.count > 1)
		return fail_dos(dos::e_ambig);
	std::strcpy(found, m.first);
	return 1;
}

void describe(const struct stat &st, open_info *info)
{
	if (info != nullptr) {
		info->chardev = S_ISCHR(st.st_mode);
		info->regular = S_ISREG(st.st_mode);
	}
}

// Opens an existing entry.  O_NONBLOCK keeps a FIFO from waiting for its
// peer; it is cleared again so that reads and writes block as usual.
int open_existing(int dirfd, const char *entry, int access, open_info *info)
{
	struct stat st;

	int fd = sys.openat(dirfd, entry, access | O_NONBLOCK | O_CLOEXEC, 0);
	if (fd < 0)
		return request_failed(errno,
		    access == O_WRONLY ? req_create : req_open, info);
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
	int fl = sys.fcntl(fd, F_GETFL, 0);
	if (fl < 0 || sys.fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
		return drop(fd, errno);
	describe(st, info);
	return fd;
}

// Opens or creates the last component.  Only reading looks at 8.3 forms:
// writing must never empty a file that merely shortens to the name.
int open_last(int dirfd, const char *comp, open_how how, open_info *info)
{
	char found[name_size];
	struct stat st;

	if (how == open_read) {
		int r = lookup(dirfd, comp, true, found);
		if (r <= 0)
			return r < 0 ? -1 : fail_dos(dos::e_noent);
		return open_existing(dirfd, found, O_RDONLY, info);
	}
	for (int tries = 0;; tries++) {
		int r = lookup(dirfd, comp, false, found);
		if (r < 0)
			return -1;
		if (r > 0)
			return open_existing(dirfd, found, O_WRONLY, info);
		int fd = sys.openat(dirfd, comp,
		    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0) {
			if (sys.fstat(fd, &st) < 0)
				return drop(fd, errno);
			describe(st, info);
			return fd;
		}
		// Someone else made the file since the lookup: look again.
		if (errno != EEXIST || tries > 0)
			return request_failed(errno, req_create, info);
	}
}

}

int host_open(const char *name, open_how how, open_info *info)
{
	char comp[name_size];
	char found[name_size];

	if (info != nullptr) {
		set_devname(name, info->devname);
		info->chardev = false;
		info->regular = false;
	}
	if (name[0] == '\0' || name[1] == ':')
		return fail_dos(dos::e_noent);

	int dirfd = AT_FDCWD;
	if (is_sep(name[0])) {
		dirfd = sys.openat(AT_FDCWD, "/", dir_flags, 0);
		if (dirfd < 0)
			return fail(errno);
	}

	const char *p = name;
	std::size_t len = next_component(p, comp);
	if (len == 0) {
		// Nothing but separators: the root directory itself.
		close_fd(dirfd);
		return fail_dos(dos::e_acces);
	}
	int fd = -1;
	for (;;) {
		if (len >= name_size) {
			fail_dos(dos::e_noent);
			break;
		}
		if (*p == '\0') {
			fd = open_last(dirfd, comp, how, info);
			break;
		}
		int r = lookup(dirfd, comp, false, found);
		if (r <= 0) {
			if (r == 0)
				fail_dos(dos::e_noent);
			break;
		}
		int next = sys.openat(dirfd, found, dir_flags, 0);
		int err = errno;
		close_fd(dirfd);
		dirfd = next;
		if (next < 0) {
			fail(err);
			break;
		}
		len = next_component(p, comp);
	}
	close_fd(dirfd);
	return fd;
}

}
