// Input that nobody wrote kindly, and files that change under the program:
// a sparse file past 4 GiB, files that grow, shrink, turn into directories
// or are cut while they are read, names in any bytes, endless lines and
// tokens, CRC files of random bytes, long lists and a disk that fills up.
#include "run.h"
#include "texts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <csignal>
#include <chrono>
#include <thread>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

using namespace e2e;
using namespace std::string_literals;

namespace {

const std::string building = "Building a list of valid crc's from the list in LIST\n";
const std::string comparing = "Comparing crc's with the list in CRCS.DAT\n";
const std::string no_file = ": No such file or directory\n";

std::string hex4(unsigned v)
{
	char buf[8];
	std::snprintf(buf, sizeof buf, "%04x", v & 0xffff);
	return buf;
}

// The CRC-16/ARC from any starting value, bit by bit.
std::uint16_t crc_update(std::uint16_t crc, const std::string &bytes)
{
	for (unsigned char c : bytes) {
		crc ^= c;
		for (int k = 0; k < 8; k++)
			crc = crc & 1 ? (crc >> 1) ^ 0xa001 : crc >> 1;
	}
	return crc;
}

// Folding zero bytes into the checksum is linear in its 16 bits: a 16x16
// matrix over GF(2), kept as its columns, the images of the single bits.
using gf_matrix = std::array<std::uint16_t, 16>;

std::uint16_t image(const gf_matrix &m, std::uint16_t v)
{
	std::uint16_t r = 0;
	for (int j = 0; j < 16; j++)
		if (v >> j & 1)
			r ^= m[j];
	return r;
}

// a after b
gf_matrix times(const gf_matrix &a, const gf_matrix &b)
{
	gf_matrix r;
	for (int j = 0; j < 16; j++)
		r[j] = image(a, b[j]);
	return r;
}

// The checksum after n zero bytes, by square and multiply: 4 GiB of zeros
// cost 33 squarings, not 4 GiB of steps.
std::uint16_t crc_zeros(std::uint16_t crc, std::uint64_t n)
{
	gf_matrix step, r;
	for (int j = 0; j < 16; j++) {
		step[j] = crc_update(static_cast<std::uint16_t>(1u << j), std::string(1, '\0'));
		r[j] = static_cast<std::uint16_t>(1u << j);
	}
	for (; n != 0; n >>= 1) {
		if (n & 1)
			r = times(step, r);
		step = times(step, step);
	}
	return image(r, crc);
}

// Equality of outputs too long to print whole: a failure shows where they
// part and a little of each from there.
::testing::AssertionResult same(const std::string &got, const std::string &want)
{
	std::size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()),
	    want.begin()).first - got.begin();
	if (got.size() == want.size() && at == got.size())
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << got.size() << " bytes for " << want.size() <<
	    ", parting at " << at << ": got \"" << got.substr(at, 60) << "\", want \"" <<
	    want.substr(at, 60) << "\"";
}

bool on_tmpfs(const char *path)
{
	struct statfs fs;
	return ::statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
	    ::access(path, W_OK) == 0;
}

TEST(HostileSparse, ZeroRunsByMatrixPowersMatchTheBitwiseChecksum)
{
	for (unsigned crc : {0x0000u, 0x0001u, 0x8000u, 0xbb3du, 0xffffu})
		for (std::uint64_t n : {0, 1, 2, 3, 8, 255, 256, 1000, 10240, 10241, 65537})
			EXPECT_EQ(crc_zeros(crc, n), crc_update(crc, std::string(n, '\0')))
			    << "from " << hex4(crc) << " over " << n << " zeros";
}

