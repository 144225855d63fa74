// The state that the engine's threads share, private to the engine and
// all in one object (shared): the window of slots that the scanner fills,
// the workers work on and the program passes; a large file's segments;
// the lock and the wake-ups between them.  Only the engine's files include
// this header.
#pragma once
#include "filesum.h"
#include "plat_dircache.h"
#include "plat_sync.h"
#include "readahead.h"

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace plat::engine {

constexpr unsigned max_threads = 32;
constexpr std::size_t window = 1024;	// slots
constexpr std::size_t name_len = 80;
constexpr std::size_t buf_size = 256 << 10;	// a helper's buffer
constexpr std::uint64_t split_min = 1 << 20;	// what must be left to split
// The size of the smallest file that is split (some 1.66 MB, the size
// that was split when the program read 64 blocks of 10,240 bytes first),
// by the program at its turn, or ahead of it by the worker that comes to
// it (split_ahead).
constexpr std::uint64_t split_from = 64 * 10240 + split_min;
constexpr std::uint64_t no_size = ~std::uint64_t{0};
constexpr std::uint64_t no_ahead = ~std::uint64_t{0};
constexpr std::uint64_t seg_min = 2 << 20;
constexpr std::size_t max_segs = 4096;
// Large files split at once: the program's, and those that workers split
// ahead of it, which never take the last free job (the program's).
constexpr unsigned max_jobs = 4;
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

// A slot's other fields belong to whoever its state gives the slot to:
// the scanner fills seq, end_at, name_hash, summed and path while it is
// free, and names it (s_named) after, with the lock held; the worker that
// took it (s_working) fills in the rest, and the program reads them once
// it is s_done.  seq, end_at and name_hash stay as they are until the
// program passes the slot, so it reads them in any slot from tail to head.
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
	// The mount the worker reached the file through (0: not known): a
	// look by name must reach it through the same one.
	std::uint64_t mnt;
	// The size its status showed when the worker opened it, or no_size;
	// only a hint for the program, whose split takes a status of its own.
	std::uint64_t size;
	// The workers'.
	char path[host_path_size];
};

// A large file's segments.
// A segment may be read twice: once every segment is taken, the program
// reads one that is still out itself rather than wait for a thread that
// may not be running (its CPU taken by others), and the first checksum to
// come stands.  The job ends when every segment has one, or one failed,
// and no thread reads through the program's own descriptor any more;
// threads that read through descriptors of their own may still be at it,
// and what they bring then goes: they look at the job's number first.
// Whoever laid the job out ends it: the program, or the worker that split
// a file ahead, unless the program has taken that job over.
// Every field is touched with the lock held, but for finished.
struct split_job {
	bool active;
	unsigned gen;	// the job's number, from shared.jobs_made
	int fd;		// the program's descriptor of the file, or -1
	file_id id;
	std::uint64_t start, seg, end;
	unsigned nseg, next;	// segments; the next one nobody has taken
	unsigned left;		// segments without a checksum yet
	unsigned shared_out;	// reads in flight through the program's descriptor
	bool failed;
	unsigned holders;	// workers that hold a descriptor of a job's file
	// A job that a worker started for the file of a slot ahead of the
	// program (split_ahead) has ahead set to that slot's seq, and
	// no_ahead once the program has taken it over (engine_split), or for
	// a job of the program's own.  Its threads open the file by path
	// (by_path), as the worker's descriptor is in a table of its own;
	// began and began_ns are when its reads began, by the real-time clock
	// (for the settled rule) and the monotonic one: a job ahead ends, its
	// reads all lost, once it is older than fresh_ns, and the program
	// takes over only a younger one.
	std::uint64_t ahead;
	bool by_path;
	struct timespec began;
	std::int64_t began_ns;
	char path[host_path_size];
	std::uint16_t crcs[max_segs];
	// Segment k has its checksum: set under the lock, looked at without
	// it (relaxed) by a thread that reads k, which then gives up; one
	// that misses it reads k to its end, and its checksum is not taken.
	std::atomic<bool> finished[max_segs];
	// The program's, with the lock held: read by it a second time.
	bool redone[max_segs];
};

// The state the engine's threads share, all of it, in one object.  Each
// field says who may touch it:
// - lock: read and written only with the lock held; the functions that
//   touch such fields assert it (must_hold) in a debug build.
// - program: written by the program's thread alone (on_program_thread
//   asserts it where it writes); others only read it, as said.
// - scanner: written by the scanner's thread alone (on_scanner_thread).
// - atomic: with the memory order it is touched in, and why that is
//   enough.
// What each thread keeps for itself is not here: the program's is in
// program.h, a worker's on its stack, the scanner's in scanner.cpp and
// listscan.cpp.
struct shared_state {
	// Never destroyed: helpers may still wait on them when the process
	// ends.
	forever<host_lock> lock;
	forever<host_cond> work_cv;	// workers: a slot or a segment
	forever<host_cond> space_cv;	// the scanner: a free slot, a list
	forever<host_cond> done_cv;	// the program: segments done

	// Set by the program's thread when the helpers start, before the
	// first of them does (pthread_create orders the writes before all
	// of its reads), and never changed after while a helper runs:
	// workers, 0 when none start; a buffer for each worker, and one for
	// the program's thread (bufs[0]); the window's slots.  The buffers
	// and slots are mapped then, so that a run that starts none does not
	// carry them: the program's image stays small enough to run under a
	// small limit of its address space.
	unsigned nthreads;
	unsigned char (*bufs)[buf_size];

