// Whether this process's mount table changed while a test ran.  After a
// mount or an unmount anywhere in the mount namespace (other tests make
// them, in parallel) the program checks every watch against its path
// again, so a count of its watches holds only where nothing was mounted.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

class mount_table_seen {
public:
	mount_table_seen() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
	~mount_table_seen() { if (fd_ >= 0) ::close(fd_); }
	mount_table_seen(const mount_table_seen &) = delete;
	mount_table_seen &operator=(const mount_table_seen &) = delete;

	// True too where the table cannot be watched.
	bool changed() const
	{
		struct pollfd p = {fd_, POLLPRI, 0};
		return fd_ < 0 || ::poll(&p, 1, 0) != 0;
	}

private:
	int fd_;
};
