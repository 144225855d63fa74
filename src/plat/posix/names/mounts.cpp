// The mount table, watched through /proc/self/mountinfo: the host marks
// it readable with POLLPRI once for every change of this process's mount
// namespace (a mount, an unmount, a lazy one included, one that another
// namespace propagates here), counted from the open and from each poll
// that saw one.  The count moves before the call that made the change
// returns, so a poll at the start of an open sees every change made
// before it.
//
// A poll is a host call for every name.  Where the host has io_uring, the
// poll is left armed in a ring that the process shares with the host
// instead: when the table changes, the host completes the poll in this
// thread's own context before the thread next returns to the program (it
// flags the thread, and interrupts it where it runs, as for a signal), so
// a look at the ring's completions, a load from memory, sees every change
// made before it, as a poll would.  A completion arms the poll again, and
// a poll armed after a change completes at once, since the table counts
// changes from the last poll that saw one.  Where the ring cannot be had
// or fails, the table is polled.  Setting the ring up costs about a
// millisecond, what a job of one file takes: the looks of the first few
// opens are polls, and the ring is set up only after them, armed after
// the last poll (which saw every change before it).
#include "mounts.h"

#include "plat_hostcall.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/io_uring.h>
#include <poll.h>
#include <sys/mman.h>

namespace plat::names {

namespace {

int table_fd = -1;
bool table_off;		// given up, or not to be had

// The ring, mapped as the host lays it out; only this thread uses it.
struct ring {
	int fd = -1;
	void *rings = MAP_FAILED, *cq_rings = MAP_FAILED, *sqe_map = MAP_FAILED;
	std::size_t rings_len = 0, cq_len = 0, sqe_len = 0;
	unsigned *sq_tail, *sq_mask, *sq_array;
	unsigned *cq_head, *cq_tail, *cq_mask;
	struct io_uring_sqe *sqes;
	struct io_uring_cqe *cqes;
};

ring rg;
bool ring_off;		// polls instead
constexpr unsigned ring_after = 4;	// opens before the ring is set up
unsigned opens;

void ring_close()
{
	if (rg.sqe_map != MAP_FAILED)
		sys.munmap(rg.sqe_map, rg.sqe_len);
	if (rg.cq_rings != MAP_FAILED && rg.cq_rings != rg.rings)
		sys.munmap(rg.cq_rings, rg.cq_len);
	if (rg.rings != MAP_FAILED)
		sys.munmap(rg.rings, rg.rings_len);
	if (rg.fd >= 0)
		sys.close(rg.fd);
	rg = ring{};
}

template <typename T>
T *at(void *base, unsigned off)
{
	return reinterpret_cast<T *>(static_cast<char *>(base) + off);
}

// Puts a poll of the table into the ring and hands it to the host.
bool arm()
{
	unsigned tail = *rg.sq_tail;
	unsigned i = tail & *rg.sq_mask;
	struct io_uring_sqe &e = rg.sqes[i];
	std::memset(&e, 0, sizeof e);
	e.opcode = IORING_OP_POLL_ADD;
	e.fd = table_fd;
	e.poll32_events = POLLPRI;
	e.user_data = 1;
	rg.sq_array[i] = i;
	__atomic_store_n(rg.sq_tail, tail + 1, __ATOMIC_RELEASE);
	int r;
	do
		r = sys.uring_enter(rg.fd, 1, 0, 0);
	while (r < 0 && errno == EINTR);
	return r == 1;
}

void *map_ring(std::size_t len, unsigned long long off)
{
	return sys.mmap(nullptr, len, PROT_READ | PROT_WRITE,
	    MAP_SHARED | MAP_POPULATE, rg.fd, static_cast<off_t>(off));
}

bool ring_start()
{
	struct io_uring_params p = {};
	int fd = sys.uring_setup(2, &p);
	if (fd < 0)
		return false;
	rg.fd = dup_high(fd);
	sys.close(fd);
	if (rg.fd < 0)
		return false;
	rg.rings_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
	rg.cq_len = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
	bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
	if (single)
		rg.rings_len = std::max(rg.rings_len, rg.cq_len);
	rg.rings = map_ring(rg.rings_len, IORING_OFF_SQ_RING);
	if (rg.rings == MAP_FAILED)
		return false;
	rg.cq_rings = single ? rg.rings : map_ring(rg.cq_len, IORING_OFF_CQ_RING);
	rg.sqe_len = p.sq_entries * sizeof(struct io_uring_sqe);
	rg.sqe_map = map_ring(rg.sqe_len, IORING_OFF_SQES);
	if (rg.cq_rings == MAP_FAILED || rg.sqe_map == MAP_FAILED)
		return false;
	rg.sq_tail = at<unsigned>(rg.rings, p.sq_off.tail);
	rg.sq_mask = at<unsigned>(rg.rings, p.sq_off.ring_mask);
	rg.sq_array = at<unsigned>(rg.rings, p.sq_off.array);
	rg.cq_head = at<unsigned>(rg.cq_rings, p.cq_off.head);
	rg.cq_tail = at<unsigned>(rg.cq_rings, p.cq_off.tail);
	rg.cq_mask = at<unsigned>(rg.cq_rings, p.cq_off.ring_mask);
	rg.cqes = at<struct io_uring_cqe>(rg.cq_rings, p.cq_off.cqes);
	rg.sqes = static_cast<struct io_uring_sqe *>(rg.sqe_map);
	return arm();
}

// Whether the armed poll completed: the table changed.  A ring that
// fails gives way to polls, and says that the table changed.
bool ring_changed()
{
	unsigned head = *rg.cq_head;
	unsigned tail = __atomic_load_n(rg.cq_tail, __ATOMIC_ACQUIRE);
	if (head == tail)
		return false;
	bool failed = false;
	for (; head != tail; head++)
		failed = failed || rg.cqes[head & *rg.cq_mask].res < 0;
	__atomic_store_n(rg.cq_head, head, __ATOMIC_RELEASE);
	if (failed || !arm()) {
		ring_close();
		ring_off = true;
	}
	return true;
}

bool poll_changed()
{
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
	opens = 0;
	return true;
}

bool mounts_changed()
{
	if (table_fd < 0)
		return false;
	if (rg.fd >= 0)
		return ring_changed();
	return poll_changed();
}

void mounts_seen_in_open()
{
	if (table_fd >= 0 && rg.fd < 0 && !ring_off && ++opens == ring_after &&
	    !ring_start()) {
		ring_close();
		ring_off = true;
	}
}

bool mounts_give_up()
{
	table_off = true;
	ring_close();
	if (table_fd < 0)
		return false;
	sys.close(table_fd);
	table_fd = -1;
	return true;
}

void mounts_reset()
{
	ring_close();
	ring_off = false;
	opens = 0;
	if (table_fd >= 0)
		sys.close(table_fd);
	table_fd = -1;
	table_off = false;
}

}
