// The window of slots between the scanner, the workers and the program,
// and the one object of the state the engine's threads share.
#include "window.h"

#include "plat_hostcall.h"

namespace plat::engine {

shared_state shared;

bool room_for_scanner()
{
	return shared.head.load() - shared.tail.load() <= window * 7 / 8;
}

void wake_scanner()
{
	if (shared.scanner_waits.load() && room_for_scanner()) {
		held_lock held(*shared.lock);
		shared.space_cv->notify_one();
	}
}

std::int64_t monotonic_ns()
{
	struct timespec now;
	if (sys.clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return -1;
	return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void pass(std::uint64_t seq)
{
	slot &s = shared.slots[seq % window];
	if (s.seq != seq)
		return;
	int st = s.state.load();
	while (st != s_free && st != s_passed) {
		int to = st == s_working ? s_passed : s_free;
		if (s.state.compare_exchange_weak(st, to))
			break;
	}
}

std::uint64_t find_slot(std::uint32_t name_hash, std::uint64_t at,
    const slot *&found)
{
	on_program_thread();
	std::uint64_t h = shared.head.load();
	std::uint64_t i = shared.tail.load();
	found = nullptr;
	for (; i < h; i++) {
		const slot &s = shared.slots[i % window];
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

void pass_before(std::uint64_t end)
{
	on_program_thread();
	std::uint64_t t = shared.tail.load();
	if (end == t)
		return;
	for (std::uint64_t j = t; j < end; j++)
		pass(j);
	shared.tail.store(end);
	wake_scanner();
	// The slot after the next file's, which the next call looks at
	// first: it was written on other CPUs.
	const slot &next = shared.slots[(end + 1) % window];
	__builtin_prefetch(&next);
	__builtin_prefetch(reinterpret_cast<const char *>(&next) + 64);
}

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