TEST(HostileSparse, AFileOfMoreThanFourGibibytes)
{
	// Holes on a disk file system are read as slowly as data; on tmpfs
	// they cost no more than copying zeros.
	const char *tmp = std::getenv("TMPDIR");
	std::string base;
	for (const char *d : {tmp != nullptr ? tmp : "/tmp", "/dev/shm"})
		if (base.empty() && on_tmpfs(d))
			base = d;
	if (base.empty())
		GTEST_SKIP() << "no writable tmpfs in TMPDIR or /dev/shm: reading 4 GiB "
		    "of holes from a disk file system takes too long for this test";
	temp_dir dir(base);
	const std::uint64_t size = (std::uint64_t{1} << 32) + 4097;
	const struct {
		std::uint64_t at;
		std::string bytes;
	} pieces[] = {
		{0, "MZ\x90\x01head"},
		{(std::uint64_t{1} << 31) - 3, "\x80\x7f\xff\x01\x02\x03"},
		{(std::uint64_t{1} << 32) - 5, "around 4 GiB"},	// across the boundary
		{size - 7, "the end"},
	};
	int fd = ::open((dir / "BIG").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
		int err = errno;
		::close(fd);
		GTEST_SKIP() << "the file system refuses a sparse file of " << size <<
		    " bytes: " << std::strerror(err);
	}
	std::uint16_t crc = 0;
	std::uint64_t pos = 0;
	for (const auto &p : pieces) {
		ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)),
		    static_cast<ssize_t>(p.bytes.size()));
		crc = crc_update(crc_zeros(crc, p.at - pos), p.bytes);
		pos = p.at + p.bytes.size();
	}
	crc = crc_zeros(crc, size - pos);
	::close(fd);
	struct stat st;
	ASSERT_EQ(::stat((dir / "BIG").c_str(), &st), 0);
	ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), size);

	write_file(dir / "list", "big\n");
	result r = run(dir.path(), {"-b", "crcs.dat", "list"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, crlf(building + "BIG: crc = " + hex4(crc) + "\n") +
	    closing_lines("CRCS.DAT"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "BIG " + hex4(crc) + "\r\n");
}

std::string pattern(std::size_t n)
{
	std::string s;
	for (std::size_t i = 0; i < n; i++)
		s += static_cast<char>((i * 131 + i / 256 + 5) & 0xff);
	return s;
}

TEST(HostileChange, FilesThatGrowShrinkOrBecomeADirectory)
{
	temp_dir dir;
	const std::string grow = pattern(10240), shrink = pattern(10241);
	write_file(dir / "GROW.DAT", grow);
	write_file(dir / "SHRINK.DAT", shrink);
	write_file(dir / "DIR.DAT", "abc");
	write_file(dir / "SAME.DAT", "123456789");
	write_file(dir / "list", "grow.dat\nshrink.dat\ndir.dat\nsame.dat\n");
	result b = run(dir.path(), {"-b", "crcs.dat", "list"});
	ASSERT_EQ(b.status, 0);
	ASSERT_EQ(read_file(dir / "CRCS.DAT"), "GROW.DAT " + crc_hex(grow) + "\r\n"
	    "SHRINK.DAT " + crc_hex(shrink) + "\r\nDIR.DAT 9738\r\nSAME.DAT bb3d\r\n");

	const std::string grown = grow + "x", shrunk = shrink.substr(0, 5000);
	write_file(dir / "GROW.DAT", grown);
	write_file(dir / "SHRINK.DAT", shrunk);
	ASSERT_EQ(::unlink((dir / "DIR.DAT").c_str()), 0);
	ASSERT_EQ(::mkdir((dir / "DIR.DAT").c_str(), 0755), 0);
	result r = run(dir.path(), {"-c", "crcs.dat"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, crlf("filvet: cannot open dir.dat for read: Permission denied\n"));
	EXPECT_EQ(r.out, crlf(comparing +
	    "GROW.DAT: oldcrc = " + crc_hex(grow) + ", newcrc = " + crc_hex(grown) + "\n") +
	    warning_block("GROW.DAT", crc_hex(grow), crc_hex(grown)) +
	    crlf("SHRINK.DAT: oldcrc = " + crc_hex(shrink) + ", newcrc = " +
		crc_hex(shrunk) + "\n") +
	    warning_block("SHRINK.DAT", crc_hex(shrink), crc_hex(shrunk)) +
	    crlf("dir.dat: oldcrc = 9738, newcrc = 0000\n") +
	    warning_block("dir.dat", "9738", "0000") +
	    crlf("SAME.DAT: oldcrc = bb3d, newcrc = bb3d\n"));
}

// The list comes through a FIFO, and between its lines the directory
// changes: every name is looked up as it stands when it is opened, though
// the directory was listed before.
TEST(HostileChange, NamesChangeWhileTheListIsRead)
{
	temp_dir dir;
	for (const char *n : {"alpha.txt", "beta.txt", "gamma.txt", "delta.txt"})
		write_file(dir / n, n);
	ASSERT_EQ(::mkfifo((dir / "list").c_str(), 0644), 0);
	int fifo = ::open((dir / "list").c_str(), O_RDWR);
	ASSERT_GE(fifo, 0);
	child c(dir.path(), {"-b", "crcs.dat", "list"});
	auto send = [&](const std::string &s) {
		ASSERT_EQ(::write(fifo, s.data(), s.size()), (ssize_t)s.size());
	};
	send("alpha.txt\n");
	c.wait_blocked_in_read(fifo);
	ASSERT_EQ(::rename((dir / "beta.txt").c_str(), (dir / "BETA.TXT").c_str()), 0);
	ASSERT_EQ(::unlink((dir / "gamma.txt").c_str()), 0);
	ASSERT_EQ(::mkdir((dir / "gamma.txt").c_str(), 0755), 0);
	write_file(dir / "Delta.txt", "twin");
	send("beta.txt\ngamma.txt\ndelta.txt\n");
	::close(fifo);
	result r = c.finish();
	const std::string a = crc_hex("alpha.txt"), b = crc_hex("beta.txt");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, crlf("filvet: cannot open gamma.txt for read: Permission denied\n"
	    "filvet: cannot open delta.txt for read: Ambiguous file name\n"));
	EXPECT_EQ(r.out, crlf(building + "ALPHA.TXT: crc = " + a + "\n"
	    "BETA.TXT: crc = " + b + "\ngamma.txt: crc = 0000\n"
	    "delta.txt: crc = 0000\n") + closing_lines("CRCS.DAT"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "ALPHA.TXT " + a + "\r\nBETA.TXT " + b +
	    "\r\ngamma.txt 0000\r\ndelta.txt 0000\r\n");
}

TEST(HostileChange, AFileCutWhileItIsRead)
{
	// The first read takes a whole block of 10,240 bytes; the file is cut
	// before the second.  The checksum covers what the reads delivered.
	temp_dir dir;
	const std::string data = pattern(30000);
	write_file(dir / "list", "data\n");
	const struct {
		long cut;
		std::size_t delivered;
	} cases[] = {
		{15000, 15000},	// the second read gives the rest up to the cut
		{10240, 10240},
		{4000, 10240},	// the first block had already come in
		{0, 10240},
		{30000, 30000},	// cut to its own length: nothing changes
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("cut to " + std::to_string(c.cut));
		write_file(dir / "DATA", data);
		result r = run(dir.path(), {"-b", "crcs.dat", "list"},
		    with_truncation("DATA", c.cut));
		const std::string want = crc_hex(data.substr(0, c.delivered));
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, crlf(building + "DATA: crc = " + want + "\n") +
		    closing_lines("CRCS.DAT"));
		EXPECT_EQ(read_file(dir / "CRCS.DAT"), "DATA " + want + "\r\n");
		// The cut did happen.
		EXPECT_EQ(read_file(dir / "DATA").size(), static_cast<std::size_t>(c.cut));
	}
}

// Host files whose names hold bytes from 0x80 up: one found by the
// case-blind match (only ASCII letters have case), one found as spelled,
// and one that a listed name matches only if 0xC9 and 0xE9 were taken for
// the two cases of one letter, which they are not.
void make_high_byte_files(const temp_dir &dir)
{
	write_file(dir / "A.COM", "abc");
	write_file(dir / "caf\xe9.txt", "abc");
	write_file(dir / "\x80\xff\xa0\x85.\xfe", "123456789");
	write_file(dir / "\xe9T\xe9.DAT", "x");
}

TEST(HostileNames, ListLinesWithNulAndHighBytes)
{
	temp_dir dir;
	make_high_byte_files(dir);
	// A NUL ends the name where it stands, as it ends a C string: the rest
	// of the line is read and dropped with it.
	write_file(dir / "list", "a.com\0junk\n\0a.com\ncaf\xe9.txt\n\xc9t\xc9.dat\n"
	    "\x80\xff\xa0\x85.\xfe\n"s);
	result r = run(dir.path(), {"-b", "crcs.dat", "list"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, crlf("filvet: cannot open  for read" + no_file +
	    "filvet: cannot open \xc9t\xc9.dat for read" + no_file));
	EXPECT_EQ(r.out, crlf(building + "A.COM: crc = 9738\n"
	    ": crc = 0000\n"
	    "CAF\xe9.TXT: crc = 9738\n"
	    "\xc9t\xc9.dat: crc = 0000\n"
	    "\x80\xff\xa0\x85.\xfe: crc = bb3d\n") + closing_lines("CRCS.DAT"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "A.COM 9738\r\n 0000\r\nCAF\xe9.TXT 9738\r\n"
	    "\xc9t\xc9.dat 0000\r\n\x80\xff\xa0\x85.\xfe bb3d\r\n");
}

TEST(HostileNames, CrcFileTokensWithNulAndHighBytes)
{
	temp_dir dir;
	make_high_byte_files(dir);
	// A NUL is no white space: it stays in the token and ends the name.
	write_file(dir / "CRCS.DAT", "A.COM\0junk 9738\r\nCAF\xe9.TXT 9738\r\n"
	    "caf\xc9.txt 9738\r\n\x80\xff\xa0\x85.\xfe bb3d\r\n\0x 1234\r\n"s);
	result r = run(dir.path(), {"-c", "crcs.dat"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, crlf("filvet: cannot open caf\xc9.txt for read" + no_file +
	    "filvet: cannot open  for read" + no_file));
	EXPECT_EQ(r.out, crlf(comparing + "A.COM: oldcrc = 9738, newcrc = 9738\n"
	    "CAF\xe9.TXT: oldcrc = 9738, newcrc = 9738\n"
	    "caf\xc9.txt: oldcrc = 9738, newcrc = 0000\n") +
	    warning_block("caf\xc9.txt", "9738", "0000") +
	    crlf("\x80\xff\xa0\x85.\xfe: oldcrc = bb3d, newcrc = bb3d\n"
		": oldcrc = 1234, newcrc = 0000\n") +
	    warning_block("", "1234", "0000"));
}

TEST(HostileLong, AListOfOneMebibyteLine)
{
	// Names of 79 characters one after another, with no line feed: each
	// read takes one of them, and canonical form cuts the blanks after
	// the extension.  Nine characters are left over at the end.
	temp_dir dir;
	::mkdir((dir / "sub").c_str(), 0755);
	std::string list, out, err, crcs;
	auto expect = [&](const std::string &shown, const std::string &canonical,
	    bool present) {
		std::string crc = "0000", name = canonical;
		if (present) {
			crc = crc_hex(shown);	// the file holds its own name
		} else {
			name = shown;
			err += "filvet: cannot open " + shown + " for read" + no_file;
		}
		out += name + ": crc = " + crc + "\n";
		crcs += name + " " + crc + "\r\n";
	};
	const int names = (1 << 20) / 79;
	for (int i = 0; i < names; i++) {
		char shown[16], canonical[16];
		std::snprintf(shown, sizeof shown, "sub/f%05d.dat", i);
		std::snprintf(canonical, sizeof canonical, "SUB\\F%05d.DAT", i);
		list += shown + std::string(79 - std::strlen(shown), ' ');
		bool present = i % 97 == 0;
		if (present)
			write_file(dir / ("sub/F" + std::string(shown + 5, 5) + ".DAT"), shown);
		expect(shown, canonical, present);
	}
	list += "sub/a.dat";
	ASSERT_EQ(list.size(), std::size_t{1} << 20);
	write_file(dir / "sub/A.DAT", "sub/a.dat");
	expect("sub/a.dat", "SUB\\A.DAT", true);
	write_file(dir / "list", list);

	options o;
	o.cpu_limit = 30;
	result r = run(dir.path(), {"-b", "crcs.dat", "list"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(same(r.err, crlf(err)));
	EXPECT_TRUE(same(r.out, crlf(building + out) + closing_lines("CRCS.DAT")));
	EXPECT_TRUE(same(read_file(dir / "CRCS.DAT"), crcs));
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), names + 1 + 1 + 4);
}

TEST(HostileLong, ACrcFileOfOneMebibyteToken)
{
	temp_dir dir;
	write_file(dir / "A.COM", "abc");
	write_file(dir / "N.COM", "123456789");
	// The name is cut to 79 characters and the rest of the token skipped;
	// canonical form then cuts the extension to .COM.
	const std::string token = "a.com" + std::string((1 << 20) - 5, 'x');
	const struct {
		std::string crcs, out, err;
	} cases[] = {
		// No checksum field: compared against the 0 held before the
		// first record.
		{token, crlf("A.COM: oldcrc = 0000, newcrc = 9738\n") +
		    warning_block("A.COM", "0000", "9738"), ""},
		{token + " 9738\r\nN.COM bb3d\r\n", crlf("A.COM: oldcrc = 9738, newcrc = 9738\n"
		    "N.COM: oldcrc = bb3d, newcrc = bb3d\n"), ""},
		// A checksum field of a mebibyte of digits: the ninth digit
		// would carry past 32 bits, so the field reads as ffff and the
		// digits after it are the next name.
		{"A.COM " + std::string(1 << 20, 'f'), crlf("A.COM: oldcrc = ffff, newcrc = 9738\n") +
		    warning_block("A.COM", "ffff", "9738") +
		    crlf("ffffffff: oldcrc = ffff, newcrc = 0000\n") +
		    warning_block("ffffffff", "ffff", "0000"),
		    crlf("filvet: cannot open ffffffff for read" + no_file)},
	};
	options o;
	o.cpu_limit = 30;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.crcs.substr(0, 12) + "... of " + std::to_string(c.crcs.size()));
		write_file(dir / "CRCS.DAT", c.crcs);
		result r = run(dir.path(), {"-c", "crcs.dat"}, o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, crlf(comparing) + c.out);
	}
}

// A fixed generator, so that every run reads the same bytes.
struct xorshift {
	std::uint64_t s;
	unsigned next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return static_cast<unsigned>(s >> 24);
	}
};

// One record as the rules of the CRC file give it: the name token cut to
// 79 characters, and the held checksum it is compared against.
struct record {
	std::string token;
	std::uint16_t held;
};

bool blank(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f';
}

int hex_digit(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
		return (c | 0x20) - 'a' + 10;
	return -1;
}

// The records of a CRC file, read with the rules of "%s %x" written out
// plainly: a slow second reading of the same bytes.
std::vector<record> read_records(const std::string &bytes)
{
	std::string t;	// the text: carriage returns dropped, up to a Ctrl-Z
	for (char c : bytes) {
		if (c == '\x1a')
			break;
		if (c != '\r')
			t += c;
	}
	std::vector<record> recs;
	std::uint16_t held = 0;
	std::size_t i = 0;
	for (;;) {
		while (i < t.size() && blank(t[i]))
			i++;
		if (i == t.size())
			return recs;
		std::size_t from = i;
		while (i < t.size() && !blank(t[i]))
			i++;
		std::string token = t.substr(from, std::min<std::size_t>(i - from, 79));
		while (i < t.size() && blank(t[i]))
			i++;
		bool minus = false;
		if (i < t.size() && (t[i] == '+' || t[i] == '-'))
			minus = t[i++] == '-';
		if (i < t.size() && hex_digit(t[i]) >= 0) {
			if (t[i] == '0' && i + 1 < t.size() && (t[i + 1] | 0x20) == 'x')
				i += 2;
			std::uint64_t v = 0;
			for (; i < t.size() && hex_digit(t[i]) >= 0; i++) {
				v = v << 4 | hex_digit(t[i]);
				if (v > 0xffffffffu) {
					v = minus ? 0x80000000u : 0x7fffffffu;
					minus = false;
					i++;
					break;
				}
			}
			if (minus)
				v = 0x100000000u - v;
			held = static_cast<std::uint16_t>(v);
		}
		recs.push_back({token, held});
	}
}

// The display form of a token simple enough to tell without the whole of
// the file-name rules: no separator, no drive, a name of at most 8 and an
// extension of at most 3 characters.  Empty when it is not that simple.
std::string simple_display(const std::string &token)
{
	std::string name = token.substr(0, token.find('\0'));
	if (name.empty() || name.find_first_of("\\/") != std::string::npos ||
	    (name.size() > 1 && name[1] == ':'))
		return "";
	std::size_t dot = name.rfind('.');
	if (dot == std::string::npos ? name.size() > 8 : dot > 8 || name.size() - dot > 4)
		return "";
	for (char &c : name)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return name;
}

// Checks a compare run over a CRC file whose names open no file: one
// cannot-open diagnostic and one report line for each record in order,
// each against its held checksum, and a warning block exactly where that
// is not 0000.  Counts in simple the names it could check exactly.
void check_records(const result &r, const std::vector<record> &recs, std::size_t &simple)
{
	std::size_t out = 0, err = 0;
	ASSERT_EQ(r.out.compare(0, comparing.size() + 1, crlf(comparing)), 0);
	out = comparing.size() + 1;
	const std::string old_is = ": oldcrc = ", new_is = ", newcrc = ";
	const std::size_t tail = old_is.size() + 4 + new_is.size() + 4;
	for (std::size_t k = 0; k < recs.size(); k++) {
		SCOPED_TRACE("record " + std::to_string(k));
		std::size_t end = r.out.find("\r\n", out);
		ASSERT_NE(end, std::string::npos);
		std::string line = r.out.substr(out, end - out);
		out = end + 2;
		ASSERT_GE(line.size(), tail) << line;
		std::string name = line.substr(0, line.size() - tail);
		ASSERT_EQ(line.substr(name.size()), old_is + hex4(recs[k].held) +
		    new_is + "0000") << line;
		// The display form: at most 79 characters, lower case, slashes.
		EXPECT_LE(name.size(), 79u);
		EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ\\ \t\v\f\r\n"s + '\0'),
		    std::string::npos) << name;
		std::string s = simple_display(recs[k].token);
		if (!s.empty()) {
			EXPECT_EQ(name, s);
			simple++;
		}
		if (recs[k].held != 0) {
			std::string block = warning_block(name, hex4(recs[k].held), "0000");
			ASSERT_EQ(r.out.compare(out, block.size(), block), 0) << name;
			out += block.size();
		}
		const std::string open_is = "filvet: cannot open " + name + " for read: ";
		ASSERT_EQ(r.err.compare(err, open_is.size(), open_is), 0) << name;
		end = r.err.find("\r\n", err);
		ASSERT_NE(end, std::string::npos);
		std::string text = r.err.substr(err + open_is.size(), end - err - open_is.size());
		EXPECT_TRUE(text == "No such file or directory" || text == "Permission denied")
		    << name << ": " << text;
		err = end + 2;
	}
	EXPECT_EQ(out, r.out.size());
	EXPECT_EQ(err, r.err.size());
}

