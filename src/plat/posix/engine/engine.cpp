// The parallel engine: helper threads beside the program's one thread.
//
// Ahead of the passes.  When a list or CRC file in a regular file is
// opened, and it names more than one file (or one large enough to be
// split), a scanner thread reads it again through a descriptor of its own
// (pread, so the program's reads of it are untouched), picks out the
// names, finds their host files and puts them into a window of slots, in
// order.  Worker threads take the slots a batch at a time, checksum each
// file under 1 MiB that the page cache holds at once, ask the others of
// the device (which then gets the requests of all workers at once instead
// of one at a time) and checksum those under 1 MiB with pread.  A checksum
// stands only for the file as it was before the reads: its device, inode,
// size and modification and change times, with the change time far
// enough back that a change during the reads would have moved it.
//
// The program passes the slots as it comes to the files; the window is
// fixed and the scanner waits when it is full.  The program still finds
// every file itself.  For a file a helper has checksummed, its turn is one
// look at the file by the path it found (see look_by_name), which must
// show that same file unchanged; else, and for every other file, it opens
// and reads the file as it always did, and takes a helper's checksum only
// when the file it has open is that same file, unchanged.  When a test has
// put functions of its own in the host-call slots the program reads
// through, helpers only ask files into the page cache: the program then
// makes every open and read it ever made.  Loaded libraries are never
// looked at: a tool that wraps the C library's calls to watch or fail
// reads runs the program on one CPU, where no helper starts.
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

#include "window.h"

#include "crcfast.h"
#include "crcshift.h"
#include "dos_stdio.h"
#include "dos_sys.h"
#include "plat_dircache.h"
#include "plat_hostcall.h"
#include "plat_hostname.h"
#include "plat_hostrules.h"
#include "plat_request.h"
#include "plat_stream.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

