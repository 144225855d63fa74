// The handles of a POSIX host: descriptors, read and written with break
// requests noticed and device errors handed to the critical-error hook, and
// host errors turned into the program's error numbers.
#include "dos_errno.h"
#include "plat_engine.h"
#include "plat_handle.h"
#include "plat_hostcall.h"
#include "plat_hostname.h"
#include "plat_replace.h"
#include "plat_request.h"

#include <cerrno>
#include <cstring>

namespace plat {

// A file whose open a look by name stood in for (the engine's, when a
// helper has its checksum): it has no descriptor until it is read, which
// opens it after all, as it is then, by the name kept; its close closes
// nothing.  Its device and inode are the look's, for handle_is_open.
struct looked_file {
	char name[128];
	dev_t dev;
	ino_t ino;
};

// A descriptor and what the open learnt of its file: the kind, and the
// name a device error reports it under.  fd is free_fd for a free record
// and looked for a looked file, which has no descriptor.
struct handle {
	int fd;
	open_info info;
	replacement *rep;	// a file being replaced; null: written in place
	bool terminal;
	std::uint64_t got;	// bytes read since the open
	looked_file look;	// when fd is looked
};

namespace {

constexpr int free_fd = -1;

// The streams' fifteen files, and the two standard handles.
constexpr int max_handles = 15;
handle files[max_handles];
handle std_handles[2];
bool ready;

handle *take_handle()
{
	if (!ready) {
		for (handle &h : files)
			h.fd = free_fd;
		ready = true;
	}
	for (handle &h : files)
		if (h.fd == free_fd)
			return &h;
	fail_dos(dos::e_mfile);
	return nullptr;
}

// Takes the descriptor that an open of name gave.
void opened(handle *h, const char *name, int fd, open_how how)
{
	if (!h->info.regular)
		break_nowait(fd);
	h->terminal = h->info.chardev && sys.isatty(fd) == 1;
	h->fd = fd;
	if (how != open_write)
		engine_opened(h, name, fd, h->info.regular);
}

}

namespace {

// The first read of a looked file opens it, by its name as it is now.
int open_looked(handle *h)
{
	int fd = host_open(h->look.name, open_read, &h->info);
	if (fd < 0)
		return -1;
	opened(h, h->look.name, fd, open_read);
	return 0;
}

}

handle *handle_open(const char *name, open_how how)
{
	break_point();
	handle *h = take_handle();
	if (h == nullptr)
		return nullptr;
	h->rep = nullptr;
	h->got = 0;
	std::size_t len = std::strlen(name);
	const open_look *look = how == open_read && len < sizeof h->look.name ?
	    engine_look(name) : nullptr;
	int fd = host_open(name, how, &h->info,
	    how == open_write ? &h->rep : nullptr, look);
	if (fd == looked) {
		std::memcpy(h->look.name, name, len + 1);
		engine_looked(h, &h->look.dev, &h->look.ino);
		h->terminal = false;
		h->fd = looked;
		return h;
	}
	if (fd < 0)
		return nullptr;
	opened(h, name, fd, how);
	// The host opened a FIFO without waiting for a writer, and a read
	// before one has come finds the end at once.  A pass's list waits
	// here for the first bytes or for the writer's close, as a blocking
	// open and its first read would, but with a break noticed at once.
	// A block device, the other kind that is neither a regular file nor
	// a character device, is always ready.
	if (how == open_read_wait && !h->info.regular && !h->info.chardev)
		break_wait(fd, false, &h->info);
	return h;
}

long handle_read(handle *h, void *buf, std::size_t n)
{
	if (h->fd == looked && open_looked(h) < 0)
		return -1;
	for (;;) {
		break_point();
		ssize_t got = sys.read(h->fd, buf, n);
		if (got >= 0) {
			h->got += static_cast<std::uint64_t>(got);
			return got;
		}
		if (errno == EAGAIN)
			break_wait(h->fd, false, nullptr);
		else if (errno != EINTR)
			return request_failed(errno, req_read, &h->info);
	}
}

int handle_write(handle *h, const void *buf, std::size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n > 0) {
		ssize_t put = -1;
		errno = ENOSYS;
		if (!h->info.regular) {
			break_point();
			put = break_write(h->fd, p, n);
		}
		if (put < 0 && errno == EAGAIN) {
			// A descriptor of the program's own that would wait.
			break_wait(h->fd, true, &h->info);
			continue;
		}
		if (put < 0 && errno == ENOSYS) {
			break_wait(h->fd, true, &h->info);
			put = sys.write(h->fd, p, n);
		}
		if (put < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (put < 0)
			return request_failed(errno, req_write, &h->info);
		if (put == 0)
			return fail(EIO);
		p += put;
		n -= put;
	}
	return 0;
}

int handle_close(handle *h, bool keep)
{
	int fd = h->fd;
	h->fd = free_fd;
	engine_closed(h);
	if (fd == looked)
		return 0;
	break_point();
	if (h->rep != nullptr) {
		replacement *rep = h->rep;
		h->rep = nullptr;
		if (!keep) {
			replace_discard(rep);
			return 0;
		}
		if (replace_commit(rep) < 0)
			return request_failed(errno, req_close, &h->info);
		return 0;
	}
	if (sys.close(fd) < 0 && errno != EINTR)
		return request_failed(errno, req_close, &h->info);
	return 0;
}

bool handle_is_open(dev_t dev, ino_t ino)
{
	struct stat st;
	auto same = [&](int fd) {
		return fd >= 0 && sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
		    st.st_dev == dev && st.st_ino == ino;
	};
	if (ready)
		for (const handle &h : files)
			if (same(h.fd) ||
			    (h.fd == looked && h.look.dev == dev &&
			    h.look.ino == ino))
				return true;
	for (int fd = 0; fd <= 2; fd++)
		if (same(fd))
			return true;
	return false;
}

// A device error on a standard stream names the device CON.  A handle
// that cannot be looked at is taken for a file.
handle *handle_std(int n)
{
	handle *h = &std_handles[n == 2];
	struct stat st;
	h->fd = n;
	h->info = {false, false, ""};
	if (sys.fstat(n, &st) == 0) {
		h->info.chardev = S_ISCHR(st.st_mode);
		h->info.regular = S_ISREG(st.st_mode);
		if (h->info.chardev)
			std::strcpy(h->info.devname, "CON");
	}
	h->terminal = sys.isatty(n) == 1;
	return h;
}

std::uint64_t handle_got(const handle *h)
{
	return h->got;
}

bool handle_chardev(const handle *h)
{
	return h->info.chardev;
}

bool handle_terminal(const handle *h)
{
	return h->terminal;
}

const char *host_text(int n)
{
	return ::strerror(n);
}

int fail(int host_errno)
{
	switch (host_errno) {
	case ENOENT:
	case ENOTDIR:
	case ENAMETOOLONG:
	case ELOOP:
		return fail_dos(dos::e_noent);
	case EMFILE:
	case ENFILE:
		return fail_dos(dos::e_mfile);
	case EACCES:
	case EPERM:
	case EISDIR:
		return fail_dos(dos::e_acces);
	}
	return fail_dos(dos::e_host + host_errno);
}

}