TEST(HostileRandom, CrcFilesOfRandomBytes)
{
	// Uniform bytes, but for Ctrl-Z, which would end the text after a few
	// hundred of them; and bytes drawn mostly from what records are made
	// of, so that checksum fields of every shape come up.
	const std::string fields = "0123456789abcdefABCDEFxX+-";
	const std::string blanks = " \t\n\v\f\r";
	const std::string other = "./\\:*?ghzGZ";
	std::string uniform, shaped;
	xorshift g{0x9e3779b97f4a7c15u};
	while (uniform.size() < 65536) {
		char c = static_cast<char>(g.next());
		if (c != '\x1a')
			uniform += c;
	}
	while (shaped.size() < 65536) {
		unsigned k = g.next() % 100;
		unsigned v = g.next();
		if (k < 30)
			shaped += blanks[v % blanks.size()];
		else if (k < 65)
			shaped += fields[v % fields.size()];
		else if (k < 75)
			shaped += static_cast<char>(0x80 | v);
		else if (k < 78)
			shaped += '\0';
		else
			shaped += other[v % other.size()];
	}
	temp_dir dir;
	options o;
	o.cpu_limit = 20;
	for (const std::string *bytes : {&uniform, &shaped}) {
		SCOPED_TRACE(bytes == &uniform ? "uniform" : "shaped");
		write_file(dir / "CRCS.DAT", *bytes);
		std::vector<record> recs = read_records(*bytes);
		ASSERT_GT(recs.size(), 500u);
		result r = run(dir.path(), {"-c", "crcs.dat"}, o);
		EXPECT_EQ(r.status, 0);
		std::size_t simple = 0;
		check_records(r, recs, simple);
		RecordProperty(bytes == &uniform ? "uniform" : "shaped", std::to_string(recs.size()) +
		    " records, " + std::to_string(simple) + " names checked exactly");
	}
}

