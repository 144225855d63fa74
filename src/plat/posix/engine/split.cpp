// A large file's segments: checksummed by the workers and the program at
// once, and joined by shifting.
#include "plat_engine.h"
#include "program.h"

#include "crcshift.h"
#include "plat_hostcall.h"
#include "plat_request.h"

#include <sys/stat.h>
#include <time.h>

namespace plat {

using namespace engine;

void engine::new_job(unsigned j, int fd, const file_id &id,
    std::uint64_t start, std::uint64_t end)
{
	must_hold();
	split_job &job = shared.jobs[j];
	std::uint64_t rest = end - start;
	// Some eight segments for each thread: each is read in order, so that
	// the host's read-ahead grows over it, as over one reader's file (1 GiB
	// not in the page cache was read in about a fifth less time here than
	// in segments of 2 MiB), and the last ones still even out the threads.
	std::uint64_t seg = (rest + max_segs - 1) / max_segs;
	std::uint64_t share = rest / (8 * (std::uint64_t{shared.nthreads} + 1));
	if (seg < share)
		seg = share;
	if (seg < seg_min)
		seg = seg_min;
	seg = (seg + 0xffff) & ~std::uint64_t{0xffff};
	job.active = true;
	job.gen = ++shared.jobs_made;
	job.fd = fd;
	job.id = id;
	job.start = start;
	job.seg = seg;
	job.end = end;
	job.nseg = static_cast<unsigned>((rest + seg - 1) / seg);
	job.next = 0;
	job.left = job.nseg;
	job.failed = false;
	job.ahead = no_ahead;
	job.by_path = false;
	for (unsigned k = 0; k < job.nseg; k++) {
		job.finished[k].store(false);
		job.redone[k] = false;
	}
	// One worker woken: each worker that takes a segment wakes the next
	// (take_segment), so that the wakes, which cost a host call and an
	// interrupt each, are not all the program's.
	if (shared.idle > 0)
		shared.work_cv->notify_one();
}

std::uint16_t engine::join_segments(const split_job &job, std::uint16_t crc)
{
	must_hold();
	for (unsigned k = 0; k < job.nseg; k++) {
		std::uint64_t len = k + 1 < job.nseg ? job.seg :
		    job.end - job.start - job.seg * k;
		crc = filvet::crc16_join(crc, job.crcs[k], len);
	}
	return crc;
}

unsigned engine_splits_made()
{
	held_lock held(*shared.lock);
	return shared.jobs_made;
}

bool engine_split(int fd, std::uint64_t done, std::uint64_t at_least,
    std::uint16_t *crc)
{
	on_program_thread();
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
	unsigned char *buf = shared.bufs[0];
	held_lock held(*shared.lock);
	// A worker may be splitting this file ahead, as it is now, from no
	// longer than fresh_ns ago: the program then takes the job over
	// where it stands.  Its segments began after the job's start, and
	// the file's status at the end must show it settled before that.  The
	// segments then cover the file from its first byte, and what the
	// program has read of it is not needed.  Else the program's job is one
	// that no worker splits a file in (job_ahead leaves it free).
	unsigned j = max_jobs, free = 0;
	std::uint16_t c = *crc;
	std::int64_t now = monotonic_ns();
	for (unsigned i = 0; i < max_jobs; i++) {
		split_job &a = shared.jobs[i];
		if (!a.active)
			free = i;
		if (a.active && a.ahead != no_ahead && !a.failed &&
		    a.start == 0 && same(a.id, before) && now >= 0 &&
		    now - a.began_ns <= fresh_ns)
			j = i;
	}
	split_job &job = shared.jobs[j < max_jobs ? j : free];
	if (j < max_jobs) {
		job.ahead = no_ahead;
		job.fd = fd;
		began = job.began;
		c = 0;
		shared.done_cv->notify_all();
	} else {
		j = free;
		assert(!job.active);
		new_job(j, fd, before, done, size);
	}
	job_file mine = {false, 0, -1, true, false, j};
	for (;;) {
		if (take_segment(held, mine, buf) ||
		    (job.left > 0 && redo_segment(held, j, buf))) {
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
		shared.done_cv->wait_ms(held, 1);
		held.unlock();
		break_point();
		held.lock();
	}
	// No worker waits for work with the file open: each lets it go once
	// every segment is taken (take_segment), so none need be woken.
	job.active = false;
	bool ok = !job.failed;
	if (ok)
		c = join_segments(job, c);
	held.unlock();
	// The end is where the size said, and nothing changed meanwhile.
	if (!ok || sys.pread(fd, buf, 1, static_cast<off_t>(size)) != 0 ||
	    sys.fstat(fd, &st) < 0 || !same(before, id_of(st)) ||
	    !settled(st.st_ctim, st.st_mtim, began, true))
		return false;
	*crc = c;
	return true;
}

}
