// The scanner thread: the list read again through a descriptor of its
// own, its names found on the host and put into the window in order.
#include "window.h"

#include "plat_engine.h"
#include "plat_hostcall.h"
#include "plat_hostrules.h"

#include <cerrno>
#include <cstring>

namespace plat::engine {

namespace {

#ifndef NDEBUG
thread_local bool is_scanner;
#endif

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
	on_scanner_thread();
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
			if (ends[n] > shared.program_at.load(
			    std::memory_order_relaxed) &&
			    engine_canonical(name) &&
			    scan_resolve(name, paths[n], host_path_size))
				n++;
		}
		held_lock held(*shared.lock);
		for (std::size_t i = 0; i < n; i++) {
			for (;;) {
				if (shared.generation != gen)
					return;
				// Said before the room is looked at: see
				// wake_scanner.
				shared.scanner_waits.store(true);
				std::uint64_t h = shared.head.load();
				if (h - shared.tail.load() < window &&
				    shared.slots[h % window].state.load() ==
				    s_free)
					break;
				if (shared.idle > 0)
					shared.work_cv->notify_all();
				shared.space_cv->wait(held);
			}
			must_hold();
			shared.scanner_waits.store(false);
			std::uint64_t h = shared.head.load();
			slot &s = shared.slots[h % window];
			s.seq = h;
			s.end_at = ends[i];
			s.name_hash = hash_bytes(names[i]);
			s.summed = false;
			std::strcpy(s.path, paths[i]);
			s.state.store(s_named);
			shared.head.store(h + 1);
		}
		if (n > 0 && shared.idle > 0)
			shared.work_cv->notify_one();
	}
}

}

#ifndef NDEBUG
void on_scanner_thread()
{
	assert(is_scanner);
}
#endif

void *scanner(void *)
{
#ifndef NDEBUG
	is_scanner = true;
#endif
	held_lock held(*shared.lock);
	for (;;) {
		while (shared.scan_fd < 0)
			shared.space_cv->wait(held);
		must_hold();
		int fd = shared.scan_fd;
		shared.scan_fd = -1;
		dos::name_list kind = shared.scan_kind;
		unsigned gen = shared.generation;
		shared.scanning = true;
		held.unlock();
		scan_forget();
		scan(fd, kind, gen);
		sys.close(fd);
		held.lock();
		shared.scanning = false;
	}
}

}