TEST(HostileMany, AHundredThousandNamesMostlyMissing)
{
	// Six descriptors: the standard three, the list, the CRC file and one
	// for a checked file or a directory listing.  A single descriptor
	// left open would make every later open fail.
	temp_dir dir;
	::mkdir((dir / "sub").c_str(), 0755);
	std::string list, out, err, crcs;
	const int count = 100000;
	// Names in the directory itself, in a directory found by the
	// case-blind match and in one that does not exist.
	int present_count = 0;
	for (int i = 0; i < count; i++) {
		char name[16];
		const char *where = i % 10 == 3 ? "sub/" : i % 10 == 7 ? "gone/" : "";
		std::snprintf(name, sizeof name, "%sn%06d", where, i);
		list += name + "\n"s;
		std::string canonical = name, crc = "0000";
		for (char &c : canonical)
			c = c == '/' ? '\\' : static_cast<char>(std::toupper(c));
		bool present = i % 1000 == 3 || i % 1000 == 500;
		if (present) {
			std::string host = dir / where + canonical.substr(std::strlen(where));
			write_file(host, name);
			crc = crc_hex(name);
			present_count++;
		} else {
			canonical = name;
			err += "filvet: cannot open "s + name + " for read" + no_file;
		}
		out += canonical + ": crc = " + crc + "\n";
		crcs += canonical + " " + crc + "\r\n";
	}
	write_file(dir / "list", list);
	options o;
	o.nofile_limit = 6;
	o.cpu_limit = 60;
	result r = run(dir.path(), {"-b", "crcs.dat", "list"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err.find("Too many open files"), std::string::npos);
	EXPECT_TRUE(same(r.err, crlf(err)));
	EXPECT_TRUE(same(r.out, crlf(building + out) + closing_lines("CRCS.DAT")));
	EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), count + 1 + 4);
	EXPECT_TRUE(same(read_file(dir / "CRCS.DAT"), crcs));
	EXPECT_EQ(present_count, 200);
}

