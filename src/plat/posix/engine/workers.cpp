// The worker threads: the slots' files brought into the page cache and
// the small ones checksummed, and a large file's segments.
#include "window.h"

#include "crcfast.h"
#include "plat_hostcall.h"

#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace plat::engine {

namespace {

enum seg_result { seg_failed, seg_read, seg_given_up };

// The checksum of segment k, from 0, the bytes from at to end; given up
// when another thread has finished k meanwhile, or, with cached_only,
// when the page cache does not hold the next bytes.
seg_result do_segment(const split_job &job, int fd, unsigned k,
    std::uint64_t at, std::uint64_t end, unsigned char *buf, bool cached_only,
    std::uint16_t &crc)
{
	crc = 0;
	while (at < end) {
		if (job.finished[k].load(std::memory_order_relaxed))
			return seg_given_up;
		std::size_t n = end - at < buf_size ? end - at : buf_size;
		if (cached_only) {
			ssize_t r = sys.pread_cached(fd, buf, n, static_cast<off_t>(at));
			if (r < 0 || static_cast<std::size_t>(r) != n)
				return seg_given_up;
		} else if (!read_at(fd, buf, n, at)) {
			return seg_failed;
		}
		crc = filvet::crc16_fast(crc, buf, n);
		at += n;
	}
	return seg_read;
}

// Reads segment k through fd, with the lock held on the way in and out;
// borrowed: fd is the program's own descriptor, read by another thread.
// The second reading of a segment takes only what the page cache holds:
// a thread that waits for the device is not late, and a second reader
// would only scatter the device's reads.
void run_segment(held_lock &held, split_job &job, int fd, bool borrowed,
    unsigned k, unsigned char *buf, bool again = false)
{
	must_hold();
	unsigned gen = job.gen;
	std::uint64_t at = job.start + std::uint64_t{k} * job.seg;
	std::uint64_t end = at + job.seg < job.end ? at + job.seg : job.end;
	if (borrowed)
		job.shared_out++;
	held.unlock();
	std::uint16_t crc;
	seg_result r = do_segment(job, fd, k, at, end, buf, again, crc);
	held.lock();
	if (borrowed && --job.shared_out == 0)
		shared.done_cv->notify_all();
	// A job that ended meanwhile has all it needs.
	if (gen != job.gen || !job.active)
		return;
	if (r == seg_failed)
		job.failed = true;
	if (r == seg_read && !job.finished[k].load()) {
		job.crcs[k] = crc;
		job.finished[k].store(true);
		job.left--;
	}
	if (job.left == 0 || job.failed)
		shared.done_cv->notify_all();
}

// Closes the worker's descriptor of a job's file, with the lock held.
void drop_job_fd(job_file &f)
{
	split_job &job = shared.jobs[f.job];
	must_hold();
	if (f.fd < 0)
		return;
	if (!f.lent)
		sys.close(f.fd);
	f.fd = -1;
	if (--job.holders == 0)
		shared.done_cv->notify_all();
}

// The descriptor a thread reads the job's file through, or -1.
int job_fd(held_lock &held, job_file &f)
{
	split_job &job = shared.jobs[f.job];
	must_hold();
	if (f.fd >= 0 && f.gen != job.gen)
		drop_job_fd(f);
	if (f.program || (!f.own_table && !job.by_path))
		return job.fd;
	if (f.gen == job.gen)
		return f.fd;
	unsigned gen = job.gen;
	int program_fd = job.fd;
	file_id id = job.id;
	char path[host_path_size];
	if (job.by_path)
		std::memcpy(path, job.path, sizeof path);
	bool by_path = job.by_path;
	// A holder from here on, while it opens the file too.
	job.holders++;
	held.unlock();
	int fd = by_path ? open_same(path, id) : reopen_same(program_fd, id);
	held.lock();
	f.gen = gen;
	f.fd = fd;
	if (fd < 0 && --job.holders == 0)
		shared.done_cv->notify_all();
	return gen == job.gen ? fd : -1;
}

// How far ahead of the program the workers take slots (shared.lead) once
// it has overtaken them: a file the program comes to before its worker is
// done with it is work lost.  Where the program is the faster (few CPUs,
// small files in the page cache), the workers so take files further on,
// and the program reads those between itself.  With the lock held.
void overtaken()
{
	must_hold();
	shared.lead = shared.lead * 2 + batch;
	if (shared.lead > window * 3 / 4)
		shared.lead = window * 3 / 4;
}

}

