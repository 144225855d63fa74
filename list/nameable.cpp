#include "nameable.h"

#include "dos_errno.h"
#include "dos_stdio.h"
#include "plat_hostname.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tree {

namespace {

// The list reader takes a line 79 characters at a time, its line feed
// included: a longer name is read as two.
constexpr std::size_t max_line = filvet::name_size - 2;

// The walked file that the descriptor is, named as the list names it: an
// entry of the same directory when one is, else the host's name for it.
void name_other(int fd, const struct stat &st, const place &p, char *buf,
    std::size_t size)
{
	for (std::size_t i = p.first; i < entries_end(); i++) {
		const entry &e = stated(p.dfd, i);
		if (e.ok && e.st.st_dev == st.st_dev && e.st.st_ino == st.st_ino) {
			std::size_t n = std::min(p.mark, size - 1);
			std::memcpy(buf, path(), n);
			std::snprintf(buf + n, size - n, "%s%s",
			    n > 0 && buf[n - 1] != '/' ? "/" : "", name_of(e));
			return;
		}
	}
	char link[64];
	std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = ::readlink(link, buf, size - 1);
	if (n > 0) {
		buf[n] = '\0';
		return;
	}
	std::snprintf(buf, size, "another file (device %lu, inode %lu)",
	    static_cast<unsigned long>(st.st_dev),
	    static_cast<unsigned long>(st.st_ino));
}

verdict decide(const place &p, naming &out)
{
	const char *name = path();
	std::size_t len = path_len();
	for (std::size_t k = 0; k < len; k++)
		// What the reader of a CRC file takes as the end of a name.
		if (dos::isspace(static_cast<unsigned char>(name[k])))
			return v_space;
	if (std::memchr(name, 0x1a, len) != nullptr)
		return v_ctrl_z;
	if (len > max_line)
		return v_long_line;

	char *canon = out.canon;
	std::memcpy(canon, name, len + 1);
	filvet::fix_name(canon);

	// The directory part must come through whole: canonical form cuts a
	// long one.
	std::size_t n = len;
	while (n > 0 && name[n - 1] != '/')
		n--;
	if (n-- > 0) {
		bool whole = canon[n] == '\\';
		for (std::size_t k = 0; whole && k < n; k++)
			whole = canon[k] == filvet::canon_char(name[k]);
		if (!whole)
			return v_long_dir;
	}

	const entry &e = entry_at(p.i);
	plat::open_info info;
	int fd = plat::host_open(canon, plat::open_read, &info);
	if (fd < 0) {
		int err = dos::errnum;
		if (err == dos::e_ambig)
			return v_ambiguous;
		if (err == dos::e_acces) {
			// Unreadable itself, or the name reaches something that
			// cannot be read, such as a directory.
			int own = ::openat(p.dfd, name_of(e),
			    O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
			if (own < 0 && errno == EACCES)
				return v_unreadable;
			if (own >= 0)
				::close(own);
		}
		out.err = dos::strerror(err);
		return v_unopenable;
	}
	// The directory's inode number of the entry answers for most files;
	// where it differs (a file mounted over, say) the entry's status
	// decides.
	struct stat st;
	int r = ::fstat(fd, &st);
	bool same = r == 0 && st.st_dev == p.dev && st.st_ino == e.ino;
	if (r == 0 && !same) {
		const entry &s = stated(p.dfd, p.i);
		same = s.ok && st.st_dev == s.st.st_dev && st.st_ino == s.st.st_ino;
	}
	if (!same) {
		if (r == 0)
			name_other(fd, st, p, out.other, sizeof out.other);
		else
			std::snprintf(out.other, sizeof out.other, "%s",
			    std::strerror(errno));
	}
	::close(fd);
	return same ? v_named : v_other_file;
}

}

void name_file(const place &p, naming &n)
{
	n.canon[0] = '\0';
	n.err = "";
	n.other[0] = '\0';
	n.why = decide(p, n);
}

}
