// Running the built program as a user would, for end-to-end tests.
#pragma once
#include <string>
#include <vector>

namespace e2e {

enum class out_to { file, pipe, pty };

struct options {
	out_to out = out_to::file;
	long fsize_limit = -1;	// RLIMIT_FSIZE in bytes, -1: unchanged
	long nofile_limit = -1;	// RLIMIT_NOFILE, -1: unchanged
	std::string bin;	// empty: the built filvet
};

struct result {
	std::string out;	// standard output, as written
	std::string err;	// the error stream, as written
	int status;		// exit status, or 128 + signal
};

// A fresh temporary directory, removed with everything in it at the end.
class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// Runs the program with the arguments (argv[0] is supplied) in dir.
result run(const std::string &dir, const std::vector<std::string> &args,
    const options &opt = {});

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool exists(const std::string &path);

// Turns each "\n" into "\r\n": what a text stream writes.
std::string crlf(const std::string &s);

// The CRC-16/ARC of the bytes, bit by bit, and as "%04x" shows it.
unsigned crc16_arc(const std::string &bytes);
std::string crc_hex(const std::string &bytes);

}