namespace {

bool segments_left(const split_job &job)
{
	return job.active && job.next < job.nseg && !job.failed;
}

// The job a worker's next segment is of: the program's, which it waits
// for; else the one whose file it holds; else the first with segments
// left.  With the lock held.
unsigned job_for(const job_file &f)
{
	must_hold();
	unsigned j = f.job;
	for (unsigned i = 0; i < max_jobs; i++) {
		const split_job &job = shared.jobs[i];
		if (segments_left(job) && job.ahead == no_ahead)
			return i;
		if (segments_left(job) && !segments_left(shared.jobs[j]))
			j = i;
	}
	return j;
}

}

bool take_segment(held_lock &held, job_file &f, unsigned char *buf)
{
	must_hold();
	// The program and a job's starter stay with their own job.
	if (!f.program && !f.lent) {
		unsigned j = job_for(f);
		if (j != f.job) {
			drop_job_fd(f);
			f.job = j;
		}
	}
	split_job &job = shared.jobs[f.job];
	// A file with no segment left to take is not held open here: a
	// worker that waits for work holds none (and the program need not
	// wake it at the job's end to let the file go).
	if (!segments_left(job)) {
		drop_job_fd(f);
		return false;
	}
	int fd = job_fd(held, f);
	if (fd < 0 || !segments_left(job)) {
		// The job may have ended, or its segments been taken, while
		// the file was opened.
		drop_job_fd(f);
		return false;
	}
	// A worker wakes the next while segments are left for it: a chain
	// that the program starts with one wake.
	if (!f.program && job.next + 1 < job.nseg && shared.idle > 0)
		shared.work_cv->notify_one();
	// The program's own reads are not counted: it ends the job itself.
	run_segment(held, job, fd, !f.program && !f.own_table && !job.by_path,
	    job.next++, buf);
	return true;
}

bool redo_segment(held_lock &held, unsigned j, unsigned char *buf)
{
	split_job &job = shared.jobs[j];
	on_program_thread();
	must_hold();
	if (!job.active || job.failed)
		return false;
	for (unsigned k = 0; k < job.next; k++)
		if (!job.finished[k].load() && !job.redone[k]) {
			job.redone[k] = true;
			run_segment(held, job, job.fd, false, k, buf, true);
			return true;
		}
	return false;
}

