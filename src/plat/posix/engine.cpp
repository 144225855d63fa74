// The parallel engine: helper threads beside the program's one thread.
//
// Ahead of the passes.  When a list or CRC file in a regular file is
// opened, a scanner thread reads it again through a descriptor of its own
// (pread, so the program's reads of it are untouched), picks out the
// names, finds their host files and puts them into a window of slots, in
// order.  Worker threads take the slots a batch at a time, ask the batch's
// files into the page cache (the device gets the requests of all workers
// at once instead of one at a time), and checksum each file under 1 MiB
// with pread.  A checksum stands only when the file's device, inode, size
// and modification and change times are the same after the reads as
// before, the reads ended where the size said, and the change time lies
// far enough back that a change during the reads would have moved it.
//
// The program passes the slots as it opens the files; the window is fixed
// and the scanner waits when it is full.  The program still finds and
// opens every file itself, and takes a helper's checksum for it only when
// the file it has open is that same file, unchanged (device, inode, size
// and both times); else it reads the file itself as it always did.  When
// a test has put functions of its own in the host-call slots the program
// reads through, helpers only ask files into the page cache: the program
// then makes every read it ever made.  Loaded libraries are never looked
// at: a tool that wraps the C library's calls to watch or fail reads runs
// the program on one CPU, where no helper starts.
//
// A large file.  Once the program has read its first 64 blocks itself, the
// rest (when 1 MiB or more) is cut into segments that the workers and the
// program checksum with pread at once; the checksums are joined by
// shifting.  The result stands under the same tests; else the program
// reads on from where it was, as it always did.
//
// Helpers block every signal, so SIGINT always reaches the program's
// thread, and report nothing: a helper that meets an error gives the file
// up.  The program waits for helpers only in a large file's segments, and
// notices a break while it does.  The process ends with _exit, which takes
// the helpers with it.
#include "plat_engine.h"

#include "crcfast.h"
#include "crcshift.h"
#include "dos_stdio.h"
#include "dos_sys.h"
#include "plat_dircache.h"
#include "plat_filesum.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"
#include "plat_request.h"
#include "plat_stream.h"
#include "plat_sync.h"
#include "readahead.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

