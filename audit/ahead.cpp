#include "ahead.h"

#include "crcfast.h"
#include "engine/filesum.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace audit {

namespace {

constexpr unsigned max_helpers = 32;
constexpr unsigned max_window = 512;

// A file of this size or more is left to its turn, where the engine's
// helpers take it in segments at once; a smaller one is read whole by one
// helper, while the others go on with the files after it.
constexpr off_t split_at_least = off_t{1} << 26;

// Waking a helper costs the waker more than reading a small file: a
// helper with nothing to do looks for work a while before it sleeps, the
// walk wakes one only when all sleep and this many jobs wait, and a
// helper wakes the next while as many more wait for each one awake.
constexpr unsigned long wake_at = 8;
constexpr long spin_ns = 100000;

// The window.  Sequence numbers count the slots published; slot j is
// slots[j % window].
//
// Lock rules: tail <= next_job <= head always.  The slots from tail to
// next_job are taken, by a helper or by their turn; those from next_job
// to head wait to be taken.  The walk writes slot head before it
// publishes it (head + 1, release); a slot is taken by moving next_job
// past it (compare and exchange), and is then read and written by its
// taker alone until finished is set (release), which a helper does for a
// slot of any kind it takes (a slot finished when it was published could
// be written again by the walk while a helper that took it still looked
// at its kind); its turn reads it only once finished
// is set, or once it took the slot itself, and the walk writes it again
// only after the turn (tail + 1).  lock and its conditions serve only to
// sleep: idle and waiting are read without it, so each side sets its own
// before it looks again, and the other wakes it under the lock.
struct window_t {
	ahead_slot slots[max_window];
	std::atomic<bool> finished[max_window];
	unsigned window;
	std::atomic<unsigned long> tail, next_job, head;
	std::atomic<bool> waiting;	// the program's thread, for finished
	std::atomic<unsigned> idle;	// helpers, for work
	std::atomic<bool> stop;
	pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t work = PTHREAD_COND_INITIALIZER;
	pthread_cond_t done = PTHREAD_COND_INITIALIZER;
	pthread_t helpers[max_helpers];
	std::atomic<unsigned> n_helpers;	// read by the helpers as a hint
	ahead_turn turn;
};

window_t w;

alignas(64) unsigned char blocks[max_helpers][1 << 17];

struct locked {
	locked() { pthread_mutex_lock(&w.lock); }
	~locked() { pthread_mutex_unlock(&w.lock); }
	locked(const locked &) = delete;
	locked &operator=(const locked &) = delete;
};

// The job of a file: opened by its path from the tree, which is the
// current directory, never through a final symbolic link; kept open only
// when it is the regular file the walk found; summed only when nothing
// of it moved while it was read, on a file system whose times say so,
// and the file had not just changed (a change in the same tick of the
// clock would not move its times).
void job(ahead_slot &s, unsigned char *block, std::size_t room,
    plat::fs_cache &cache)
{
	if (s.spent >= 0)
		::close(s.spent);
	s.spent = -1;
	s.summed = false;
	s.fd = ::openat(AT_FDCWD, s.it.r.name.p,
	    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (s.fd < 0)
		return;
	struct stat before;
	if (::fstat(s.fd, &before) != 0 || !S_ISREG(before.st_mode) ||
	    before.st_dev != s.dev || before.st_ino != s.ino) {
		::close(s.fd);
		s.fd = -1;
		return;
	}
	if (before.st_size >= split_at_least || !plat::fine_times(s.fd, before.st_dev, cache))
		return;
	struct timespec began;
	if (::clock_gettime(CLOCK_REALTIME, &began) != 0)
		return;
	std::uint16_t crc = 0;
	for (;;) {
		ssize_t n = ::read(s.fd, block, room);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return;
		if (n == 0)
			break;
		crc = filvet::crc16_fast(crc, block, static_cast<std::size_t>(n));
	}
	if (::fstat(s.fd, &s.st) != 0 ||
	    !plat::same(plat::id_of(before), plat::id_of(s.st)) ||
	    !plat::settled(s.st.st_ctim, s.st.st_mtim, began, true))
		return;
	s.crc = crc;
	s.summed = true;
}

// Takes the next slot that waits, if any: its number, or head.
unsigned long take(unsigned long &head)
{
	head = w.head.load(std::memory_order_acquire);
	unsigned long j = w.next_job.load();
	while (j < head && !w.next_job.compare_exchange_weak(j, j + 1))
		;
	return j;
}

bool no_work()
{
	return w.next_job.load() == w.head.load();
}

// Looks for work for a while; false when none came.
bool wait_awake()
{
	struct timespec t0, t;
	::clock_gettime(CLOCK_MONOTONIC, &t0);
	for (unsigned i = 1; no_work() && !w.stop.load(); i++) {
		if (i % 64 != 0)
			continue;
		::clock_gettime(CLOCK_MONOTONIC, &t);
		if ((t.tv_sec - t0.tv_sec) * 1000000000L + t.tv_nsec - t0.tv_nsec > spin_ns)
			return false;
	}
	return true;
}

void *helper(void *arg)
{
	unsigned char *block = static_cast<unsigned char *>(arg);
	plat::fs_cache cache = {};
	for (;;) {
		unsigned long head, j = take(head);
		if (j < head) {
			// Every slot taken is finished by its taker, whatever
			// its kind: until then its turn waits, and the walk
			// writes nothing into it.
			ahead_slot &s = w.slots[j % w.window];
			if (s.kind == ahead_slot::file) {
				unsigned idle = w.idle.load();
				if (idle > 0 && head - j > wake_at * (w.n_helpers - idle)) {
					locked l;
					pthread_cond_signal(&w.work);
				}
				job(s, block, sizeof blocks[0], cache);
			}
			w.finished[j % w.window].store(true);
			if (w.waiting.load()) {
				locked l;
				pthread_cond_signal(&w.done);
			}
			continue;
		}
		if (wait_awake() && !w.stop.load())
			continue;
		locked l;
		w.idle++;
		while (!w.stop.load() && no_work())
			pthread_cond_wait(&w.work, &w.lock);
		w.idle--;
		if (w.stop.load() && no_work())
			break;
	}
	return nullptr;
}

// The oldest slot's turn: a file no helper has taken yet is the turn's to
// read, as one a helper could not sum is.
void take_turn()
{
	unsigned long j = w.tail.load();
	ahead_slot &s = w.slots[j % w.window];
	unsigned long mine = j;
	if (w.next_job.compare_exchange_strong(mine, j + 1)) {
		if (s.spent >= 0)
			::close(s.spent);
		s.spent = -1;
		s.fd = -1;
		s.summed = false;
	} else if (!w.finished[j % w.window].load(std::memory_order_acquire)) {
		locked l;
		w.waiting.store(true);
		while (!w.finished[j % w.window].load())
			pthread_cond_wait(&w.done, &w.lock);
		w.waiting.store(false);
	}
	w.turn.fn(w.turn.ctx, s);
	w.tail.store(j + 1);
}

unsigned helpers_wanted()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (::sched_getaffinity(0, sizeof set, &set) != 0)
		return 0;
	int n = CPU_COUNT(&set) - 1;
	return n < 1 ? 0 : n > static_cast<int>(max_helpers) ? max_helpers :
	    static_cast<unsigned>(n);
}

// The descriptors the window may hold, with room left for the walk's
// directories and the program's own files; the host's table of them is
// grown before any helper starts, as growing it in a process of more
// than one thread waits for every CPU to pass a quiet point.
unsigned window_for_descriptors()
{
	struct rlimit rl;
	if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return 0;
	rlim_t room = rl.rlim_cur > 64 ? (rl.rlim_cur - 64) / 2 : 0;
	unsigned n = room < max_window ? static_cast<unsigned>(room) : max_window;
	if (n < 8)
		return 0;
	int high = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(2 * n + 32));
	if (high >= 0)
		::close(high);
	return n;
}

}

