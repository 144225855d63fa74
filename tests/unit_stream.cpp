// Streams: text translation, line and record reading, buffering, errors.
#include "dos_errno.h"
#include "dos_stdio.h"
#include "plat_hostcall.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

class StreamTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/filvet-stream-XXXXXX";
		ASSERT_NE(::mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
	}
	void TearDown() override
	{
		plat::reset_host_calls();
		std::string cmd = "rm -rf " + dir_;
		ASSERT_EQ(std::system(cmd.c_str()), 0);
	}
	// The host path of a file in the test's directory.
	std::string host(const std::string &name) const { return dir_ + "/" + name; }
	// The same file as the program names it.
	std::string dos_name(const std::string &name) const
	{
		std::string s = host(name);
		for (char &c : s)
			if (c == '/')
				c = '\\';
		return s;
	}
	void put(const std::string &name, const std::string &bytes) const
	{
		int fd = ::open(host(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
		::close(fd);
	}
	std::string get(const std::string &name) const
	{
		std::string s;
		int fd = ::open(host(name).c_str(), O_RDONLY);
		if (fd < 0)
			return "<missing>";
		char buf[4096];
		ssize_t n;
		while ((n = ::read(fd, buf, sizeof buf)) > 0)
			s.append(buf, n);
		::close(fd);
		return s;
	}
	dos::FILE *open(const std::string &name, const char *mode) const
	{
		return dos::fopen(dos_name(name).c_str(), mode);
	}
	// Everything a stream gives, character by character.
	std::string slurp(const std::string &name, const char *mode) const
	{
		dos::FILE *f = open(name, mode);
		EXPECT_NE(f, nullptr);
		std::string s;
		char buf[7];
		size_t n;
		while ((n = dos::fread(buf, 1, sizeof buf, f)) > 0)
			s.append(buf, n);
		dos::fclose(f);
		return s;
	}
	std::string dir_;
};

TEST_F(StreamTest, TextWriteTurnsLineFeedsIntoCrLfAndAddsNoCtrlZ)
{
	dos::FILE *f = open("t.txt", "w");
	ASSERT_NE(f, nullptr);
	dos::fprintf(f, "%s %04x\n", "A.COM", 0x1a2b);
	dos::fputs("\n\nend\r\n", f);
	dos::fputc('\n', f);
	ASSERT_EQ(dos::fclose(f), 0);
	EXPECT_EQ(get("t.txt"), "A.COM 1a2b\r\n\r\n\r\nend\r\r\n\r\n");

	f = open("b.bin", "wb");
	dos::fputs("a\nb\n", f);
	ASSERT_EQ(dos::fclose(f), 0);
	EXPECT_EQ(get("b.bin"), "a\nb\n");
}

TEST_F(StreamTest, WritingEmptiesAnExistingFile)
{
	put("old.txt", "a long old content");
	dos::FILE *f = open("old.txt", "w");
	ASSERT_NE(f, nullptr);
	dos::fputs("new", f);
	dos::fclose(f);
	EXPECT_EQ(get("old.txt"), "new");
}

// The names in the test's directory, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
	std::vector<std::string> v;
	if (DIR *d = ::opendir(dir.c_str())) {
		while (struct dirent *e = ::readdir(d))
			if (e->d_name[0] != '.' || (std::string(e->d_name) != "." &&
			    std::string(e->d_name) != ".."))
				v.push_back(e->d_name);
		::closedir(d);
	}
	std::sort(v.begin(), v.end());
	return v;
}

int tmpfile_errno;
int no_tmpfile_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	if ((flags & O_TMPFILE) == O_TMPFILE) {
		errno = tmpfile_errno;
		return -1;
	}
	return ::openat(dirfd, path, flags, mode);
}

int failing_renameat(int, const char *, int, const char *)
{
	errno = EIO;
	return -1;
}