namespace plat {

using namespace engine;

namespace {

handle *list_h;			// the list's stream, while it is open
dos::FILE *list_f;

bool sequential;
bool sized;
unsigned nthreads;
bool started;

// What the program has opened last for reading.
struct opened_file {
	handle *h;
	int fd;			// -1 when a look stood in for the open
	bool regular;
	bool asked;
	bool declined;
	std::uint32_t name_hash;	// of the name the program opened it by
	// When a look stood in: the helper's checksum, and the end of the
	// slots the program has passed by the file's name.
	std::uint16_t crc;
	std::uint64_t slots_end;
};
opened_file last;

// The program's turn for a file whose checksum a helper has taken may be
// one look at it by name instead of an open, a status and a close.  The
// look answers as the open would at that moment:
// - The helper opened this same host path (the program's own lookup
//   found the path the scanner put in the slot, byte for byte) a few
//   milliseconds ago (fresh_ns), with the process's credentials, which
//   no thread changes: then every directory on the way was searchable and
//   the file readable.
// - The look follows the path as the open does, and needs the same search
//   permission on every directory on the way: a directory made
//   unsearchable since, or a component gone, fails the look, and the
//   program opens the file, which then fails as it must.
// - The file's own permission, owner and access lists are the inode's:
//   a change to any of them moves its change time, and the look then
//   differs from the helper's signs.
// - The name now another file (renamed over, replaced, mounted over, a
//   link now leading elsewhere) shows another device or inode; a FIFO or
//   a device now is another inode and not a regular file.  Each differs,
//   and the program opens what is there.
// - Size, modification and change times are the same as when the
//   helper's checksum was taken, as take_sum asks of an opened file.
// The look needs no descriptor, so it cannot run out of descriptors where
// the open would; the program's handles are as many as before, the look
// taking one of them as the open would.
struct look_state {
	const slot *s;		// the slot of the name, done and summed
	std::uint64_t slots_end;	// as find_slot gave it
	std::uint16_t crc;
	dev_t dev;
	ino_t ino;
};
look_state look_at;

bool look_by_name(const char *path, void *)
{
	const slot &s = *look_at.s;
	struct stat st;
	if (std::strcmp(path, s.path) != 0 ||
	    sys.fstatat(AT_FDCWD, path, &st, 0) != 0 ||
	    !S_ISREG(st.st_mode) || !same(s.id, id_of(st)))
		return false;
	// Fresh at the look's end, the moment it stands for.
	std::int64_t now = monotonic_ns();
	if (now < 0 || now - s.began_ns > fresh_ns)
		return false;
	look_at.crc = s.crc;
	look_at.dev = st.st_dev;
	look_at.ino = st.st_ino;
	return true;
}

constexpr open_look the_look = {look_by_name, nullptr};

// Where the program stands in the list it reads.
std::uint64_t program_pos()
{
	return handle_got(list_h) - stream_unread(list_f);
}

unsigned cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return 1;
	return static_cast<unsigned>(CPU_COUNT(&set));
}

// A buffer for each worker, and one for the program's thread.  They and
// the window's slots are mapped when the helpers start, so that a run
// that starts none does not carry them: the program's image stays small
// enough to run under a small limit of its address space.
unsigned char (*bufs)[buf_size];

// Maps the buffers of n workers and the program, and the window's slots
// (which the first helper lays out, before any other starts).
bool map_helpers(unsigned n)
{
	std::size_t len = (std::size_t{n} + 1) * buf_size;
	void *b = sys.mmap(nullptr, len, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (b == MAP_FAILED)
		return false;
	void *w = sys.mmap(nullptr, window * sizeof(slot),
	    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (w == MAP_FAILED) {
		sys.munmap(b, len);
		return false;
	}
	bufs = static_cast<unsigned char (*)[buf_size]>(b);
	slots = static_cast<slot *>(w);
	return true;
}

// A helper's stack.  Its buffers are mapped or static; what it keeps on
// the stack is some kilobytes.  The sanitizers' runtimes need more, and
// get the host's default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(FILVET_TSAN_BUILD)
constexpr std::size_t helper_stack = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr std::size_t helper_stack = 0;
#else
constexpr std::size_t helper_stack = 256 << 10;
#endif
#else
constexpr std::size_t helper_stack = 256 << 10;
#endif

bool spawn(void *(*fn)(void *), void *arg)
{
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	if (helper_stack != 0)
		pthread_attr_setstacksize(&attr, helper_stack);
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
// it looks a name up), the scanner holds two, and a worker two for each
// of the at_once files it has at once.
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
	    static_cast<long>(2 * at_once);
	if (spare <= 0)
		return 0;
	return spare < static_cast<long>(want) ? static_cast<unsigned>(spare) : want;
}

// The first helper: starts the workers and lays out the window's slots,
// so that the program's thread starts one thread only and goes on with
// its file at once; then it is the scanner.  The workers come first, for
// a large file's segments: they look at no slot before the scanner has
// filled one, which it does only once they are all laid out.  A worker
// that cannot start leaves its share of the work to the others and the
// program.
void *first_helper(void *)
{
	for (unsigned n = 0; n < nthreads && spawn(worker, bufs[n + 1]); n++)
		;
	for (std::size_t i = 0; i < window; i++)
		new (&slots[i]) slot();
	return scanner(nullptr);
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
	if (nthreads == 0 || !map_helpers(nthreads)) {
		nthreads = 0;
		return false;
	}
	// The checksum method is chosen at the first call: choose it here,
	// before any helper can make that call.
	filvet::crc16_fast(0, nullptr, 0);
	filesum_init();
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &old);
	bool ok = spawn(first_helper, nullptr);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (!ok)
		nthreads = 0;
	return ok;
}

// Starts the helpers for the file open on fd when it holds at least
// size bytes.
void start_for(int fd, std::uint64_t size)
{
	struct stat st;
	if (engine_threads() != 0 && host_reads_plain() &&
	    sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
	    static_cast<std::uint64_t>(st.st_size) >= size)
		start();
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
			    room_for_scanner())) || job.holders > 0 ||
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

const open_look *engine_look(const char *name)
{
	if (!started || list_h == nullptr || !host_reads_plain())
		return nullptr;
	const slot *found;
	std::uint64_t end = find_slot(hash_bytes(name), program_pos(), found);
	if (found == nullptr || found->state.load() != s_done || !found->summed)
		return nullptr;
	look_at.s = found;
	look_at.slots_end = end;
	return &the_look;
}

void engine_looked(handle *h, dev_t *dev, ino_t *ino)
{
	last.h = h;
	last.fd = -1;
	last.regular = true;
	last.asked = false;
	last.declined = false;
	last.name_hash = 0;
	last.crc = look_at.crc;
	last.slots_end = look_at.slots_end;
	*dev = look_at.dev;
	*ino = look_at.ino;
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
	// Some eight segments for each thread: each is read in order, so that
	// the host's read-ahead grows over it, as over one reader's file (1 GiB
	// not in the page cache was read in about a fifth less time here than
	// in segments of 2 MiB), and the last ones still even out the threads.
	std::uint64_t seg = (rest + max_segs - 1) / max_segs;
	std::uint64_t share = rest / (8 * (std::uint64_t{nthreads} + 1));
	if (seg < share)
		seg = share;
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
	job.next = 0;
	job.left = job.nseg;
	job.failed = false;
	for (unsigned k = 0; k < job.nseg; k++) {
		job.finished[k].store(false);
		job.redone[k] = false;
	}
	work_cv->notify_all();
	job_file mine = {false, 0, -1, true};
	for (;;) {
		if (take_segment(held, mine, buf) ||
		    (job.left > 0 && redo_segment(held, buf))) {
			held.unlock();
			break_point();
			held.lock();
			continue;
		}
		// Reads through the program's descriptor end before the job
		// goes.
		if ((job.failed || job.left == 0) && job.shared_out == 0)
			break;
		// Segments done are told under the lock; the time limit is
		// for a break, which a signal handler cannot tell this way.
		done_cv->wait_ms(held, 1);
		held.unlock();
		break_point();
		held.lock();
	}
	job.active = false;
	// The workers let the file go at once, not when work next comes.
	work_cv->notify_all();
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

namespace {

struct bytes_at {
	const unsigned char *p, *end;
};

int next_of(void *ctx)
{
	bytes_at &b = *static_cast<bytes_at *>(ctx);
	return b.p < b.end ? *b.p++ : -1;
}

// Whether the helpers are worth starting for the list open on fd: it names
// more than one file, or one that is large enough to be split.  Starting
// them would cost a job of one small file more than the file itself.  A
// list of some lines or records has more than one name; a shorter one is
// read as the scanner will read it, and its one name looked at as the
// scanner guesses it (a guess that misses leaves it to the split, which
// starts them then, later).
bool worth_helpers(int fd, dos::name_list kind)
{
	unsigned char buf[1024];
	ssize_t n;
	do
		n = sys.pread(fd, buf, sizeof buf, 0);
	while (n < 0 && errno == EINTR);
	if (n < 0 || n == static_cast<ssize_t>(sizeof buf))
		return true;
	bytes_at b = {buf, buf + n};
	name_reader r{next_of, &b};
	char name[name_len];
	int names = 0;
	char first[name_len];
	while (names < 2 && (kind == dos::names_lines ?
	    next_line_name(r, names == 0 ? first : name, sizeof name) :
	    next_record_name(r, names == 0 ? first : name, sizeof name)))
		names++;
	if (names != 1)
		return names > 1;
	char path[host_path_size];
	struct stat st;
	return engine_canonical(first) &&
	    (scan_guess(first, path, sizeof path, true, st) ||
	    scan_guess(first, path, sizeof path, false, st)) &&
	    static_cast<std::uint64_t>(st.st_size) >= split_from;
}

}

}

namespace dos {

void fnames_ahead(FILE *f, name_list kind)
{
	plat::handle *h = plat::stream_handle(f);
	if (h == plat::last.h && plat::last.regular)
		plat::dir_list_ahead(plat::last.fd);
	if (h != plat::last.h || !plat::last.regular ||
	    plat::engine_threads() == 0 ||
	    !plat::worth_helpers(plat::last.fd, kind))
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
			std::uint64_t at = plat::program_pos();
			plat::program_at.store(at, std::memory_order_relaxed);
			std::uint64_t end;
			bool taken = false;
			if (o.fd < 0) {
				// A look stood in for the open, at the same place
				// in the list; nothing has read the file since, or
				// it would be open.
				*crc = o.crc;
				taken = true;
				end = o.slots_end;
			} else {
				const plat::slot *found;
				end = plat::find_slot(o.name_hash, at, found);
				taken = found != nullptr && done == 0 &&
				    plat::take_sum(*found, o.fd, crc);
			}
			plat::pass_before(end);
			if (taken) {
				o.declined = true;
				return true;
			}
		}
	}
	// The first blocks the program reads itself, as it always did: a file
	// that changes or fails early meets the same reads as before, and a
	// file of a few blocks costs no more system calls than before.  A
	// file large enough to be split starts the helpers now, where no list
	// has, so that they are there by then.
	if (done < plat::split_after * block) {
		if (done == 0 && !plat::started)
			plat::start_for(o.fd, plat::split_from);
		return false;
	}
	o.declined = true;
	return plat::engine_split(o.fd, done, plat::split_min, crc);
}

void test_set_sequential(bool on)
{
	plat::sequential = on;
}

}

