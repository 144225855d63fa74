// The build pass: list files, CRC files, report lines, diagnostics.
#include "run.h"
#include "texts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace e2e;

namespace {

// Runs the program with -b on small lists in a fresh temp_dir and compares exit status, output
// streams and the CRC file byte for byte. Expected text is composed with bare line feeds and
// passed through crlf(), while closing_lines() is appended outside that call. The tests separate
// two kinds of failure: a listed file that cannot be opened gets 0000 and the pass goes on to
// status 0, whereas trouble with the list or the CRC file ends in status 1 without the closing
// lines.
const std::string building = "Building a list of valid crc's from the list in LIST\n";
const std::string no_file = ": No such file or directory\n";

TEST(BuildPass, LineEndsCtrlZAndALastLineWithoutLineFeed)
{
	temp_dir dir;
	write_file(dir / "A.COM", "abc");
	write_file(dir / "nine", "123456789");
	// bb3d is the published check value of CRC-16/ARC for the digits 1 to 9, so this expectation
	// does not depend on crc_hex().
	const std::string out = crlf(building + "A.COM: crc = 9738\nNINE: crc = bb3d\n") +
	    closing_lines("CRCS.DAT");
	const std::string crcs = "A.COM 9738\r\nNINE bb3d\r\n";
	// Five spellings of the same two names. Ctrl-Z ends the list, so b.com after it must leave no
	// trace, and carriage returns are dropped even inside a name. The literal is split after \x1a
	// because the b of b.com would otherwise be read as a further hex digit.
	for (const std::string list : {"a.com\nnine\n", "a.com\r\nnine\r\n",
		 "a.com\r\nnine", "a.com\nnine\n\x1a" "b.com\n", "A.COM\r\r\nni\rne\x1a"}) {
		write_file(dir / "list", list);
		result r = run(dir.path(), {"-b", "crcs.dat", "list"});
		EXPECT_EQ(r.status, 0) << list;
		EXPECT_EQ(r.err, "") << list;
		EXPECT_EQ(r.out, out) << list;
		EXPECT_EQ(read_file(dir / "CRCS.DAT"), crcs) << list;
	}
}

TEST(BuildPass, BlankLinesAndLongLines)
{
	temp_dir dir;
	for (const char *f : {"AAAAAAAA", "BBBBBBBB", "CCCCCCCC"})
		write_file(dir / f, f);
	// 78 characters are one name; 79 are a name and then the empty name of
	// their line feed; 100 are a name of 79 and one of 21.
	write_file(dir / "list", std::string(78, 'a') + "\n" + std::string(79, 'b') + "\n" +
	    "\n" + std::string(100, 'c') + "\n");
	result r = run(dir.path(), {"-b", "crcs.dat", "list"});
	EXPECT_EQ(r.status, 0);
	const std::string a = crc_hex("AAAAAAAA"), b = crc_hex("BBBBBBBB"),
	    c = crc_hex("CCCCCCCC");
	// The two empty names come from the line feed left over after the 79 b's and from the blank
	// line. Both pieces of the c line shorten to the same eight characters, so CCCCCCCC is read
	// twice.
	EXPECT_EQ(r.out, crlf(building +
	    "AAAAAAAA: crc = " + a + "\n"
	    "BBBBBBBB: crc = " + b + "\n"
	    ": crc = 0000\n"
	    ": crc = 0000\n"
	    "CCCCCCCC: crc = " + c + "\n"
	    "CCCCCCCC: crc = " + c + "\n") + closing_lines("CRCS.DAT"));
	// The empty name leaves two blanks where a name would stand.
	EXPECT_EQ(r.err, crlf("filvet: cannot open  for read" + no_file +
	    "filvet: cannot open  for read" + no_file));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"),
	    "AAAAAAAA " + a + "\r\nBBBBBBBB " + b + "\r\n 0000\r\n 0000\r\n"
	    "CCCCCCCC " + c + "\r\nCCCCCCCC " + c + "\r\n");
}