// Where the host has no unnamed files, the new contents go to a hidden
// temporary name, which is renamed at a close that kept every byte and
// removed on every other path.  Where the directory takes no new file at
// all, the file is written in place.
TEST_F(StreamTest, ReplacingWithoutUnnamedFiles)
{
	tmpfile_errno = EOPNOTSUPP;
	plat::sys.openat = no_tmpfile_openat;
	put("old.dat", "OLD");
	dos::FILE *f = open("old.dat", "w");
	ASSERT_NE(f, nullptr);
	dos::fputs("new\n", f);
	std::vector<std::string> during = names_in(dir_);
	ASSERT_EQ(during.size(), 2u);
	EXPECT_EQ(during[0].rfind(".filvet-", 0), 0u) << during[0];
	EXPECT_EQ(get("old.dat"), "OLD");
	ASSERT_EQ(dos::fclose(f), 0);
	EXPECT_EQ(get("old.dat"), "new\r\n");
	EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"old.dat"}));

	f = open("old.dat", "w");
	dos::fputs("lost\n", f);
	EXPECT_EQ(dos::fdiscard(f), 0);
	EXPECT_EQ(get("old.dat"), "new\r\n");
	EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"old.dat"}));

	// A rename that fails fails the close, and the old file stays.
	plat::sys.renameat = failing_renameat;
	for (bool unnamed : {false, true}) {
		SCOPED_TRACE(unnamed ? "unnamed" : "named");
		if (unnamed)
			plat::reset_host_calls();
		plat::sys.renameat = failing_renameat;
		f = open("old.dat", "w");
		dos::fputs("cut\n", f);
		EXPECT_EQ(dos::fclose(f), dos::eof);
		EXPECT_STREQ(dos::strerror(dos::errnum), "Input/output error");
		EXPECT_EQ(get("old.dat"), "new\r\n");
		EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"old.dat"}));
	}
	plat::reset_host_calls();

	// Where the directory takes no new file, the old file is written in
	// place, but only at a close that kept every byte: until then, and
	// after a discard, it holds its old contents.
	tmpfile_errno = EACCES;
	plat::sys.openat = no_tmpfile_openat;
	f = open("old.dat", "w");
	dos::fputs(std::string(3000, 'x').c_str(), f);
	EXPECT_EQ(get("old.dat"), "new\r\n");
	EXPECT_EQ(dos::fdiscard(f), 0);
	EXPECT_EQ(get("old.dat"), "new\r\n");
	f = open("old.dat", "w");
	dos::fputs("in place\n", f);
	EXPECT_EQ(get("old.dat"), "new\r\n");
	ASSERT_EQ(dos::fclose(f), 0);
	EXPECT_EQ(get("old.dat"), "in place\r\n");
	EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"old.dat"}));
}

TEST_F(StreamTest, TextReadDropsCarriageReturnsAndEndsAtCtrlZ)
{
	struct {
		std::string bytes, text, raw;
	} cases[] = {
		{"a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n"},
		{"a\rb\r\r\rc", "abc", "a\rb\r\r\rc"},
		{"ab\x1a" "cd\n", "ab", "ab\x1a" "cd\n"},
		{"\x1a", "", "\x1a"},
		{std::string(600, 'x') + "\r" + std::string(600, 'y'),
		    std::string(600, 'x') + std::string(600, 'y'),
		    std::string(600, 'x') + "\r" + std::string(600, 'y')},
		{std::string(1000, '\r') + "z", "z", std::string(1000, '\r') + "z"},
	};
	for (const auto &c : cases) {
		put("in", c.bytes);
		EXPECT_EQ(slurp("in", "r"), c.text) << c.bytes;
		EXPECT_EQ(slurp("in", "rb"), c.raw) << c.bytes;
	}
}

// What successive fgets(buf, 80, f) calls return, until null.
std::vector<std::string> lines_of(dos::FILE *f)
{
	std::vector<std::string> v;
	char buf[80];
	while (dos::fgets(buf, sizeof buf, f) != nullptr)
		v.push_back(buf);
	return v;
}

TEST_F(StreamTest, LineReadsTakeAtMostSeventyNineCharacters)
{
	std::string l78(78, 'a'), l79(79, 'b'), l100(100, 'c');
	std::string cross;
	std::vector<std::string> cross_lines;
	for (int i = 0; i < 6; i++) {
		cross += std::string(81, 'q') + "\r\n";
		cross_lines.push_back(std::string(79, 'q'));
		cross_lines.push_back("qq\n");
	}
	cross += std::string(13, 'r') + "\r\n" + "s\r\rt\x1a" "u\n";
	cross_lines.push_back(std::string(13, 'r') + "\n");
	cross_lines.push_back("st");
	struct {
		std::string bytes;
		std::vector<std::string> lines;
	} cases[] = {
		{l78 + "\n", {l78 + "\n"}},
		{l79 + "\n", {l79, "\n"}},
		{l100 + "\n", {std::string(79, 'c'), std::string(21, 'c') + "\n"}},
		{"one\r\ntwo", {"one\n", "two"}},
		{"\n\n", {"\n", "\n"}},
		{"x\ny\x1a" "z\n", {"x\n", "y"}},
		{"", {}},
		// Lines across the end of the stream's 512-byte buffer, which
		// ends between a carriage return and its line feed.
		{cross, cross_lines},
	};
	for (const auto &c : cases) {
		put("list", c.bytes);
		dos::FILE *f = open("list", "r");
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(lines_of(f), c.lines) << c.bytes;
		dos::fclose(f);
	}
}