namespace {

// Closes the descriptors of fds that are open (not -1): those of a run of
// numbers with one host call.  The numbers are all this thread's, so a
// range that holds no other number closes nothing of anyone else's, also
// in a table that the thread shares.
void close_all(int *fds, std::size_t n)
{
	int lo = -1, hi = -1;
	std::size_t open = 0;
	for (std::size_t i = 0; i < n; i++) {
		if (fds[i] < 0)
			continue;
		open++;
		lo = lo < 0 || fds[i] < lo ? fds[i] : lo;
		hi = fds[i] > hi ? fds[i] : hi;
	}
	if (open > 1 && static_cast<std::size_t>(hi - lo) + 1 == open &&
	    sys.close_range(static_cast<unsigned>(lo), static_cast<unsigned>(hi)) == 0) {
		for (std::size_t i = 0; i < n; i++)
			fds[i] = -1;
		return;
	}
	for (std::size_t i = 0; i < n; i++)
		if (fds[i] >= 0) {
			sys.close(fds[i]);
			fds[i] = -1;
		}
}

// The files of some slots, each opened only when it is a regular file:
// opening a device or a FIFO may do something.  Each name is opened as a
// path alone, which opens no file, and looked at; then that inode itself
// is opened for reading, through the thread's own descriptor of it (by
// its number in fd_dir, the thread's /proc/thread-self/fd, or by the whole
// path there), so that a name swapped for a device meanwhile is never
// opened.  fds[i] gets -1 for a slot to leave alone (want[i] false) and a
// file that is not opened.
void open_slots(slot *const *s, const bool *want, std::size_t k,
    int *fds, struct stat *sts, int fd_dir)
{
	std::uint64_t mnt;
	int at[at_once];
	for (std::size_t i = 0; i < k; i++) {
		fds[i] = -1;
		s[i]->size = no_size;
		at[i] = want[i] ? sys.openat(AT_FDCWD, s[i]->path,
		    O_PATH | O_CLOEXEC, 0) : -1;
	}
	for (std::size_t i = 0; i < k; i++) {
		if (at[i] < 0 ||
		    status_and_mount(at[i], "", AT_EMPTY_PATH, sts[i], mnt) != 0 ||
		    !S_ISREG(sts[i].st_mode))
			continue;
		s[i]->mnt = mnt;
		s[i]->size = static_cast<std::uint64_t>(sts[i].st_size);
		char path[40];
		if (fd_dir >= 0)
			put_decimal(path, static_cast<unsigned>(at[i]));
		else
			thread_fd_path(at[i], path);
		fds[i] = sys.openat(fd_dir >= 0 ? fd_dir : AT_FDCWD, path,
		    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
	}
	close_all(at, k);
}

// Whether a file's checksum may be taken now: on a file system whose
// time stamps tell every change.  began gets when the reads begin, by
// both clocks.
bool may_sum(int fd, const struct stat &st, fs_cache &fs,
    struct timespec &began, std::int64_t &began_ns)
{
	if (!fine_times(fd, st.st_dev, fs) ||
	    sys.clock_gettime(CLOCK_REALTIME, &began) != 0)
		return false;
	began_ns = monotonic_ns();
	return began_ns >= 0;
}

// Puts the checksum of the reads that began at began into the slot, for
// the file that st shows as it was before them.  No status is taken after
// the reads: whoever takes the checksum looks at the file after they have
// ended (take_sum, or the look by name), and takes it only when the file
// still shows these signs.  The change time must lie far enough before
// the reads began (settled) that a change since, also while they went
// on, has moved it.
void put_sum(slot &s, const struct stat &st, std::uint16_t crc,
    const struct timespec &began, std::int64_t began_ns)
{
	if (!settled(st.st_ctim, st.st_mtim, began, true))
		return;
	s.crc = crc;
	s.id = id_of(st);
	s.began_ns = began_ns;
	s.summed = true;
}

// Checksums a small file with one read of what the page cache holds of
// it; false when the file is not all there (the device is then asked for
// it), or its checksum may not be taken now.
bool sum_cached(slot &s, int fd, const struct stat &st, unsigned char *buf,
    fs_cache &fs)
{
	struct timespec began;
	std::int64_t began_ns;
	std::size_t size = static_cast<std::size_t>(st.st_size);
	if (size >= buf_size || !may_sum(fd, st, fs, began, began_ns))
		return false;
	// One byte more than the size: a read that gives the size has met
	// the end.  A file that grew since shows another size to the look.
	ssize_t r = sys.pread_cached(fd, buf, size + 1, 0);
	if (r < 0 || static_cast<std::size_t>(r) != size)
		return false;
	put_sum(s, st, filvet::crc16_fast(0, buf, size), began, began_ns);
	return true;
}

// A job free for a worker to split a file ahead in, with the lock held:
// max_jobs when all are taken but the last, which is the program's.
unsigned job_ahead()
{
	must_hold();
	unsigned active = 0, free = max_jobs;
	for (unsigned i = 0; i < max_jobs; i++)
		if (shared.jobs[i].active)
			active++;
		else
			free = i;
	return active + 1 < max_jobs ? free : max_jobs;
}

// Whether a worker's slot is still some names ahead of the program, as
// a large file must be for the worker to start on it: one that the
// program is about to come to, it splits with every worker.
bool far_ahead(const slot &s)
{
	return s.state.load() == s_working &&
	    s.seq >= shared.tail.load() + batch;
}

// Splits a large file ahead of the program, with every worker free to
// take a segment: the program then finds its checksum done, as a small
// file's.  Another file's split goes first: the worker helps with it
// (through f, its descriptor of a job's file) while its own file stays
// far enough ahead.  The program that comes to the file while the
// segments are read takes the job over (engine_split), and this worker
// lets it go.  A job older than a checksum may be at the program's turn
// ends, all its reads lost.  The worker reads through its own descriptor
// fd, the others open the file by its path, as the same file.  began and
// began_ns are taken again when the job starts.
bool split_ahead(slot &s, int fd, const struct stat &st,
    struct timespec &began, std::int64_t &began_ns, job_file &f,
    unsigned char *buf, std::uint16_t &crc)
{
	std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
	held_lock held(*shared.lock);
	unsigned j;
	while ((j = job_ahead()) == max_jobs && far_ahead(s))
		if (!take_segment(held, f, buf))
			shared.done_cv->wait_ms(held, 1);
	drop_job_fd(f);
	if (j == max_jobs || !far_ahead(s) ||
	    sys.clock_gettime(CLOCK_REALTIME, &began) != 0 ||
	    (began_ns = monotonic_ns()) < 0)
		return false;
	split_job &job = shared.jobs[j];
	new_job(j, -1, id_of(st), 0, size);
	job.ahead = s.seq;
	job.by_path = true;
	job.began = began;
	job.began_ns = began_ns;
	// The scanner's paths fit in the job's.
	static_assert(sizeof job.path == sizeof s.path);
	std::memcpy(job.path, s.path, sizeof job.path);
	unsigned gen = job.gen;
	job_file mine = {true, gen, fd, false, true, j};
	job.holders++;
	for (;;) {
		// Taken over by the program.
		if (job.gen != gen || job.ahead != s.seq)
			break;
		// Too old to stand at the program's turn: what the others
		// read of it would be lost too.
		std::int64_t now = monotonic_ns();
		if (now < 0 || now - began_ns > fresh_ns)
			job.failed = true;
		if (job.failed || job.left == 0)
			break;
		if (!take_segment(held, mine, buf))
			shared.done_cv->wait_ms(held, 1);
	}
	bool ended = job.gen == gen && job.ahead == s.seq;
	bool ok = ended && !job.failed;
	if (ok)
		crc = join_segments(job, 0);
	if (ended)
		job.active = false;
	drop_job_fd(mine);
	held.unlock();
	// The end is where the size said.
	return ok && sys.pread(fd, buf, 1, static_cast<off_t>(size)) == 0;
}

// Checksums a file by reads that may wait for the device.
void sum_slot(slot &s, int fd, const struct stat &st, job_file &f,
    unsigned char *buf, fs_cache &fs)
{
	struct timespec began;
	std::int64_t began_ns;
	std::uint16_t crc;
	std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
	if (!may_sum(fd, st, fs, began, began_ns))
		return;
	if (size < split_from ? sum_file(fd, size, buf, buf_size, crc) :
	    split_ahead(s, fd, st, began, began_ns, f, buf, crc))
		put_sum(s, st, crc, began, began_ns);
}

// Whether the program has not yet passed the slot's name.
bool ahead(const slot &s)
{
	return s.end_at > shared.program_at.load(std::memory_order_relaxed);
}

// Slots of a batch, a few at a time: the small files that the page cache
// holds are checksummed at once; the others are all asked of the device
// first, so that it has them all at once, then checksummed.  A worker
// holds two descriptors for each file it does at once, and closes them a
// few at a time.
void do_slots(const std::uint64_t *mine, std::size_t n, job_file &f,
    unsigned char *buf, fs_cache &fs, int fd_dir)
{
	bool sum = shared.sum_ahead.load(std::memory_order_relaxed);
	for (std::size_t from = 0; from < n; from += at_once) {
		std::size_t k = n - from < at_once ? n - from : at_once;
		slot *s[at_once];
		bool want[at_once];
		for (std::size_t i = 0; i < k; i++) {
			s[i] = &shared.slots[mine[from + i] % window];
			want[i] = ahead(*s[i]);
		}
		int fds[at_once];
		struct stat sts[at_once];
		open_slots(s, want, k, fds, sts, fd_dir);
		bool wait[at_once];
		for (std::size_t i = 0; i < k; i++) {
			wait[i] = fds[i] >= 0 &&
			    !(sum && sum_cached(*s[i], fds[i], sts[i], buf, fs));
			if (wait[i] && sts[i].st_size > 0)
				sys.fadvise(fds[i], 0, 0, POSIX_FADV_WILLNEED);
		}
		// The program may have passed a slot meanwhile.
		for (std::size_t i = 0; i < k; i++)
			if (wait[i] && sum && s[i]->state.load() == s_working &&
			    ahead(*s[i]))
				sum_slot(*s[i], fds[i], sts[i], f, buf, fs);
		close_all(fds, k);
	}
}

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
	if (sys.close_range(0, ~0U) != 0)
		for (int fd = 0; fd < 1024; fd++)
			sys.close(fd);
	return true;
}

}