namespace plat {

namespace {

constexpr unsigned max_threads = 32;
constexpr std::size_t window = 1024;	// slots
constexpr std::size_t name_len = 80;
constexpr std::size_t buf_size = 256 << 10;	// a helper's buffer
constexpr std::uint64_t split_after = 64;	// blocks the program reads first
constexpr std::uint64_t split_min = 1 << 20;	// what must be left to split
constexpr std::uint64_t seg_min = 2 << 20;
constexpr std::size_t max_segs = 4096;
constexpr std::size_t batch = 32;	// slots taken or filled at once
constexpr std::size_t at_once = 8;	// files a worker has open at once
// How old a helper's checksum may be at the program's turn for the file.
// The one change to a file that no sign shows, a write through a shared
// mapping into a page that is already dirty (the host stamps it only at
// the next write-back), can be missed only within this time, as a reader
// misses it that read the file this much earlier.  The window holds the
// files of some milliseconds ahead: on 20,000 files of 0-64 KiB in the
// page cache, checksums were 6 ms old at the median and 38 ms at most.
constexpr std::int64_t fresh_ns = 50'000'000;

// A slot's state changes by compare and exchange, so that the program's
// thread can pass a slot without the lock while a worker takes it.
enum slot_state { s_free, s_named, s_working, s_done, s_passed };

struct alignas(64) slot {
	// What the program's thread looks at, in the first cache lines.
	std::atomic<int> state;	// s_passed: by the program, while a worker
				// had it
	// Set by the worker before s_done: the file's checksum, when it
	// stands, the file it is of, and when its reads began (the
	// monotonic clock's nanoseconds).
	bool summed;
	std::uint16_t crc;
	std::int64_t began_ns;
	std::uint32_t name_hash;
	std::uint64_t seq;
	std::uint64_t end_at;	// where the name ends in the list
	file_id id;
	// The workers'.
	char path[host_path_size];
};

// A large file's segments.
struct split_job {
	bool active;
	unsigned gen;	// counts the jobs
	int fd;		// the program's descriptor of the file
	file_id id;
	std::uint64_t start, seg, end;
	unsigned nseg, next, done;
	bool failed;
	std::uint16_t crcs[max_segs];
};

forever<host_lock> lock_;
forever<host_cond> work_cv;	// workers: a slot or a segment
forever<host_cond> space_cv;	// the scanner: a free slot, a list
forever<host_cond> done_cv;	// the program: segments done
host_lock &lock = *lock_;

// The window.  Slot seq is slots[seq % window], and these hold:
// - tail <= head <= tail + window.  The scanner alone moves head: it fills
//   slot head only while head - tail < window and that slot is free.
// - The program alone moves tail: it passes every slot whose name ends
//   where it has read the list to, or before; passing frees a slot, or
//   marks one a worker still has (s_passed), which the worker then frees.
// - A worker fills in only a slot it took from s_named to s_working, and
//   gives it back as s_done, or frees it when it was passed meanwhile.
// - The program never waits for a slot: one that is not s_done when its
//   file comes is passed, and the program reads the file itself.  Only
//   the scanner waits, for room.
slot slots[window];
std::atomic<std::uint64_t> head;	// the next slot the scanner fills
std::atomic<std::uint64_t> tail;	// the first slot the program has not
					// passed
std::uint64_t next_work;	// the next slot a worker looks at
unsigned generation;		// counts the lists hinted
int scan_fd = -1;		// the list to scan, given to the scanner
dos::name_list scan_kind;
split_job job;

unsigned idle;			// workers waiting for work
bool scanning;			// the scanner has a list
std::atomic<bool> scanner_waits;	// for free slots

// The scanner goes on once half the window is free, not at every slot.
// Whoever frees a slot calls this after; the lock is taken only to wake a
// scanner that waits.  No wake-up is lost: the scanner says that it waits
// before it looks at the room once more, and a slot is freed before the
// one who freed it looks whether the scanner waits, all in sequentially
// consistent order; so the scanner sees the room, or it is seen waiting
// and woken under the lock, which it holds until it sleeps.
bool room_for_scanner()
{
	return head.load() - tail.load() <= window / 2;
}

void wake_scanner()
{
	if (scanner_waits.load() && room_for_scanner()) {
		held_lock held(lock);
		space_cv->notify_one();
	}
}

// Whether workers checksum small files: the host's file calls are its
// own.  Set by the program's thread for each list.
std::atomic<bool> sum_ahead;

// How far the program has read the list: a name that ends there or
// before is one it has passed, and nobody does its file any more.
std::atomic<std::uint64_t> program_at;
handle *list_h;			// the list's stream, while it is open
dos::FILE *list_f;

bool sequential;
bool sized;
unsigned nthreads;
bool started;

// What the program has opened last for reading.
struct opened_file {
	handle *h;
	int fd;
	bool regular;
	bool asked;
	bool declined;
	std::uint32_t name_hash;	// of the name the program opened it by
};
opened_file last;

unsigned cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 1;
	return static_cast<unsigned>(CPU_COUNT(&set));
}

// The checksum of segment k, from 0.
bool do_segment(int fd, unsigned k, unsigned char *buf, std::uint16_t &crc)
{
	std::uint64_t at = job.start + std::uint64_t{k} * job.seg;
	std::uint64_t end = at + job.seg < job.end ? at + job.seg : job.end;
	crc = 0;
	while (at < end) {
		std::size_t n = end - at < buf_size ? end - at : buf_size;
		if (!read_at(fd, buf, n, at))
			return false;
		crc = filvet::crc16_fast(crc, buf, n);
		at += n;
	}
	return true;
}

// A worker's own descriptor of the large file, when its table of
// descriptors is its own.
struct job_file {
	bool own_table;
	unsigned gen;
	int fd;
};

// The descriptor a thread reads the job's file through, or -1.
int job_fd(held_lock &held, job_file &f)
{
	if (!f.own_table)
		return job.fd;
	if (f.gen == job.gen)
		return f.fd;
	if (f.fd >= 0)
		sys.close(f.fd);
	unsigned gen = job.gen;
	int program_fd = job.fd;
	file_id id = job.id;
	held.unlock();
	int fd = reopen_same(program_fd, id);
	held.lock();
	f.gen = gen;
	f.fd = fd;
	return gen == job.gen ? fd : -1;
}

// Takes and does one segment with the lock held; false when none is left.
bool take_segment(held_lock &held, job_file &f, unsigned char *buf)
{
	if (!job.active || job.next == job.nseg || job.failed) {
		// A file the program has done with is not held open here.
		if (f.own_table && f.fd >= 0 && !job.active) {
			sys.close(f.fd);
			f.fd = -1;
		}
		return false;
	}
	int fd = job_fd(held, f);
	if (fd < 0 || !job.active || job.next == job.nseg || job.failed)
		return false;
	unsigned k = job.next++;
	held.unlock();
	std::uint16_t crc;
	bool ok = do_segment(fd, k, buf, crc);
	held.lock();
	job.crcs[k] = crc;
	if (!ok)
		job.failed = true;
	if (++job.done == job.nseg || job.failed)
		done_cv->notify_all();
	return true;
}

// A slot's file, opened only when it is a regular file: opening a device
// or a FIFO may do something.  The name is opened as a path alone, which
// opens no file, and looked at; then that inode itself is opened for
// reading, through the thread's own descriptor of it, so that a name
// swapped for a device meanwhile is never opened.
int open_slot(slot &s, struct stat &st)
{
	int at = sys.openat(AT_FDCWD, s.path, O_PATH | O_CLOEXEC, 0);
	if (at < 0)
		return -1;
	int fd = -1;
	if (sys.fstat_fd(at, &st) == 0 && S_ISREG(st.st_mode)) {
		char path[40];
		thread_fd_path(at, path);
		fd = sys.openat(AT_FDCWD, path,
		    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
	}
	sys.close(at);
	return fd;
}

std::int64_t monotonic_ns()
{
	struct timespec now;
	if (sys.clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return -1;
	return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Checksums a small file on a file system whose time stamps tell every
// change; a large one is the program's, split into segments when it comes
// to it.
void sum_slot(slot &s, int fd, const struct stat &st, unsigned char *buf,
    fs_cache &fs)
{
	struct timespec began;
	if (static_cast<std::uint64_t>(st.st_size) >= split_min ||
	    !fine_times(fd, st.st_dev, fs) ||
	    sys.clock_gettime(CLOCK_REALTIME, &began) != 0)
		return;
	std::int64_t began_ns = monotonic_ns();
	file_id before = id_of(st);
	struct stat after;
	std::uint16_t crc;
	if (began_ns < 0 || !sum_file(fd, static_cast<std::uint64_t>(st.st_size),
	    buf, buf_size, crc) ||
	    sys.fstat_fd(fd, &after) < 0 || !same(before, id_of(after)) ||
	    !settled(after.st_ctim, began))
		return;
	s.crc = crc;
	s.id = before;
	s.began_ns = began_ns;
	s.summed = true;
}

// Slots of a batch, a few at a time: every file asked into the page cache
// first, so that the device has them all at once, then the small ones
// checksummed.  A worker holds as many descriptors as it does files at once.
void do_slots(const std::uint64_t *mine, std::size_t n, unsigned char *buf,
    fs_cache &fs)
{
	bool sum = sum_ahead.load(std::memory_order_relaxed);
	for (std::size_t from = 0; from < n; from += at_once) {
		std::size_t k = n - from < at_once ? n - from : at_once;
		int fds[at_once];
		struct stat sts[at_once];
		for (std::size_t i = 0; i < k; i++) {
			slot &s = slots[mine[from + i] % window];
			fds[i] = s.end_at > program_at.load(std::memory_order_relaxed) ?
			    open_slot(s, sts[i]) : -1;
			if (fds[i] >= 0 && sts[i].st_size > 0)
				sys.fadvise(fds[i], 0, 0, POSIX_FADV_WILLNEED);
		}
		for (std::size_t i = 0; i < k; i++) {
			if (fds[i] < 0)
				continue;
			slot &s = slots[mine[from + i] % window];
			// The program may have passed it meanwhile.
			if (sum && s.state.load() == s_working &&
			    s.end_at > program_at.load(std::memory_order_relaxed))
				sum_slot(s, fds[i], sts[i], buf, fs);
			sys.close(fds[i]);
		}
	}
}

// A buffer for each worker, and one for the program's thread.
alignas(64) unsigned char bufs[max_threads + 1][buf_size];

// Gives the thread a table of descriptors of its own, so that the
// program's is not shared with threads that open and close files all the
// time: every open and close would take the table's lock and cache lines
// from the program's thread.  The copies of the program's descriptors go
// at once: a pipe or FIFO that the program closes must be closed.
bool own_descriptors()
{
	if (::unshare(CLONE_FILES) != 0)
		return false;
	own_descriptor_table();
	// Before Linux 5.9 one at a time: the program's are all below 1024.
	if (::close_range(0, ~0U, 0) != 0)
		for (int fd = 0; fd < 1024; fd++)
			sys.close(fd);
	return true;
}

void *worker(void *arg)
{
	unsigned char *buf = static_cast<unsigned char *>(arg);
	std::uint64_t mine[batch];
	job_file f = {own_descriptors(), 0, -1};
	fs_cache fs = {};
	held_lock held(lock);
	for (;;) {
		if (take_segment(held, f, buf))
			continue;
		if (next_work < tail.load())
			next_work = tail.load();
		// Each list asks the file systems anew.
		if (fs.gen != generation) {
			fs = {};
			fs.gen = generation;
		}
		std::size_t n = 0;
		for (; n < batch && next_work < head.load(); next_work++) {
			slot &s = slots[next_work % window];
			int named = s_named;
			if (s.seq == next_work &&
			    s.state.compare_exchange_strong(named, s_working))
				mine[n++] = next_work;
		}
		if (n == 0) {
			idle++;
			work_cv->wait(held);
			idle--;
			continue;
		}
		held.unlock();
		do_slots(mine, n, buf, fs);
		for (std::size_t i = 0; i < n; i++) {
			slot &s = slots[mine[i] % window];
			int working = s_working;
			if (!s.state.compare_exchange_strong(working, s_done))
				s.state.store(s_free);
		}
		wake_scanner();
		held.lock();
	}
}

// The scanner's reader of the list: the bytes from offset 0, a buffer at
// a time.
struct list_bytes {
	int fd;
	std::uint64_t at;
	std::size_t pos, end;
	unsigned char buf[64 << 10];
};

int next_byte(void *ctx)
{
	list_bytes &b = *static_cast<list_bytes *>(ctx);
	if (b.pos == b.end) {
		ssize_t n;
		do
			n = sys.pread(b.fd, b.buf, sizeof b.buf,
			    static_cast<off_t>(b.at));
		while (n < 0 && errno == EINTR);
		if (n <= 0)
			return -1;
		b.at += static_cast<std::uint64_t>(n);
		b.pos = 0;
		b.end = static_cast<std::size_t>(n);
	}
	return b.buf[b.pos++];
}

void scan(int fd, dos::name_list kind, unsigned gen)
{
	static list_bytes bytes;
	bytes.fd = fd;
	bytes.at = 0;
	bytes.pos = bytes.end = 0;
	name_reader r{next_byte, &bytes};
	static char names[batch][name_len];
	static char paths[batch][host_path_size];
	static std::uint64_t ends[batch];
	for (bool more = true; more;) {
		// A few names at a time, found before the lock is taken.
		std::size_t n = 0;
		while (n < batch) {
			char *name = names[n];
			more = kind == dos::names_lines ?
			    next_line_name(r, name, name_len) :
			    next_record_name(r, name, name_len);
			if (!more)
				break;
			// Where the name ends: the bytes taken, less the one
			// put back.
			ends[n] = bytes.at - (bytes.end - bytes.pos) -
			    (r.held >= 0 ? 1 : 0);
			// Names the program has passed are left out.
			if (ends[n] > program_at.load(std::memory_order_relaxed) &&
			    engine_canonical(name) &&
			    scan_resolve(name, paths[n], host_path_size))
				n++;
		}
		held_lock held(lock);
		for (std::size_t i = 0; i < n; i++) {
			for (;;) {
				if (generation != gen)
					return;
				// Said before the room is looked at: see
				// wake_scanner.
				scanner_waits.store(true);
				std::uint64_t h = head.load();
				if (h - tail.load() < window &&
				    slots[h % window].state.load() == s_free)
					break;
				if (idle > 0)
					work_cv->notify_all();
				space_cv->wait(held);
			}
			scanner_waits.store(false);
			std::uint64_t h = head.load();
			slot &s = slots[h % window];
			s.seq = h;
			s.end_at = ends[i];
			s.name_hash = hash_bytes(names[i]);
			s.summed = false;
			std::strcpy(s.path, paths[i]);
			s.state.store(s_named);
			head.store(h + 1);
		}
		if (n > 0 && idle > 0)
			work_cv->notify_one();
	}
}

void *scanner(void *)
{
	held_lock held(lock);
	for (;;) {
		while (scan_fd < 0)
			space_cv->wait(held);
		int fd = scan_fd;
		scan_fd = -1;
		dos::name_list kind = scan_kind;
		unsigned gen = generation;
		scanning = true;
		held.unlock();
		scan_forget();
		scan(fd, kind, gen);
		sys.close(fd);
		held.lock();
		scanning = false;
	}
}

bool spawn(void *(*fn)(void *), void *arg)
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t t;
	bool ok = pthread_create(&t, &attr, fn, arg) == 0;
	pthread_attr_destroy(&attr);
	return ok;
}

// The descriptors open now, or -1 when they cannot be counted.
long open_descriptors()
{
	int fd = sys.openat(AT_FDCWD, "/proc/self/fd",
	    O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	alignas(8) unsigned char dents[4096];
	long count = -3;	// ".", ".." and this one
	for (;;) {
		ssize_t n = sys.getdents(fd, dents, sizeof dents);
		if (n < 0)
			count = -1;
		if (n <= 0)
			break;
		for (ssize_t off = 0; off < n; count++) {
			std::uint16_t reclen;
			std::memcpy(&reclen, dents + off +
			    offsetof(struct dirent64, d_reclen), sizeof reclen);
			off += reclen;
		}
	}
	sys.close(fd);
	return count;
}

// How many workers the descriptors leave room for.  A helper's descriptor
// must never be the one that makes an open of the program's fail: the
// program keeps up to 20 handles of its own (and one for a directory while
// it looks a name up), the scanner holds two, and a worker at_once.
unsigned room_for(unsigned want)
{
	constexpr long program = 24;
	struct rlimit lim;
	long open = open_descriptors();
	if (open < 0 || sys.getrlimit(RLIMIT_NOFILE, &lim) != 0)
		return 0;
	if (lim.rlim_cur == RLIM_INFINITY)
		return want;
	long spare = (static_cast<long>(lim.rlim_cur) - open - program - 2) /
	    static_cast<long>(at_once);
	if (spare <= 0)
		return 0;
	return spare < static_cast<long>(want) ? static_cast<unsigned>(spare) : want;
}

// Starts the helpers once.  They inherit a mask that blocks every signal.
bool start()
{
	if (engine_threads() == 0)
		return false;
	if (started)
		return true;
	started = true;
	nthreads = room_for(nthreads);
	if (nthreads == 0)
		return false;
	// The checksum method is chosen at the first call: choose it here,
	// before any helper can make that call.
	filvet::crc16_fast(0, nullptr, 0);
	filesum_init();
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &old);
	unsigned n = 0;
	if (spawn(scanner, nullptr))
		for (; n < nthreads && spawn(worker, bufs[n + 1]); n++)
			;
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (n == 0) {
		nthreads = 0;
		return false;
	}
	nthreads = n;
	return true;
}

// Gives up the slot of seq: a worker that has it frees it when done.
void pass(std::uint64_t seq)
{
	slot &s = slots[seq % window];
	if (s.seq != seq)
		return;
	int st = s.state.load();
	while (st != s_free && st != s_passed) {
		int to = st == s_working ? s_passed : s_free;
		if (s.state.compare_exchange_weak(st, to))
			break;
	}
}

// The slot of the file the program has opened, when the scanner has come
// to it: the last slot of a name the program has read from the list (it
// ends where the program stands, or before), if it is of the same name.
// Returns the end of those slots in the window.
std::uint64_t find_slot(std::uint32_t name_hash, std::uint64_t at,
    const slot *&found)
{
	std::uint64_t h = head.load();
	std::uint64_t i = tail.load();
	found = nullptr;
	for (; i < h; i++) {
		const slot &s = slots[i % window];
		if (s.seq != i || s.end_at > at)
			break;
		found = &s;
	}
	// A name read otherwise than the program read it costs a look at
	// the file at most: the file must be the same anyway.
	if (found != nullptr && found->name_hash != name_hash)
		found = nullptr;
	return i;
}

// Passes the slots before end: the program has read their names.
void pass_before(std::uint64_t end)
{
	std::uint64_t t = tail.load();
	if (end == t)
		return;
	for (std::uint64_t j = t; j < end; j++)
		pass(j);
	tail.store(end);
	wake_scanner();
	// The slot after the next file's, which the next call looks at
	// first: it was written on other CPUs.
	const slot &next = slots[(end + 1) % window];
	__builtin_prefetch(&next);
	__builtin_prefetch(reinterpret_cast<const char *>(&next) + 64);
}

// The helper's checksum of the file open on fd, when it is of this file
// as it is now.  A slot done stays as it is until it is passed.
bool take_sum(const slot &s, int fd, std::uint16_t *crc)
{
	struct stat st;
	if (s.state.load() != s_done || !s.summed || !host_reads_plain())
		return false;
	std::int64_t now = monotonic_ns();
	if (now < 0 || now - s.began_ns > fresh_ns ||
	    sys.fstat_fd(fd, &st) < 0 || !same(s.id, id_of(st)))
		return false;
	*crc = s.crc;
	return true;
}

}

unsigned engine_threads()
{
	if (sequential)
		return 0;
	if (!sized) {
		sized = true;
		unsigned n = cpus();
		// The program's thread and the scanner take a CPU each; the
		// workers the rest, one at least.
		nthreads = n < 2 ? 0 : n < 4 ? 1 : n - 2 < max_threads ? n - 2 :
		    max_threads;
	}
	return nthreads;
}

bool engine_settle()
{
	for (int tries = 0; tries < 5000; tries++) {
		{
			held_lock held(lock);
			// A scanner that waits for room has done what it can,
			// unless the program has made room enough since: it
			// has been woken, and goes on.
			bool busy = (scanning && (!scanner_waits.load() ||
			    room_for_scanner())) ||
			    scan_fd >= 0;
			for (std::uint64_t i = tail.load(); !busy && i < head.load(); i++) {
				int st = slots[i % window].state.load();
				busy = st == s_named || st == s_working;
			}
			if (!busy)
				return true;
		}
		struct timespec ms = {0, 1000000};
		::nanosleep(&ms, nullptr);
	}
	return false;
}

void engine_opened(handle *h, const char *name, int fd, bool regular)
{
	last.h = h;
	last.fd = fd;
	last.regular = regular;
	last.asked = false;
	last.declined = !regular || engine_threads() == 0;
	last.name_hash = last.declined ? 0 : hash_bytes(name);
}

void engine_closed(handle *h)
{
	if (h == list_h)
		list_h = nullptr;
	if (h == last.h)
		last.h = nullptr;
}

bool engine_split(int fd, std::uint64_t done, std::uint64_t at_least,
    std::uint16_t *crc)
{
	struct stat st;
	if (engine_threads() == 0 || !host_reads_plain() ||
	    sys.fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
		return false;
	file_id before = id_of(st);
	std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
	// The same rules as a small file's: the segments stand only on a
	// file system whose time stamps tell every change, for a file whose
	// change time lies well before their reads began.
	fs_cache fs = {};
	struct timespec began;
	if (done >= size || size - done < at_least ||
	    !fine_times(fd, st.st_dev, fs) ||
	    sys.clock_gettime(CLOCK_REALTIME, &began) != 0 || !start())
		return false;
	unsigned char *buf = bufs[0];
	std::uint64_t rest = size - done;
	std::uint64_t seg = (rest + max_segs - 1) / max_segs;
	if (seg < seg_min)
		seg = seg_min;
	seg = (seg + 0xffff) & ~std::uint64_t{0xffff};
	held_lock held(lock);
	job.active = true;
	job.gen++;
	job.fd = fd;
	job.id = before;
	job.start = done;
	job.seg = seg;
	job.end = size;
	job.nseg = static_cast<unsigned>((rest + seg - 1) / seg);
	job.next = job.done = 0;
	job.failed = false;
	work_cv->notify_all();
	job_file mine = {false, 0, -1};
	for (;;) {
		if (take_segment(held, mine, buf)) {
			held.unlock();
			break_point();
			held.lock();
			continue;
		}
		// Segments still out end before the job goes.
		if (job.done == job.next && (job.failed || job.done == job.nseg))
			break;
		// Segments done are told under the lock; the time limit is
		// for a break, which a signal handler cannot tell this way.
		done_cv->wait_ms(held, 1);
		held.unlock();
		break_point();
		held.lock();
	}
	job.active = false;
	bool ok = !job.failed;
	std::uint16_t c = *crc;
	for (unsigned k = 0; ok && k < job.nseg; k++) {
		std::uint64_t len = k + 1 < job.nseg ? seg : rest - seg * k;
		c = filvet::crc16_join(c, job.crcs[k], len);
	}
	held.unlock();
	// The end is where the size said, and nothing changed meanwhile.
	if (!ok || sys.pread(fd, buf, 1, static_cast<off_t>(size)) != 0 ||
	    sys.fstat(fd, &st) < 0 || !same(before, id_of(st)) ||
	    !settled(st.st_ctim, began))
		return false;
	*crc = c;
	return true;
}

}

namespace dos {

void fnames_ahead(FILE *f, name_list kind)
{
	plat::handle *h = plat::stream_handle(f);
	if (h != plat::last.h || !plat::last.regular ||
	    plat::engine_threads() == 0)
		return;
	// Copied high before any helper starts: the host grows the table of
	// descriptors for it, and in a process of more than one thread it
	// then waits for every CPU to pass a quiet point, some milliseconds.
	int fd = plat::dup_high(plat::last.fd);
	if (fd < 0)
		return;
	if (!plat::start()) {
		plat::sys.close(fd);
		return;
	}
	plat::held_lock held(plat::lock);
	// What is left of an earlier list goes.
	plat::generation++;
	for (std::uint64_t j = plat::tail; j < plat::head; j++)
		plat::pass(j);
	plat::tail.store(plat::head.load());
	plat::next_work = plat::head.load();
	if (plat::scan_fd >= 0)
		plat::sys.close(plat::scan_fd);
	plat::scan_fd = fd;
	plat::scan_kind = kind;
	plat::list_h = h;
	plat::list_f = f;
	plat::program_at.store(0);
	plat::sum_ahead.store(plat::host_reads_plain());
	plat::space_cv->notify_all();
}

bool fcrc_rest(FILE *f, unsigned long done, std::size_t block,
    std::uint16_t *crc)
{
	plat::opened_file &o = plat::last;
	if (o.declined || plat::stream_handle(f) != o.h)
		return false;
	if (!o.asked) {
		o.asked = true;
		if (plat::started && plat::list_h != nullptr) {
			std::uint64_t at = plat::handle_got(plat::list_h) -
			    plat::stream_unread(plat::list_f);
			plat::program_at.store(at, std::memory_order_relaxed);
			const plat::slot *found;
			std::uint64_t end = plat::find_slot(o.name_hash, at, found);
			bool taken = found != nullptr && done == 0 &&
			    plat::take_sum(*found, o.fd, crc);
			plat::pass_before(end);
			if (taken) {
				o.declined = true;
				return true;
			}
		}
	}
	// The first blocks the program reads itself, as it always did: a file
	// that changes or fails early meets the same reads as before, and a
	// file of a few blocks costs no more system calls than before.
	if (done < plat::split_after * block)
		return false;
	o.declined = true;
	return plat::engine_split(o.fd, done, plat::split_min, crc);
}

void test_set_sequential(bool on)
{
	plat::sequential = on;
}

}
