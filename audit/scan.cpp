#include "scan.h"

#include "filesum.h"
#include "nameable.h"
#include "walk.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audit {

namespace {

struct scan {
	const scan_sink *sink;
	scan_counts *counts;
	bool name_files;
	item it;
};

void set_attrs(record &r, const struct stat &st)
{
	r.kind = kind_of(st.st_mode);
	r.mode = static_cast<unsigned>(st.st_mode & 07777);
	r.uid = st.st_uid;
	r.gid = st.st_gid;
	r.in_crcs = false;
	r.crc = -1;
	r.target.n = 0;
	reserve(r.target, 0);
	r.target.p[0] = '\0';
}

void start(scan &s)
{
	assign(s.it.r.name, tree::path(), tree::path_len());
	s.it.err = 0;
}

void hand_on(scan &s)
{
	s.sink->found(s.sink->ctx, s.it);
}

// A link's target, whatever its length.
int read_target(int dfd, const char *name, buf &out, std::size_t size)
{
	for (std::size_t cap = size > 0 ? size + 1 : 256;; cap *= 2) {
		reserve(out, cap);
		ssize_t n = ::readlinkat(dfd, name, out.p, cap);
		if (n < 0)
			return errno;
		if (static_cast<std::size_t>(n) < cap) {
			out.n = static_cast<std::size_t>(n);
			out.p[n] = '\0';
			return 0;
		}
	}
}

void on_other(void *ctx, const tree::place &p, mode_t)
{
	scan &s = *static_cast<scan *>(ctx);
	start(s);
	const tree::entry &e = tree::stated(p.dfd, p.i);
	if (!e.ok) {
		if (e.err == ENOENT)
			return;
		s.it.err = e.err;
		return hand_on(s);
	}
	set_attrs(s.it.r, e.st);
	if (S_ISLNK(e.st.st_mode))
		s.it.err = read_target(p.dfd, tree::name_of(e), s.it.r.target,
		    static_cast<std::size_t>(e.st.st_size));
	hand_on(s);
}

void on_directory(void *ctx, const tree::place &, const struct stat &st)
{
	scan &s = *static_cast<scan *>(ctx);
	start(s);
	set_attrs(s.it.r, st);
	hand_on(s);
}

void on_regular(void *ctx, const tree::place &p)
{
	scan &s = *static_cast<scan *>(ctx);
	const tree::entry &e = tree::entry_at(p.i);
	// Never waits for a FIFO put there since the directory was read, nor
	// follows a link.
	int fd = ::openat(p.dfd, tree::name_of(e),
	    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	struct stat st;
	if (fd < 0 || ::fstat(fd, &st) != 0) {
		int err = errno;
		if (fd >= 0)
			::close(fd);
		// No longer a regular file, or not there: what it is now.
		if (err == ELOOP || err == ENXIO || err == ENOENT)
			return on_other(ctx, p, 0);
		start(s);
		s.it.err = err;
		return hand_on(s);
	}
	start(s);
	set_attrs(s.it.r, st);
	if (S_ISREG(st.st_mode)) {
		std::uint16_t crc;
		s.it.err = file_sum(fd, crc);
		s.it.r.crc = crc;
		s.counts->files++;
	}
	::close(fd);
	if (s.it.err == 0 && s.name_files && S_ISREG(st.st_mode)) {
		static tree::naming n;
		tree::name_file(p, n);
		s.it.r.in_crcs = n.why == tree::v_named;
		s.counts->in_crcs += s.it.r.in_crcs;
	}
	hand_on(s);
}

void on_excluded(void *ctx)
{
	static_cast<scan *>(ctx)->counts->excluded++;
}

void on_error(void *ctx, const char *what, int err)
{
	scan &s = *static_cast<scan *>(ctx);
	if (std::strcmp(what, "cannot read directory") == 0) {
		s.sink->unreadable(s.sink->ctx, tree::path(), tree::path_len(), err);
		return;
	}
	start(s);
	s.it.err = err;
	hand_on(s);
}

// One walk at a time; at namespace scope, as no guard is wanted.
scan the_scan;

}

bool scan_tree(bool name_files, const scan_sink &sink, scan_counts &counts)
{
	scan &s = the_scan;
	s.sink = &sink;
	s.counts = &counts;
	s.name_files = name_files;
	counts = {};
	const tree::hooks h = {&s, on_regular, on_directory, on_other,
		on_excluded, nullptr, on_error};
	return tree::walk_tree(".", h);
}

}