	// The window.  Slot seq is slots[seq % window], and these hold:
	// - tail <= head <= tail + window.  The scanner alone moves head:
	//   it fills slot head only while head - tail < window and that
	//   slot is free.
	// - The program alone moves tail: it passes every slot whose name
	//   ends where it has read the list to, or before; passing frees a
	//   slot, or marks one a worker still has (s_passed), which the
	//   worker then frees.
	// - A worker fills in only a slot it took from s_named to
	//   s_working, and gives it back as s_done, or frees it when it was
	//   passed meanwhile.
	// - The program never waits for a slot: one that is not s_done when
	//   its file comes is passed, and the program reads the file
	//   itself.  Only the scanner waits, for room.
	// A slot's fields belong to whoever its state gives it to (slot).
	// Laid out by the first helper, with every slot free, before any
	// worker starts.
	slot *slots;
	// head, the next slot the scanner fills (scanner), and tail, the
	// first slot the program has not passed (program), are atomic, in
	// sequentially consistent order: wake_scanner's argument needs it,
	// and the others read them without the lock.  A slot is filled
	// before head passes it, so whoever reads head sees the slots below
	// it filled.
	std::atomic<std::uint64_t> head;
	std::atomic<std::uint64_t> tail;
	std::uint64_t next_work;	// lock: the next slot a worker looks at
	unsigned generation;	// lock: counts the lists hinted
	// lock: the list to scan, given to the scanner, which takes it.
	int scan_fd = -1;
	dos::name_list scan_kind;
	// lock, but for the segments' finished flags (split_job): large
	// files' segments, and the count of the jobs ever laid out.
	split_job jobs[max_jobs];
	unsigned jobs_made;
	unsigned idle;		// lock: workers waiting for work
	bool scanning;		// lock: the scanner has a list
	// scanner: waits for free slots.  Sequentially consistent, as head
	// and tail: see wake_scanner.
	std::atomic<bool> scanner_waits;
	// program: whether workers checksum small files: the host's file
	// calls are its own.  Set for each list with the lock held, and read
	// relaxed by a worker, which took the list's slots under the lock.
	std::atomic<bool> sum_ahead;
	// program: how far the program has read the list: a name that ends
	// there or before is one it has passed, and nobody does its file any
	// more.  Relaxed: a helper that reads an older value does a file
	// for nothing, the program's own turn tells what stands.
	std::atomic<std::uint64_t> program_at;
	// lock: how far ahead of the program the workers take slots once it
	// has overtaken them (workers.cpp).
	std::uint64_t lead;
};
// Not destroyed when the process ends, while helpers may be at work.
static_assert(std::is_trivially_destructible_v<shared_state>);
extern shared_state shared;

// In a debug build: the lock is held by this thread.
inline void must_hold()
{
	assert(shared.lock->held());
}
// In a debug build: this is the program's thread (the one that made the
// first call), or the scanner's.
#ifndef NDEBUG
void on_program_thread();
void on_scanner_thread();
#else
inline void on_program_thread() {}
inline void on_scanner_thread() {}
#endif

// The window (window.cpp).
// The scanner goes on once an eighth of the window is free, not at every
// slot: the workers may be working far ahead of the program (workers.cpp).
// Whoever frees a slot calls this after; the lock is taken only to wake a
// scanner that waits.  No wake-up is lost: the scanner says that it waits
// before it looks at the room once more, and a slot is freed before the
// one who freed it looks whether the scanner waits, all in sequentially
// consistent order; so the scanner sees the room, or it is seen waiting
// and woken under the lock, which it holds until it sleeps.
bool room_for_scanner();
void wake_scanner();
// The monotonic clock, in nanoseconds; -1 when it cannot be read.
std::int64_t monotonic_ns();
// Gives up the slot of seq: a worker that has it frees it when done.
void pass(std::uint64_t seq);
// The slot of the file the program has opened, when the scanner has come
// to it: the last slot of a name the program has read from the list (it
// ends where the program stands, or before), if it is of the same name.
// Returns the end of those slots in the window.
std::uint64_t find_slot(std::uint32_t name_hash, std::uint64_t at,
    const slot *&found);
// Passes the slots before end: the program has read their names.
void pass_before(std::uint64_t end);
// The helper's checksum of the file open on fd, when it is of this file
// as it is now, and fresh.  A slot done stays as it is until it is passed.
bool take_sum(const slot &s, int fd, std::uint16_t *crc);

// A large file's segments laid out for job j, with the lock held: the
// bytes from start to end of the file open on fd (the program's
// descriptor, or -1) that id tells, cut for the threads there are.  A job
// that j held goes: its threads see the number move, and bring nothing.
void new_job(unsigned j, int fd, const file_id &id, std::uint64_t start,
    std::uint64_t end);
// The checksum of what crc is of, followed by the bytes of every segment
// of a job in which each has its checksum; with the lock held.
std::uint16_t join_segments(const split_job &job, std::uint16_t crc);

// The workers (workers.cpp).
// The descriptor of a job's file that a thread reads through: its own,
// when its table of descriptors is its own or the job's file is opened by
// path; else the program's (borrowed).  A worker holds one of one job at
// a time, and goes to the job that needs it most (take_segment); the
// program and the worker that started a job ahead (lent) stay with their
// job.
struct job_file {
	bool own_table;
	unsigned gen;	// the job that fd is of
	int fd;
	bool program = false;	// the program's thread, which reads its own
	bool lent = false;	// fd is the starter's of a job ahead, which
				// it closes itself
	unsigned job = 0;	// the job's index in shared.jobs
};
// Takes and does one segment with the lock held; false when none is left.
bool take_segment(held_lock &held, job_file &f, unsigned char *buf);
// For the program: reads the first segment of job j that another thread
// has taken and not yet done, with the lock held; false when there is
// none.
bool redo_segment(held_lock &held, unsigned j, unsigned char *buf);
// A worker thread, with its buffer of buf_size bytes.
void *worker(void *buf);

// The scanner thread (scanner.cpp).
void *scanner(void *);

}
