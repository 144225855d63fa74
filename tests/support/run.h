// Running the built program as a user would, for end-to-end tests.
#pragma once
#include <string>
#include <vector>

namespace e2e {

// Where standard output goes: a file, a pipe or terminal that the test
// reads, or a pipe whose reader has gone before the program starts.
enum class out_to { file, pipe, pty, gone_pipe };

struct options {
	out_to out = out_to::file;
	long fsize_limit = -1;	// RLIMIT_FSIZE in bytes, -1: unchanged
	long nofile_limit = -1;	// RLIMIT_NOFILE, -1: unchanged
	std::string bin;	// empty: the built filvet
	std::vector<std::string> env;	// "NAME=value", added to the environment
	std::string err_to;	// empty: the error stream is captured
	long cpu_limit = -1;	// RLIMIT_CPU in seconds, -1: unchanged
	long as_limit = -1;	// RLIMIT_AS in bytes (ulimit -v), -1: unchanged
	// Runs the program as this user and group, with no other groups
	// (the test runs as the superuser); -1: as the test.
	int uid = -1, gid = -1;
	bool sigpipe_ignored = false;	// inherited as ignored; else the default
	// Runs the program on one CPU, the first of those the test may run
	// on, as taskset does: no helper thread starts, and every read is
	// the program's own.  Whatever watches or fails its reads needs it.
	bool one_cpu = false;
	// Runs the program in a mount namespace of its own where /proc is
	// an empty file system (the test must be the superuser).  Mounts
	// that the test makes later under a shared mount reach it there too.
	// The program does not start (status 125) when that cannot be done.
	bool hide_proc = false;
};

struct result {
	std::string out;	// standard output, as written
	std::string err;	// the error stream, as written
	int status;		// exit status, or 128 + signal
	int signal = 0;		// the signal that ended it, 0: it exited
};

// A fresh temporary directory, removed with everything in it at the end.
class temp_dir {
public:
	temp_dir();
	explicit temp_dir(const std::string &base);	// made inside base
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// A run of the program that the test talks to while it goes on.
class child {
public:
	child(const std::string &dir, const std::vector<std::string> &args,
	    const options &opt = {});
	~child();
	child(const child &) = delete;
	child &operator=(const child &) = delete;

	// Waits until the program has taken everything written to the FIFO
	// and sleeps waiting to read its descriptor fd: it has done all it
	// can with the input it has had.
	// pid: another process, such as one that the program's shell
	// started (0: the program).  fifo -1: the test has written nothing
	// (the FIFO may have no writer yet), only the sleep is waited for.
	void wait_blocked_in_read(int fifo, int fd = 3, int pid = 0);
	// The same for whichever descriptor of the program's is the file at
	// path (a FIFO), whatever its number.
	void wait_blocked_reading(const std::string &path, int fifo);
	// Reads what the terminal has shown until it holds at least n bytes
	// or a few seconds have passed.
	const std::string &terminal(std::size_t n);
	void signal(int sig);
	// Waits for the end and collects the output.
	result finish();
	int pid() const { return pid_; }

private:
	options opt_;
	temp_dir cap_;
	int pid_ = -1;
	int master_ = -1;
	std::string shown_;
};

// The preload helpers run the program on one CPU (one_cpu): a library
// that wraps its calls sees every read only there.
//
// Options that preload the fault library: the call (read, write, openat)
// on the file whose last component is file fails with err (EUCLEAN,
// EBADMSG, EIO, ENOSPC).
options with_fault(const std::string &err, const std::string &call,
    const std::string &file);

// Options that preload the fault library to truncate a file while it is
// read: the first read of the file whose last component is file goes
// through, and the file is cut to size bytes before the next one.
options with_truncation(const std::string &file, long size);

// Options that preload the fault library with these settings
// ("FILVET_...=value"; see tests/support/faults.cpp).
options with_faults(const std::vector<std::string> &settings);
// Whether the process has ended, not yet waited for, within ms.
bool ends_within(int pid, int ms);

// Runs the program with the arguments (argv[0] is supplied) in dir.
result run(const std::string &dir, const std::vector<std::string> &args,
    const options &opt = {});

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool exists(const std::string &path);

// The names in a directory, sorted, without . and ..: hidden ones too, so
// that a temporary left behind shows.
std::vector<std::string> dir_entries(const std::string &path);

// Turns each "\n" into "\r\n": what a text stream writes.
std::string crlf(const std::string &s);

// The CRC-16/ARC of the bytes, bit by bit, and as "%04x" shows it.
unsigned crc16_arc(const std::string &bytes);
std::string crc_hex(const std::string &bytes);

}
