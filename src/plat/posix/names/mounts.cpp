// The mount table, watched through /proc/self/mountinfo: the host marks
// it readable with POLLPRI once for every change of this process's mount
// namespace (a mount, an unmount, a lazy one included, one that another
// namespace propagates here), counted from the open and from each poll
// that saw one.  The count moves before the call that made the change
// returns, so a poll at the start of an open sees every change made
// before it.
#include "mounts.h"

#include "plat_hostcall.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>

namespace plat::names {

namespace {

int table_fd = -1;
bool table_off;		// given up, or not to be had

}

bool mounts_watched()
{
	if (table_fd >= 0)
		return true;
	if (table_off)
		return false;
	int fd = sys.openat(AT_FDCWD, "/proc/self/mountinfo",
	    O_RDONLY | O_CLOEXEC, 0);
	int top = fd < 0 ? -1 : dup_high(fd);
	if (fd >= 0)
		sys.close(fd);
	if (top < 0) {
		table_off = true;
		return false;
	}
	table_fd = top;
	return true;
}

bool mounts_changed()
{
	if (table_fd < 0)
		return false;
	struct pollfd p = {table_fd, POLLPRI, 0};
	struct timespec now = {0, 0};
	int r;
	do
		r = sys.ppoll(&p, 1, &now, nullptr);
	while (r < 0 && errno == EINTR);
	// A table that cannot be polled can no longer tell: take it as
	// changed, every time.
	return r != 0;
}

bool mounts_give_up()
{
	table_off = true;
	if (table_fd < 0)
		return false;
	sys.close(table_fd);
	table_fd = -1;
	return true;
}

void mounts_reset()
{
	if (table_fd >= 0)
		sys.close(table_fd);
	table_fd = -1;
	table_off = false;
}

}