TEST(HostileDisk, ACrcFileOnAFullTmpfs)
{
	// A tmpfs of one page in a private mount namespace.  The records of
	// AAAAA.COM are 16 bytes long, so a page's worth of them fills it
	// exactly; one more fails in the close, more still in a full buffer.
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root: to mount a small tmpfs";
	temp_dir dir;
	write_file(dir / "AAAAA.COM", "abc");
	::mkdir((dir / "small").c_str(), 0755);
	const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
	const std::string script = "mount -t tmpfs -o size=" + std::to_string(page) +
	    " none small || exit 99; " + std::string(FILVET_BIN) +
	    " -b small/crcs.dat list; s=$?; cat small/CRCS.DAT > kept 2>&1;"
	    " ls -A small > left; exit $s";
	const std::string record = "AAAAA.COM 9738\r\n";
	for (std::size_t n : {page / 16, page / 16 + 1, page / 16 + 144}) {
		SCOPED_TRACE(std::to_string(n) + " records");
		std::string list, out, all;
		for (std::size_t i = 0; i < n; i++) {
			list += "aaaaa.com\n";
			out += "AAAAA.COM: crc = 9738\n";
			all += record;
		}
		write_file(dir / "list", list);
		::unlink((dir / "kept").c_str());
		options o;
		o.bin = "/usr/bin/unshare";
		result r = run(dir.path(), {"-m", "sh", "-c", script}, o);
		if (r.status == 127 || r.status == 99 ||
		    (r.status == 1 && r.err.find("unshare") != std::string::npos))
			GTEST_SKIP() << "cannot mount a small tmpfs in a private "
			    "mount namespace here: " << r.err;
		if (all.size() <= page) {
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.out, crlf(building + out) + closing_lines("SMALL\\CRCS.DAT"));
		} else {
			// The report lines stay; the closing lines do not come.
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, crlf("filvet: cannot write small/crcs.dat: "
			    "No space left on device\n"));
			EXPECT_EQ(r.out, crlf(building + out));
		}
		// A CRC file that did not fit never takes the name, and nothing
		// is left of it.
		EXPECT_EQ(read_file(dir / "kept"), all.size() <= page ? all :
		    "cat: small/CRCS.DAT: No such file or directory\n");
		EXPECT_EQ(read_file(dir / "left"), all.size() <= page ?
		    "CRCS.DAT\n" : "");
	}
}


