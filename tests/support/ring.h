// Whether the host gives this process a ring shared with it (io_uring),
// and whether a process holds one open: the mount table is watched
// through such a ring where the host has one.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test {

inline bool host_has_ring()
{
	struct io_uring_params p = {};
	int fd = static_cast<int>(::syscall(SYS_io_uring_setup, 2, &p));
	if (fd < 0)
		return false;
	::close(fd);
	return true;
}

// pid: a process id, or "self".
inline bool has_ring(const std::string &pid)
{
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(
	    "/proc/" + pid + "/fd", ec)) {
		std::error_code link_ec;
		if (std::filesystem::read_symlink(e.path(), link_ec).string() ==
		    "anon_inode:[io_uring]")
			return true;
	}
	return false;
}

}