TEST(BuildPass, AFileThatCannotBeOpenedIsNamedInDisplayForm)
{
	temp_dir dir;
	write_file(dir / "longfilename.txt", "abc");
	write_file(dir / "list", "C:\\UTIL\\GONE.EXE\nlongfilename.txt\nsub/Missing.Text\n");
	result r = run(dir.path(), {"-b", "crcs.dat", "list"});
	EXPECT_EQ(r.status, 0);
	// Names that fail to open appear in lower case with forward slashes, an opened one in upper
	// case; both are cut to eight and three characters.
	EXPECT_EQ(r.err, crlf("filvet: cannot open c:/util/gone.exe for read" + no_file +
	    "filvet: cannot open sub/missing.tex for read" + no_file));
	EXPECT_EQ(r.out, crlf(building +
	    "c:/util/gone.exe: crc = 0000\n"
	    "LONGFILE.TXT: crc = 9738\n"
	    "sub/missing.tex: crc = 0000\n") + closing_lines("CRCS.DAT"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"),
	    "c:/util/gone.exe 0000\r\nLONGFILE.TXT 9738\r\nsub/missing.tex 0000\r\n");
}

TEST(BuildPass, AListThatCannotBeOpenedLeavesTheCrcFileAlone)
{
	temp_dir dir;
	write_file(dir / "CRCS.DAT", "A.COM 9738\r\n");
	result r = run(dir.path(), {"-b", "crcs.dat", "Sub\\NoList"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, crlf("Building a list of valid crc's from the list in SUB\\NOLIST\n"));
	EXPECT_EQ(r.err, crlf("filvet: cannot open sub/nolist for read" + no_file));
	// Holds only if the list is opened before the CRC file is touched.
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "A.COM 9738\r\n");
}

TEST(BuildPass, AReadOnlyCrcFileIsRefusedEvenToTheSuperuser)
{
	temp_dir dir;
	write_file(dir / "list", "list\n");
	write_file(dir / "CRCS.DAT", "A.COM 9738\r\n");
	::chmod((dir / "CRCS.DAT").c_str(), 0444);
	// The superuser passes the mode check of an ordinary open, so when run as root this needs the
	// program itself to heed the missing write permission.
	result r = run(dir.path(), {"-b", "crcs.dat", "list"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, crlf(building));
	EXPECT_EQ(r.err, crlf("filvet: cannot open crcs.dat for write: Permission denied\n"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "A.COM 9738\r\n");
}

TEST(BuildPass, ACrcFileThatCannotBeWrittenWholeIsAFailure)
{
	temp_dir dir;
	std::string list, out, crcs;
	write_file(dir / "A.COM", "abc");
	for (int i = 0; i < 60; i++) {
		list += "a.com\n";
		out += "A.COM: crc = 9738\n";
		crcs += "A.COM 9738\r\n";
	}
	write_file(dir / "list", list);
	write_file(dir / "CRCS.DAT", "OLD.COM 1234\r\n");
	options o;
	// 60 records of 12 bytes make 720, past the limit of 512. The report lines alone are 60 * 19 =
	// 1140 bytes and would hit it too if they went to a file. The start-up ignores SIGXFSZ, so the
	// write fails with an error instead of killing the program.
	o.fsize_limit = 512;
	o.out = out_to::pipe;	// the limit is for the CRC file alone
	result r = run(dir.path(), {"-b", "crcs.dat", "list"}, o);
	EXPECT_EQ(r.status, 1);
	// The report lines stay; the closing lines do not come; the old CRC
	// file is kept, and the cut new one is not left beside it.
	EXPECT_EQ(r.out, crlf(building + out));
	EXPECT_EQ(r.err, crlf("filvet: cannot write crcs.dat: File too large\n"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "OLD.COM 1234\r\n");
	EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"A.COM",
	    "CRCS.DAT", "list"}));
}

TEST(BuildPass, RunningOutOfDescriptors)
{
	temp_dir dir;
	write_file(dir / "A.COM", "abc");
	write_file(dir / "list", "a.com\na.com\n");
	options o;
	o.nofile_limit = 5;	// the list and the CRC file take the last two
	result r = run(dir.path(), {"-b", "crcs.dat", "list"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, crlf("filvet: cannot open a.com for read: Too many open files\n"
	    "filvet: cannot open a.com for read: Too many open files\n"));
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "a.com 0000\r\na.com 0000\r\n");

	// Descriptors 0 to 3 remain: the list takes 3 and the CRC file gets none, which is fatal,
	// unlike the listed files above.
	o.nofile_limit = 4;
	r = run(dir.path(), {"-b", "crcs.dat", "list"}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, crlf("filvet: cannot open crcs.dat for write: Too many open files\n"));
}

TEST(BuildPass, TenThousandAndOneBytesAreOneSweep)
{
	temp_dir dir;
	std::string data;
	// 10241 is 10 KiB plus one byte. The step of 31 is odd, so the pattern runs through all 256
	// byte values before repeating; a lost last byte or a checksum restarted at 10240 would show
	// against crc_hex() of the whole.
	for (int i = 0; i < 10241; i++)
		data += static_cast<char>((i * 31 + 7) & 0xff);
	write_file(dir / "BIG", data);
	write_file(dir / "list", "big\n");
	result r = run(dir.path(), {"-b", "crcs.dat", "list"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir / "CRCS.DAT"), "BIG " + crc_hex(data) + "\r\n");
}

}