// A file under another process's write lease, as a file server takes
// them, is opened as an ordinary open opens it: the open waits until the
// holder has written what it had and let the lease go, and the file is
// then read as it is.  Each a list file, a listed file and the CRC file
// a build replaces.
TEST(Hostile, AFileUnderALeaseIsOpenedOnceTheLeaseIsGiven)
{
	struct sigaction quiet = {}, was;
	quiet.sa_handler = SIG_IGN;
	::sigaction(SIGIO, &quiet, &was);
	const struct {
		const char *what, *leased;
		std::vector<std::string> args;
		std::string out;
	} cases[] = {
		{"a listed file", "f", {"-c", "crcs.dat"},
		    comparing + "F: oldcrc = " + crc_hex("before") + ", newcrc = " +
		    crc_hex("after!") + "\n"},
		{"the list", "list", {"-b", "crcs.dat", "list"}, building +
		    "F: crc = " + crc_hex("before") + "\nG: crc = " +
		    crc_hex("other") + "\n"},
		{"the CRC file of a build", "CRCS.DAT", {"-b", "crcs.dat", "list"},
		    building + "F: crc = " + crc_hex("before") + "\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		temp_dir dir;
		write_file(dir / "f", "before");
		write_file(dir / "g", "other");
		write_file(dir / "list", "f\n");
		ASSERT_EQ(run(dir.path(), {"-b", "crcs.dat", "list"}).status, 0);
		const std::string leased = dir / c.leased;
		// The holder's last word, written while the others wait.
		const std::string last = c.leased == std::string("f") ? "after!" :
		    c.leased == std::string("list") ? "f\ng\n" : "garbage";
		int fd = ::open(leased.c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
			::close(fd);
			::sigaction(SIGIO, &was, nullptr);
			GTEST_SKIP() << "no write lease here: " << std::strerror(errno);
		}
		options o;
		o.one_cpu = true;
		child run_(dir.path(), c.args, o);
		// The program's open breaks the lease: the holder is told so.
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (::fcntl(fd, F_GETLEASE) == F_WRLCK &&
		    std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_NE(::fcntl(fd, F_GETLEASE), F_WRLCK);
		ASSERT_EQ(::ftruncate(fd, 0), 0);
		ASSERT_EQ(::pwrite(fd, last.data(), last.size(), 0),
		    static_cast<ssize_t>(last.size()));
		ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_UNLCK), 0);
		::close(fd);
		result r = run_.finish();
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		std::string out = crlf(c.out);
		if (c.leased == std::string("f"))
			out += warning_block("F", crc_hex("before"), crc_hex("after!"));
		else
			out += closing_lines("CRCS.DAT");
		EXPECT_EQ(r.out, out);
		if (c.leased != std::string("f")) {
			EXPECT_EQ(read_file(dir / "CRCS.DAT"),
			    crlf(c.leased == std::string("list") ?
			    "F " + crc_hex("before") + "\nG " + crc_hex("other") + "\n" :
			    "F " + crc_hex("before") + "\n"));
		}
	}
	::sigaction(SIGIO, &was, nullptr);
}

}
