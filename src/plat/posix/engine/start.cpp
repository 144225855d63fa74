// The helpers' start: how many, their buffers and stacks, the room the
// descriptors leave them, and the first helper, which starts the others.
#include "plat_engine.h"
#include "program.h"

#include "crcfast.h"
#include "plat_hostcall.h"

#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

namespace plat {

using namespace engine;

namespace engine {

#ifndef NDEBUG
void on_program_thread()
{
	static pthread_t program = pthread_self();
	assert(pthread_equal(program, pthread_self()));
}
#endif

bool sequential;
bool started;

}

namespace {

bool sized;

unsigned cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	if (sys.getaffinity(sizeof set, &set) != 0)
		return 1;
	return static_cast<unsigned>(CPU_COUNT(&set));
}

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
	shared.bufs = static_cast<unsigned char (*)[buf_size]>(b);
	shared.slots = static_cast<slot *>(w);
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
	for (unsigned n = 0; n < shared.nthreads &&
	    spawn(worker, shared.bufs[n + 1]); n++)
		;
	for (std::size_t i = 0; i < window; i++)
		new (&shared.slots[i]) slot();
	return scanner(nullptr);
}

}

namespace engine {

bool start()
{
	on_program_thread();
	if (engine_threads() == 0)
		return false;
	if (started)
		return true;
	started = true;
	shared.nthreads = room_for(shared.nthreads);
	if (shared.nthreads == 0 || !map_helpers(shared.nthreads)) {
		shared.nthreads = 0;
		return false;
	}
	// The checksum method is chosen at the first call: choose it here,
	// before any helper can make that call.
	filvet::crc16_fast(0, nullptr, 0);
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &old);
	bool ok = spawn(first_helper, nullptr);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (!ok)
		shared.nthreads = 0;
	return ok;
}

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
		shared.nthreads = n < 2 ? 0 : n < 4 ? 1 :
		    n - 2 < max_threads ? n - 2 : max_threads;
	}
	return shared.nthreads;
}

bool engine_settle()
{
	for (int tries = 0; tries < 5000; tries++) {
		{
			held_lock held(*shared.lock);
			// A scanner that waits for room has done what it can,
			// unless the program has made room enough since: it
			// has been woken, and goes on.
			bool busy = (shared.scanning &&
			    (!shared.scanner_waits.load() ||
			    room_for_scanner())) || shared.scan_fd >= 0;
			for (const split_job &job : shared.jobs)
				busy = busy || job.holders > 0;
			for (std::uint64_t i = shared.tail.load();
			    !busy && i < shared.head.load(); i++) {
				int st = shared.slots[i % window].state.load();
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

}

namespace dos {

void test_set_sequential(bool on)
{
	plat::sequential = on;
}

}