bool ahead_start(const ahead_turn &turn)
{
	unsigned n = helpers_wanted();
	unsigned window = n == 0 ? 0 : window_for_descriptors();
	if (window == 0)
		return false;
	// The checksum method is chosen at its first call: here, before any
	// helper may make one.
	filvet::crc16_fast(0, nullptr, 0);
	w.window = window;
	w.tail = 0;
	w.next_job = 0;
	w.head = 0;
	w.waiting = false;
	w.idle = 0;
	w.stop = false;
	w.turn = turn;
	for (ahead_slot &s : w.slots)
		s.spent = -1;
	// The helpers take no signal: the program's thread handles them all.
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	w.n_helpers = 0;
	for (unsigned i = 0; i < n; i++)
		if (pthread_create(&w.helpers[w.n_helpers], nullptr, helper, blocks[i]) == 0)
			w.n_helpers++;
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return w.n_helpers > 0;
}

ahead_slot &ahead_fill()
{
	if (w.head.load() - w.tail.load() == w.window)
		take_turn();
	return w.slots[w.head.load() % w.window];
}

void ahead_publish()
{
	unsigned long h = w.head.load();
	w.finished[h % w.window].store(false);
	w.head.store(h + 1);
	if (w.idle.load() == w.n_helpers && h + 1 - w.next_job.load() >= wake_at) {
		locked l;
		pthread_cond_signal(&w.work);
	}
}

void ahead_finish()
{
	{
		locked l;
		w.stop.store(true);
		pthread_cond_broadcast(&w.work);
	}
	while (w.tail.load() < w.head.load())
		take_turn();
	for (unsigned i = 0; i < w.n_helpers.load(); i++)
		pthread_join(w.helpers[i], nullptr);
	w.n_helpers = 0;
	for (ahead_slot &s : w.slots)
		if (s.spent >= 0)
			::close(s.spent);
}

}