struct record {
	int ret;
	std::string name;
	unsigned short held;
	bool operator==(const record &) const = default;
};

std::ostream &operator<<(std::ostream &os, const record &r)
{
	return os << "{" << r.ret << ", \"" << r.name << "\", " << std::hex << r.held << "}";
}

class RecordTest : public StreamTest {
protected:
	// Every record of the text, as the compare pass reads them, the held
	// value starting at 0x5555 to show when it is left alone.
	std::vector<record> records(const std::string &bytes)
	{
		put("crcs", bytes);
		dos::FILE *f = open("crcs", "r");
		EXPECT_NE(f, nullptr);
		std::vector<record> v;
		unsigned short held = 0x5555;
		char name[80];
		int r;
		while ((r = dos::fscan_record(f, name, sizeof name, &held)) != dos::eof)
			v.push_back({r, name, held});
		dos::fclose(f);
		return v;
	}
};

TEST_F(RecordTest, ChecksumFields)
{
	struct {
		std::string field;
		std::vector<record> want;
	} cases[] = {
		{"1A2B", {{2, "A", 0x1a2b}}},
		{"0x1a2b", {{2, "A", 0x1a2b}}},
		{"0X1A2B", {{2, "A", 0x1a2b}}},
		{"+1a2b", {{2, "A", 0x1a2b}}},
		{"12345", {{2, "A", 0x2345}}},
		{"-1", {{2, "A", 0xffff}}},
		{"-0x10", {{2, "A", 0xfff0}}},
		{"0x", {{2, "A", 0}}},
		{"0xzz", {{2, "A", 0}, {1, "zz", 0}}},
		{"zz", {{1, "A", 0x5555}, {1, "zz", 0x5555}}},
		{"+zz", {{1, "A", 0x5555}, {1, "zz", 0x5555}}},
		{"-", {{1, "A", 0x5555}}},
		{"FFFFFFFF", {{2, "A", 0xffff}}},
		{"80000000", {{2, "A", 0x0000}}},
		{"7fff0001", {{2, "A", 0x0001}}},
		{"000000000001", {{2, "A", 0x0001}}},
		// The ninth significant digit would carry past 32 bits: it ends
		// the field at the largest value, and what follows is a name.
		{"123456789", {{2, "A", 0xffff}}},
		{"1234567890ab", {{2, "A", 0xffff}, {1, "0ab", 0xffff}}},
		{"-123456789", {{2, "A", 0x0000}}},
		{"12g4", {{2, "A", 0x0012}, {1, "g4", 0x0012}}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(records("A " + c.field + "\r\n"), c.want) << c.field;
}

TEST_F(RecordTest, RecordsFollowTokensNotLines)
{
	EXPECT_EQ(records("A.COM 1 B.COM 2"),
	    (std::vector<record>{{2, "A.COM", 1}, {2, "B.COM", 2}}));
	EXPECT_EQ(records("\t A.COM\r\n\r\n\v\f 1a2b \n\nB.COM\n"),
	    (std::vector<record>{{2, "A.COM", 0x1a2b}, {1, "B.COM", 0x1a2b}}));
	EXPECT_EQ(records("X.EXE 0010\r\nA.EXE zz\r\nP.EXE 0020\r\n"),
	    (std::vector<record>{{2, "X.EXE", 0x10}, {1, "A.EXE", 0x10},
		{1, "zz", 0x10}, {2, "P.EXE", 0x20}}));
	// The record of a blank list line: its 0000 becomes a name, and the
	// next name, A being a hex digit, its checksum.
	EXPECT_EQ(records(" 0000\r\nA.COM 1a2b\r\n"),
	    (std::vector<record>{{2, "0000", 0xa}, {2, ".COM", 0x1a2b}}));
	EXPECT_EQ(records(""), std::vector<record>{});
	EXPECT_EQ(records(" \r\n\t\n"), std::vector<record>{});
	EXPECT_EQ(records("A 1\x1a" "B 2\n"), (std::vector<record>{{2, "A", 1}}));
	EXPECT_EQ(records("\xe9t\xe9 \x80" "1"),
	    (std::vector<record>{{1, "\xe9t\xe9", 0x5555}, {1, "\x80" "1", 0x5555}}));
}

TEST_F(RecordTest, LongNameTokenIsCutAndItsRestSkipped)
{
	std::string name(200, 'N');
	EXPECT_EQ(records(name + " 1a2b\nB 2\n"),
	    (std::vector<record>{{2, std::string(79, 'N'), 0x1a2b}, {2, "B", 2}}));
	// A token long enough to cross the stream's buffer many times.
	// A token with a carriage return on the buffer's last byte.
	EXPECT_EQ(records(std::string(507, ' ') + "NAME\rX 1f\n"),
	    (std::vector<record>{{2, "NAMEX", 0x1f}}));
	std::string huge(5000, 'H');
	EXPECT_EQ(records(huge + "\nB 2\n"),
	    (std::vector<record>{{2, std::string(79, 'H'), 0xb}, {1, "2", 0xb}}));
}

// Host-call doubles: count the calls, fail the chosen one.  A file opened
// for writing is a new file until its close puts it in place, so what has
// gone out so far is kept here.
int write_calls;
int write_fail_at = -1;	// fail this write call (0 = the first), with ENOSPC
std::string written;
ssize_t counting_write(int fd, const void *buf, size_t n)
{
	if (write_calls++ == write_fail_at) {
		errno = ENOSPC;
		return -1;
	}
	ssize_t r = ::write(fd, buf, n);
	if (r > 0)
		written.append(static_cast<const char *>(buf), r);
	return r;
}

int read_calls;
int read_fail_at = -1;
ssize_t counting_read(int fd, void *buf, size_t n)
{
	if (read_calls++ == read_fail_at) {
		errno = EIO;
		return -1;
	}
	return ::read(fd, buf, n);
}

TEST_F(StreamTest, WritesGoOutInFullBuffersOfTranslatedBytes)
{
	write_calls = 0;
	write_fail_at = -1;
	written.clear();
	plat::sys.write = counting_write;
	dos::FILE *f = open("w.txt", "w");
	ASSERT_NE(f, nullptr);
	// 255 lines of "x\n" make 765 bytes on disk: one full buffer and 253
	// bytes held until the close.
	for (int i = 0; i < 255; i++) {
		dos::fputs("x\n", f);
		EXPECT_EQ(written.size(), i < 170 ? 0u : 512u) << i;
	}
	EXPECT_EQ(get("w.txt"), "<missing>");
	EXPECT_EQ(write_calls, 1);
	ASSERT_EQ(dos::fclose(f), 0);
	EXPECT_EQ(write_calls, 2);
	std::string want;
	for (int i = 0; i < 255; i++)
		want += "x\r\n";
	EXPECT_EQ(get("w.txt"), want);
}

// One formatted write longer than the formatter gathers at a time, with
// line feeds inside and across the buffer's end: the same bytes, and only
// full buffers written out before the close.
TEST_F(StreamTest, LongFormattedWritesKeepTheirBytesAndBuffering)
{
	write_calls = 0;
	write_fail_at = -1;
	written.clear();
	plat::sys.write = counting_write;
	std::string a(300, 'a'), b(200, 'b');
	b[50] = b[199] = '\n';
	dos::FILE *f = open("f.txt", "w");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(dos::fprintf(f, "%s|%40s|%-30d|%s\n%030x|", a.c_str(), "pad", -7,
	    b.c_str(), 0xbeefu), 300 + 1 + 40 + 1 + 30 + 1 + 200 + 1 + 30 + 1);
	std::string want = a + "|" + std::string(37, ' ') + "pad|-7" +
	    std::string(28, ' ') + "|" + b + "\n" + std::string(26, '0') +
	    "beef|";
	std::string crlf;
	for (char c : want)
		crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
	EXPECT_EQ(write_calls, 1);
	EXPECT_EQ(written, crlf.substr(0, 512));
	ASSERT_EQ(dos::fclose(f), 0);
	EXPECT_EQ(write_calls, 2);
	EXPECT_EQ(get("f.txt"), crlf);
}

TEST_F(StreamTest, ALostWriteMakesTheCloseFailWithItsReason)
{
	write_calls = 0;
	write_fail_at = 0;
	plat::sys.write = counting_write;
	dos::FILE *f = open("w.txt", "w");
	ASSERT_NE(f, nullptr);
	for (int i = 0; i < 600; i++)
		dos::fputc('a', f);
	EXPECT_TRUE(dos::ferror(f));
	dos::errnum = 0;
	EXPECT_EQ(dos::fclose(f), dos::eof);
	EXPECT_STREQ(dos::strerror(dos::errnum), "No space left on device");
	// The first block was lost, so the file is not put in place.
	EXPECT_EQ(get("w.txt"), "<missing>");
}

TEST_F(StreamTest, BlockReadsGoStraightToTheCaller)
{
	std::string data;
	for (int i = 0; i < 3 * 10240 + 5; i++)
		data += static_cast<char>(i * 7);
	put("big", data);
	read_calls = 0;
	read_fail_at = -1;
	plat::sys.read = counting_read;
	dos::FILE *f = open("big", "rb");
	ASSERT_NE(f, nullptr);
	static char buf[10240];
	std::string got;
	size_t n;
	std::vector<size_t> sizes;
	while ((n = dos::fread(buf, 1, sizeof buf, f)) > 0) {
		got.append(buf, n);
		sizes.push_back(n);
	}
	EXPECT_EQ(got, data);
	EXPECT_EQ(sizes, (std::vector<size_t>{10240, 10240, 10240, 5}));
	EXPECT_EQ(read_calls, 5);	// four blocks and the end
	EXPECT_TRUE(dos::feof(f));
	EXPECT_EQ(dos::fread(buf, 1, sizeof buf, f), 0u);
	EXPECT_EQ(read_calls, 5);	// the end is kept, not asked again
	dos::fclose(f);
}

TEST_F(StreamTest, AFailedReadEndsTheData)
{
	put("big", std::string(30000, 'q'));
	read_calls = 0;
	read_fail_at = 1;
	plat::sys.read = counting_read;
	dos::FILE *f = open("big", "rb");
	ASSERT_NE(f, nullptr);
	static char buf[10240];
	EXPECT_EQ(dos::fread(buf, 1, sizeof buf, f), 10240u);
	EXPECT_EQ(dos::fread(buf, 1, sizeof buf, f), 0u);
	EXPECT_TRUE(dos::ferror(f));
	EXPECT_STREQ(dos::strerror(dos::errnum), "Input/output error");
	EXPECT_EQ(dos::fread(buf, 1, sizeof buf, f), 0u);
	EXPECT_EQ(read_calls, 2);
	dos::fclose(f);

	// A failed read of a text file ends its lines: the line that met
	// the failure is not given.
	read_calls = 0;
	put("list", "a\nb\n" + std::string(1000, 'c'));
	f = open("list", "r");
	std::vector<std::string> want = {"a\n", "b\n"};
	for (int i = 0; i < 6; i++)
		want.push_back(std::string(79, 'c'));
	EXPECT_EQ(lines_of(f), want);
	dos::fclose(f);
}

TEST(StreamErrors, TextsOfTheErrorNumbers)
{
	struct {
		int host;
		const char *text;
	} cases[] = {
		{ENOENT, "No such file or directory"},
		{ENOTDIR, "No such file or directory"},
		{ENAMETOOLONG, "No such file or directory"},
		{ELOOP, "No such file or directory"},
		{EMFILE, "Too many open files"},
		{ENFILE, "Too many open files"},
		{EACCES, "Permission denied"},
		{EPERM, "Permission denied"},
		{EISDIR, "Permission denied"},
		{ENOSPC, "No space left on device"},
		{EROFS, "Read-only file system"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(plat::fail(c.host), -1);
		EXPECT_STREQ(dos::strerror(dos::errnum), c.text) << c.host;
	}
	EXPECT_STREQ(dos::strerror(dos::e_invfn), "Invalid function number");
	EXPECT_STREQ(dos::strerror(dos::e_ambig), "Ambiguous file name");
}

TEST(StreamErrors, ErrorReportCompletesTheLine)
{
	char tmpl[] = "/tmp/filvet-err-XXXXXX";
	int fd = ::mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	int saved = ::dup(2);
	::dup2(fd, 2);
	dos::errnum = dos::e_noent;
	dos::fprintf(dos::std_err, "filvet: cannot open %s for read", "x.com");
	dos::perror("");
	dos::errnum = dos::e_invfn;
	dos::perror("p");
	::dup2(saved, 2);
	::close(saved);
	char buf[256] = {};
	ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
	::close(fd);
	::unlink(tmpl);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(buf, n),
	    "filvet: cannot open x.com for read: No such file or directory\r\n"
	    "p: Invalid function number\r\n");
}

// A terminal shows each control byte of a %s argument as '?'; the rest of
// the format, %c, and every other kind of file keep their bytes.  The
// terminal is a pseudo-terminal, opened by its name as the program opens
// files; the host's answer to isatty is what decides.
TEST_F(StreamTest, OnATerminalControlBytesOfArgumentsShowAsQuestionMarks)
{
	int master, slave;
	char tty[64];
	ASSERT_EQ(::openpty(&master, &slave, tty, nullptr, nullptr), 0);
	struct termios t;
	ASSERT_EQ(::tcgetattr(slave, &t), 0);
	::cfmakeraw(&t);
	ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
	std::string tty_name = tty;
	for (char &c : tty_name)
		if (c == '/')
			c = '\\';
	auto write_all = [](dos::FILE *f) {
		dos::fprintf(f, "\x1b%s|%6s|%-4s|%.3s|%c|%s\n", "a\x1b[9Ab", "\x07",
		    "\x9bx", "\x7f\x80yz", '\x1b', "\x1f \x7e\x9f\xa0\xff");
		return dos::fclose(f);
	};
	const std::string kept = "\x1b" "a\x1b[9Ab|     \x07|\x9bx  |\x7f\x80y|\x1b|"
	    "\x1f \x7e\x9f\xa0\xff\r\n";
	const std::string shown = "\x1b" "a?[9Ab|     ?|?x  |??y|\x1b|? ~?\xa0\xff\r\n";

	ASSERT_EQ(write_all(dos::fopen(tty_name.c_str(), "w")), 0);
	plat::sys.isatty = [](int) { return 0; };
	ASSERT_EQ(write_all(dos::fopen(tty_name.c_str(), "w")), 0);
	plat::reset_host_calls();
	std::string got;
	char buf[256];
	while (got.size() < shown.size() + kept.size()) {
		struct pollfd p = {master, POLLIN, 0};
		if (::poll(&p, 1, 2000) <= 0)
			break;
		ssize_t n = ::read(master, buf, sizeof buf);
		if (n <= 0)
			break;
		got.append(buf, n);
	}
	::close(slave);
	::close(master);
	EXPECT_EQ(got, shown + kept);

	// A file is no terminal.
	ASSERT_EQ(write_all(open("f.txt", "w")), 0);
	EXPECT_EQ(get("f.txt"), kept);
}

TEST(Format, ConversionsIntoAnArray)
{
	char buf[64];
	struct {
		std::string got, want;
	} cases[] = {
		{(dos::snprintf(buf, sizeof buf, "%04x", 0x1a), buf), "001a"},
		{(dos::snprintf(buf, sizeof buf, "%04x", 0xbb3d), buf), "bb3d"},
		{(dos::snprintf(buf, sizeof buf, "%02x", 255), buf), "ff"},
		{(dos::snprintf(buf, sizeof buf, "0x%02x", 13), buf), "0x0d"},
		{(dos::snprintf(buf, sizeof buf, "%X|%u|%d|%i", 0xabcu, 42u, -7, 0), buf),
		    "ABC|42|-7|0"},
		{(dos::snprintf(buf, sizeof buf, " (drive %c)", 'A' + 2), buf), " (drive C)"},
		{(dos::snprintf(buf, sizeof buf, "[%5s|%-5s|%.2s]", "ab", "cd", "xyz"), buf),
		    "[   ab|cd   |xy]"},
		{(dos::snprintf(buf, sizeof buf, "%ld %lx %%", -123456789l, 0xdeadbeeful), buf),
		    "-123456789 deadbeef %"},
		{(dos::snprintf(buf, sizeof buf, "%s", ""), buf), ""},
		{(dos::snprintf(buf, sizeof buf, "[%20s|%-18c|%021d]", "x", 'y', -5), buf),
		    "[" + std::string(19, ' ') + "x|y" + std::string(17, ' ') + "|-" +
		    std::string(19, '0') + "5]"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
	char small[8];
	EXPECT_EQ(dos::snprintf(small, sizeof small, "unknown error 0x%02x", 255), 18);
	EXPECT_STREQ(small, "unknown");
}

}
