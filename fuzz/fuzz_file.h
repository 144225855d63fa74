// A scratch file for the harnesses that read through the program's streams.
//
// The file lives in /dev/shm when there is one (no disk traffic at tens of
// thousands of runs a second), else in $TMPDIR or /tmp.  It is made once
// per process and rewritten in place for every run; the streams open it by
// its name in backslash form, the way the program names every file.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_hostcall.h"

namespace fuzz {

class scratch_file {
public:
	explicit scratch_file(const char *tag)
	{
		const char *dir = "/dev/shm";
		struct stat st;
		if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
		    ::access(dir, W_OK) != 0) {
			dir = std::getenv("TMPDIR");
			if (dir == nullptr || dir[0] != '/')
				dir = "/tmp";
		}
		host_ = std::string(dir) + "/filvet-fuzz-" + tag + "-" +
		    std::to_string(::getpid());
		fd_ = ::open(host_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (fd_ < 0) {
			std::perror(host_.c_str());
			std::abort();
		}
		dos_ = host_;
		for (char &c : dos_)
			if (c == '/')
				c = '\\';
	}
	~scratch_file()
	{
		::close(fd_);
		::unlink(host_.c_str());
	}
	scratch_file(const scratch_file &) = delete;
	scratch_file &operator=(const scratch_file &) = delete;

	// Makes the file hold exactly these bytes.
	void put(const void *data, std::size_t size)
	{
		follow();
		if (::ftruncate(fd_, 0) != 0)
			std::abort();
		const char *p = static_cast<const char *>(data);
		for (std::size_t done = 0; done < size;) {
			ssize_t n = ::pwrite(fd_, p + done, size - done, done);
			if (n <= 0)
				std::abort();
			done += static_cast<std::size_t>(n);
		}
	}

	// What the file holds now.
	std::string get()
	{
		follow();
		std::string s;
		char buf[4096];
		for (off_t at = 0;;) {
			ssize_t n = ::pread(fd_, buf, sizeof buf, at);
			if (n < 0)
				std::abort();
			if (n == 0)
				return s;
			s.append(buf, static_cast<std::size_t>(n));
			at += n;
		}
	}

	// The name the program's streams open.
	const char *dos_name() const { return dos_.c_str(); }

private:
	// A stream opened for writing replaces the file by a rename: the
	// descriptor follows the name to the new file.
	void follow()
	{
		struct stat now, held;
		if (::stat(host_.c_str(), &now) == 0 && ::fstat(fd_, &held) == 0 &&
		    now.st_ino == held.st_ino && now.st_dev == held.st_dev)
			return;
		::close(fd_);
		fd_ = ::open(host_.c_str(), O_RDWR | O_CREAT, 0600);
		if (fd_ < 0) {
			std::perror(host_.c_str());
			std::abort();
		}
	}

	std::string host_;
	std::string dos_;
	int fd_;
};

// Host reads and writes as a pipe or a slow device may give them: each
// call moves at most the next size of the schedule, and a call marked so
// is first interrupted by a signal (EINTR) and goes through when tried
// again.
struct host_call {
	std::size_t most;
	bool interrupted;
};

class host_schedule {
public:
	explicit host_schedule(std::vector<host_call> plan)
	    : plan_(std::move(plan)) {}

	// Returns 0 to go on with at most *n bytes, -1 for an interruption.
	int next(std::size_t *n)
	{
		const host_call &c = plan_[at_ % plan_.size()];
		if (c.interrupted && !given_) {
			given_ = true;
			errno = EINTR;
			return -1;
		}
		given_ = false;
		at_++;
		if (*n > c.most)
			*n = c.most;
		return 0;
	}
	bool empty() const { return plan_.empty(); }

private:
	std::vector<host_call> plan_;
	std::size_t at_ = 0;
	bool given_ = false;	// the interruption of this entry came
};

class short_calls {
public:
	// An empty schedule puts the host's own call back.
	static void reads(std::vector<host_call> plan)
	{
		read_plan() = host_schedule(std::move(plan));
		plat::sys.read = read_plan().empty() ? ::read : read;
	}
	static void writes(std::vector<host_call> plan)
	{
		write_plan() = host_schedule(std::move(plan));
		plat::sys.write = write_plan().empty() ? ::write : write;
	}

private:
	static host_schedule &read_plan()
	{
		static host_schedule s({});
		return s;
	}
	static host_schedule &write_plan()
	{
		static host_schedule s({});
		return s;
	}
	static ssize_t read(int fd, void *buf, size_t n)
	{
		if (read_plan().next(&n) < 0)
			return -1;
		return ::read(fd, buf, n);
	}
	static ssize_t write(int fd, const void *buf, size_t n)
	{
		if (write_plan().next(&n) < 0)
			return -1;
		return ::write(fd, buf, n);
	}
};

// Stops the run with a message that says which check failed.
[[noreturn]] inline void fail(const char *what)
{
	std::fprintf(stderr, "fuzz check failed: %s\n", what);
	std::abort();
}

inline void check(bool ok, const char *what)
{
	if (!ok)
		fail(what);
}

}