void *worker(void *arg)
{
	unsigned char *buf = static_cast<unsigned char *>(arg);
	std::uint64_t mine[batch];
	job_file f = {own_descriptors(), 0, -1};
	fs_cache fs = {};
	// The thread's descriptors as /proc shows them, opened once: a file
	// is reopened there by its number alone.
	int fd_dir = sys.openat(AT_FDCWD, "/proc/thread-self/fd",
	    O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	held_lock held(*shared.lock);
	for (;;) {
		if (take_segment(held, f, buf))
			continue;
		std::uint64_t t = shared.tail.load();
		if (shared.next_work < t) {
			overtaken();
			shared.next_work = t + shared.lead;
		}
		// Each list asks the file systems anew.
		if (fs.gen != shared.generation) {
			fs = {};
			fs.gen = shared.generation;
		}
		std::size_t n = 0;
		must_hold();
		for (; n < batch && shared.next_work < shared.head.load();
		    shared.next_work++) {
			slot &s = shared.slots[shared.next_work % window];
			int named = s_named;
			if (s.seq == shared.next_work &&
			    s.state.compare_exchange_strong(named, s_working))
				mine[n++] = shared.next_work;
		}
		if (n == 0) {
			shared.lead /= 2;
			shared.idle++;
			shared.work_cv->wait(held);
			shared.idle--;
			continue;
		}
		held.unlock();
		do_slots(mine, n, f, buf, fs, fd_dir);
		bool passed = false;
		for (std::size_t i = 0; i < n; i++) {
			slot &s = shared.slots[mine[i] % window];
			int working = s_working;
			if (!s.state.compare_exchange_strong(working, s_done)) {
				s.state.store(s_free);
				passed = true;
			}
		}
		wake_scanner();
		held.lock();
		if (passed)
			overtaken();
	}
}

}
