#include "scan.h"

#include "ahead.h"
#include "engine/filesum.h"
#include "filesum.h"
#include "nameable.h"
#include "walk.h"

#include <cerrno>
#include <climits>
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
	// With helpers, each entry waits in a slot of the window (ahead.h)
	// for its turn; the entry at hand is the slot's item.
	bool ahead;
	bool at_turn;
	item own;
	item *it = &own;
	ahead_slot *slot;	// the slot being filled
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

void start(scan &s, ahead_slot::kind_t kind = ahead_slot::done)
{
	if (s.ahead && !s.at_turn) {
		s.slot = &ahead_fill();
		s.slot->kind = kind;
		s.it = &s.slot->it;
	}
	assign(s.it->r.name, tree::path(), tree::path_len());
	s.it->err = 0;
}

void hand_on(scan &s)
{
	if (s.ahead && !s.at_turn)
		ahead_publish();
	else
		s.sink->found(s.sink->ctx, *s.it);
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

// A symbolic link or special file, named from dfd, of status st when ok,
// else not read for err; the entry at hand is started.
void other_at(scan &s, int dfd, const char *name, bool ok, int err,
    const struct stat &st)
{
	if (!ok) {
		if (err == ENOENT)
			return;
		s.it->err = err;
		return hand_on(s);
	}
	set_attrs(s.it->r, st);
	if (S_ISLNK(st.st_mode))
		s.it->err = read_target(dfd, name, s.it->r.target,
		    static_cast<std::size_t>(st.st_size));
	hand_on(s);
}

void on_other(void *ctx, const tree::place &p, mode_t)
{
	scan &s = *static_cast<scan *>(ctx);
	start(s);
	const tree::entry &e = tree::stated(p.dfd, p.i);
	other_at(s, p.dfd, tree::name_of(e), e.ok, e.err, e.st);
}

void on_directory(void *ctx, const tree::place &, const struct stat &st)
{
	scan &s = *static_cast<scan *>(ctx);
	start(s);
	set_attrs(s.it->r, st);
	hand_on(s);
}

// Whether filvet checks the regular file at p as itself.
bool named(const tree::place &p)
{
	static tree::naming n;
	tree::name_file(p, n);
	return n.why == tree::v_named;
}

// The regular file open on fd, of status st, summed unless crc is given:
// its record handed on.  named_at: p, to decide
// whether filvet checks it as itself, or null when named tells.
void sum_open(scan &s, int fd, const struct stat &st, const std::uint16_t *known,
    const tree::place *named_at, bool named_as)
{
	set_attrs(s.it->r, st);
	if (S_ISREG(st.st_mode)) {
		std::uint16_t crc = known != nullptr ? *known : 0;
		if (known == nullptr)
			s.it->err = file_sum(fd, crc);
		s.it->r.crc = crc;
		s.counts->files++;
	}
	if (s.it->err == 0 && s.name_files && S_ISREG(st.st_mode)) {
		s.it->r.in_crcs = named_at != nullptr ? named(*named_at) : named_as;
		s.counts->in_crcs += s.it->r.in_crcs;
	}
	hand_on(s);
}

// The regular file name from dfd, read by the program's thread: what it
// is now, when it is no longer a regular file.
void regular_at(scan &s, int dfd, const char *name, const tree::place *p,
    bool named_as)
{
	// Never waits for a FIFO put there since the directory was read, nor
	// follows a link.
	int fd = ::openat(dfd, name,
	    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	struct stat st;
	if (fd < 0 || ::fstat(fd, &st) != 0) {
		int err = errno;
		if (fd >= 0)
			::close(fd);
		// No longer a regular file, or not there: what it is now.
		if (err == ELOOP || err == ENXIO || err == ENOENT) {
			if (p != nullptr) {
				const tree::entry &e = tree::stated(p->dfd, p->i);
				return other_at(s, dfd, name, e.ok, e.err, e.st);
			}
			bool ok = ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
			return other_at(s, dfd, name, ok, errno, st);
		}
		s.it->err = err;
		return hand_on(s);
	}
	sum_open(s, fd, st, nullptr, p, named_as);
	::close(fd);
}

// Paths longer than this are left to the walk's own reads, by its
// directory: a path of the host's limit cannot be opened whole.
constexpr std::size_t ahead_path_max = PATH_MAX / 2;

void on_regular(void *ctx, const tree::place &p)
{
	scan &s = *static_cast<scan *>(ctx);
	const tree::entry &e = tree::entry_at(p.i);
	if (!s.ahead || tree::path_len() > ahead_path_max) {
		start(s);
		return regular_at(s, p.dfd, tree::name_of(e), &p, false);
	}
	start(s, ahead_slot::file);
	ahead_slot &slot = *s.slot;
	slot.dev = p.dev;
	slot.ino = e.ino;
	slot.named = s.name_files && named(p);
	ahead_publish();
}

// A slot at its turn: a file a helper summed is taken as it is when its
// descriptor shows it unchanged since; any other file is read here.
void turn(void *ctx, ahead_slot &slot)
{
	scan &s = *static_cast<scan *>(ctx);
	s.at_turn = true;
	s.it = &slot.it;
	if (slot.kind == ahead_slot::unreadable) {
		s.sink->unreadable(s.sink->ctx, slot.it.r.name.p, slot.it.r.name.n,
		    slot.it.err);
	} else if (slot.kind == ahead_slot::done) {
		hand_on(s);
	} else if (slot.fd < 0) {
		regular_at(s, AT_FDCWD, slot.it.r.name.p, nullptr, slot.named);
	} else {
		struct stat now;
		if (::fstat(slot.fd, &now) != 0) {
			s.it->err = errno;
			hand_on(s);
		} else if (slot.summed && plat::same(plat::id_of(slot.st), plat::id_of(now))) {
			sum_open(s, slot.fd, now, &slot.crc, nullptr, slot.named);
		} else if (::lseek(slot.fd, 0, SEEK_SET) != 0) {
			s.it->err = errno;
			hand_on(s);
		} else {
			sum_open(s, slot.fd, now, nullptr, nullptr, slot.named);
		}
		slot.spent = slot.fd;
		slot.fd = -1;
	}
	s.at_turn = false;
}

void on_excluded(void *ctx)
{
	static_cast<scan *>(ctx)->counts->excluded++;
}

void on_error(void *ctx, const char *what, int err)
{
	scan &s = *static_cast<scan *>(ctx);
	if (std::strcmp(what, "cannot read directory") == 0) {
		if (!s.ahead)
			return s.sink->unreadable(s.sink->ctx, tree::path(), tree::path_len(), err);
		start(s, ahead_slot::unreadable);
		s.it->err = err;
		return ahead_publish();
	}
	start(s);
	s.it->err = err;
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
	s.at_turn = false;
	s.it = &s.own;
	s.ahead = ahead_start({&s, turn});
	const tree::hooks h = {&s, on_regular, on_directory, on_other,
		on_excluded, nullptr, on_error};
	bool ok = tree::walk_tree(".", h);
	if (s.ahead)
		ahead_finish();
	s.ahead = false;
	s.it = &s.own;
	return ok;
}

}
