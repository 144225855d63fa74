// File systems by type: the few whose time stamps are known to be fine,
// the ones whose changes the host may not hear of; and the one rule of
// when time stamps show every later change.
#include "plat_fstypes.h"

#include "plat_hostcall.h"

#include <atomic>
#include <cstdint>
#include <iterator>

namespace plat {

namespace {

constexpr unsigned long fine_file_systems[] = {
	0xef53,		// ext2, ext3, ext4 (whole seconds on small inodes)
	0x58465342,	// xfs
	0x9123683e,	// btrfs
	0x01021994,	// tmpfs
	0xf2f52010,	// f2fs
};

constexpr unsigned long remote_file_systems[] = {
	0x6969,		// NFS
	0x517B,		// SMB
	0xFE534D42,	// SMB2
	0xFF534D42,	// CIFS
	0x65735546,	// FUSE
	0x01021997,	// 9P
	0x00C36400,	// Ceph
	0x6B414653,	// AFS
	0x73757245,	// Coda
	0x7461636F,	// OCFS2
	0x01161970,	// GFS2
	0x0BD00BD0,	// Lustre
};

// 0 until learnt.  Threads that learn it at once learn the same.
std::atomic<std::int64_t> tick_ns;

std::int64_t ns_of(const struct timespec &t)
{
	return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

bool listed(const unsigned long *from, const unsigned long *to,
    unsigned long type)
{
	for (; from != to; from++)
		if (*from == type)
			return true;
	return false;
}

}

bool fs_times_fine(unsigned long type)
{
	return listed(std::begin(fine_file_systems), std::end(fine_file_systems),
	    type);
}

bool fs_remote(unsigned long type)
{
	return listed(std::begin(remote_file_systems),
	    std::end(remote_file_systems), type);
}

std::int64_t clock_tick_ns()
{
	std::int64_t t = tick_ns.load(std::memory_order_relaxed);
	if (t != 0)
		return t;
	struct timespec res;
	t = sys.clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ?
	    ns_of(res) : 0;
	if (t <= 0)
		t = 10'000'000;
	tick_ns.store(t, std::memory_order_relaxed);
	return t;
}

bool settled(const struct timespec &ctime, const struct timespec &mtime,
    const struct timespec &began, bool fine)
{
	bool stepped = !fine || ctime.tv_nsec == 0;
	std::int64_t margin = 2 * clock_tick_ns() + 1'000'000 +
	    (stepped ? std::int64_t{coarse_time_step} * 1'000'000'000 : 0);
	std::int64_t before = ns_of(began) - margin;
	return ns_of(ctime) < before && (fine || ns_of(mtime) < before);
}

}
