// The compare pass: report lines, warning blocks, silence, odd records.
#include "run.h"
#include "texts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace e2e;

namespace {

// The argument is typed as crcs.dat, but the line shows it in capitals. crlf turns each \n into
// \r\n, so expected texts here can be written with plain line ends.
const std::string opening = crlf("Comparing crc's with the list in CRCS.DAT\n");
// Kept with a bare \n, since each use passes it through crlf together with the rest of the
// diagnostic.
const std::string no_file = ": No such file or directory\n";

TEST(ComparePass, UnchangedAlteredAndSilent)
{
	temp_dir dir;
	write_file(dir / "A.COM", "abc");
	write_file(dir / "B.EXE", "changed");
	write_file(dir / "CRCS.DAT", "A.COM 9738\r\nB.EXE 1a2b\r\n");
	const std::string b = crc_hex("changed");
	result r = run(dir.path(), {"-c", "crcs.dat"});
	// A mismatch leaves the status at 0, so the warning block and the report line are the only
	// signs of it.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, opening + crlf("A.COM: oldcrc = 9738, newcrc = 9738\n"
	    "B.EXE: oldcrc = 1a2b, newcrc = " + b + "\n") +
	    warning_block("B.EXE", "1a2b", b));

	// Silent checking shows the warnings and nothing else.
	r = run(dir.path(), {"-sc", "crcs.dat"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, warning_block("B.EXE", "1a2b", b));
}

TEST(ComparePass, ADeletedFileIsNamedInDisplayForm)
{
	temp_dir dir;
	// The first two records name one file in two spellings, and both must come out as
	// c:/util/gone.exe. Only the checksums differ: 1a2b against the 0000 of a missing file warns,
	// 0000 against 0000 does not.
	write_file(dir / "CRCS.DAT", "C:\\UTIL\\GONE.EXE 1a2b\r\nc:/util/gone.exe 0000\r\n"
	    "Sub\\Old.Com 0000\r\n");
	result r = run(dir.path(), {"-c", "crcs.dat"});
	EXPECT_EQ(r.status, 0);
	// A file that cannot be opened does not end the pass: each of the three records gets its own
	// diagnostic and then a report line with newcrc 0000.
	EXPECT_EQ(r.err, crlf("filvet: cannot open c:/util/gone.exe for read" + no_file +
	    "filvet: cannot open c:/util/gone.exe for read" + no_file +
	    "filvet: cannot open sub/old.com for read" + no_file));
	// With 0000 recorded, a missing file raises no warning.
	EXPECT_EQ(r.out, opening + crlf("c:/util/gone.exe: oldcrc = 1a2b, newcrc = 0000\n") +
	    warning_block("c:/util/gone.exe", "1a2b", "0000") +
	    crlf("c:/util/gone.exe: oldcrc = 0000, newcrc = 0000\n"
		"sub/old.com: oldcrc = 0000, newcrc = 0000\n"));
}

TEST(ComparePass, RecordsThatAreNotWellFormed)
{
	temp_dir dir;
	write_file(dir / "A.COM", "abc");
	write_file(dir / "N.COM", "123456789");
	// The out texts leave out warning blocks, which the loop adds. In the spellings case 1bb3d has
	// five digits and keeps only its low 16 bits, bb3d. In the last case the byte 1a ends the
	// input, so the record behind it is never reported; its literal is split because the A of
	// A.COM would otherwise be read as another hex digit of the escape.
	struct {
		std::string crcs, out;
	} cases[] = {
		// Two records on one line.
		{"A.COM 9738 N.COM bb3d", "A.COM: oldcrc = 9738, newcrc = 9738\n"
		    "N.COM: oldcrc = bb3d, newcrc = bb3d\n"},
		// Fields read the same in every spelling.
		{"N.COM +BB3D\nN.COM 0xbb3d\nN.COM 0XBB3D\nN.COM 1bb3d\n",
		    "N.COM: oldcrc = bb3d, newcrc = bb3d\n"
		    "N.COM: oldcrc = bb3d, newcrc = bb3d\n"
		    "N.COM: oldcrc = bb3d, newcrc = bb3d\n"
		    "N.COM: oldcrc = bb3d, newcrc = bb3d\n"},
		// No checksum at the end: compared against the one before it.
		{"A.COM 9738\r\nA.COM", "A.COM: oldcrc = 9738, newcrc = 9738\n"
		    "A.COM: oldcrc = 9738, newcrc = 9738\n"},
		// Nothing before the first record: compared against 0.
		{"A.COM", "A.COM: oldcrc = 0000, newcrc = 9738\n"},
		{"", ""},
		{"\r\n \t\x1a" "A.COM 1234\n", ""},
	};
	for (const auto &c : cases) {
		write_file(dir / "CRCS.DAT", c.crcs);
		result r = run(dir.path(), {"-c", "crcs.dat"});
		EXPECT_EQ(r.status, 0) << c.crcs;
		EXPECT_EQ(r.err, "") << c.crcs;
		std::string out = opening + crlf(c.out);
		// The one case whose checksums differ: 0000 stands in for the missing field, while A.COM
		// gives 9738.
		if (c.crcs == "A.COM")
			out += warning_block("A.COM", "0000", "9738");
		EXPECT_EQ(r.out, out) << c.crcs;
	}
}

TEST(ComparePass, AFieldThatIsNoNumberStartsTheNextRecord)
{
	temp_dir dir;
	write_file(dir / "A.COM", "abc");
	// zz cannot be a checksum, so a.exe is compared against the 9738 left from A.COM. Then zz is
	// taken as a name, meets the end of the file, and is compared against 9738 too.
	write_file(dir / "CRCS.DAT", "A.COM 9738\r\nA.EXE zz\r\n");
	result r = run(dir.path(), {"-c", "crcs.dat"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, crlf("filvet: cannot open a.exe for read" + no_file +
	    "filvet: cannot open zz for read" + no_file));
	EXPECT_EQ(r.out, opening + crlf("A.COM: oldcrc = 9738, newcrc = 9738\n"
	    "a.exe: oldcrc = 9738, newcrc = 0000\n") +
	    warning_block("a.exe", "9738", "0000") +
	    crlf("zz: oldcrc = 9738, newcrc = 0000\n") +
	    warning_block("zz", "9738", "0000"));
}

TEST(ComparePass, TheRecordOfABlankListLineShiftsThePairs)
{
	temp_dir dir;
	write_file(dir / "A.COM", "abc");
	write_file(dir / "list", "\npq.com\n");
	result b = run(dir.path(), {"-b", "crcs.dat", "list"});
	ASSERT_EQ(b.status, 0);
	// The rest depends on these exact bytes: the first record has an empty name, so reading by
	// fields starts at 0000 and every pair is off by one.
	ASSERT_EQ(read_file(dir / "CRCS.DAT"), " 0000\r\npq.com 0000\r\n");
	// 0000 is read as a name, and pq.com as no number at all.
	result r = run(dir.path(), {"-c", "crcs.dat"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, crlf("filvet: cannot open 0000 for read" + no_file +
	    "filvet: cannot open pq.com for read" + no_file));
	// No warnings: no number was ever read, so the old value is still 0, which equals the 0000 of
	// a file that is not there.
	EXPECT_EQ(r.out, opening + crlf("0000: oldcrc = 0000, newcrc = 0000\n"
	    "pq.com: oldcrc = 0000, newcrc = 0000\n"));
}

TEST(ComparePass, ACrcFileThatCannotBeOpened)
{
	temp_dir dir;
	result r = run(dir.path(), {"-c", "crcs.dat"});
	// Unlike a missing file named in a record, a missing CRC file fails the run. The opening line
	// is still printed, except under -s.
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, opening);
	EXPECT_EQ(r.err, crlf("filvet: cannot open crcs.dat for read" + no_file));
	r = run(dir.path(), {"-sc", "crcs.dat"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
}

TEST(ComparePass, BuildThenCompareOfTheBundledExample)
{
	temp_dir dir;
	// The trailing /. copies the contents of the example directory, not the directory itself, so
	// the names in files.lst resolve from the test's directory.
	ASSERT_EQ(::system(("cp -R " FILVET_SOURCE_DIR "/example/. " + dir.path()).c_str()), 0);
	result b = run(dir.path(), {"-b", "crcs.dat", "files.lst"});
	ASSERT_EQ(b.status, 0);
	EXPECT_EQ(b.err, "");
	result c = run(dir.path(), {"-c", "crcs.dat"});
	EXPECT_EQ(c.status, 0);
	EXPECT_EQ(c.err, "");
	// Most checksums are computed from the copied files, so their text may change freely;
	// check.dat must keep the contents that give bb3d. LONGFILE.TXT is longfilename.txt with its
	// base name cut to eight characters.
	EXPECT_EQ(c.out, opening + crlf(
	    "BIN\\HELLO.SH: oldcrc = " + crc_hex(read_file(dir / "bin/hello.sh")) +
	    ", newcrc = " + crc_hex(read_file(dir / "bin/hello.sh")) + "\n"
	    "DOC\\README.TXT: oldcrc = " + crc_hex(read_file(dir / "doc/readme.txt")) +
	    ", newcrc = " + crc_hex(read_file(dir / "doc/readme.txt")) + "\n"
	    "CHECK.DAT: oldcrc = bb3d, newcrc = bb3d\n"
	    "LONGFILE.TXT: oldcrc = " + crc_hex(read_file(dir / "longfilename.txt")) +
	    ", newcrc = " + crc_hex(read_file(dir / "longfilename.txt")) + "\n"));
	// Only the last digit differs from 123456789, whose checksum is bb3d. The other three files
	// still match and must stay silent.
	write_file(dir / "check.dat", "123456780");
	c = run(dir.path(), {"-sc", "crcs.dat"});
	EXPECT_EQ(c.out, warning_block("CHECK.DAT", "bb3d", crc_hex("123456780")));
}


// A file planted beside a watched one under the record's own spelling
// never stands in for it: with bin/ls changed and its old bytes put in
// bin/LS, the record BIN\LS is ambiguous, and the compare warns for it,
// with helpers and on one CPU alike.
TEST(ComparePass, ACaseTwinNeverStandsInForTheWatchedFile)
{
	for (bool one_cpu : {false, true}) {
		SCOPED_TRACE(one_cpu ? "one CPU" : "all CPUs");
		temp_dir dir;
		ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
		write_file(dir / "bin/ls", "the real ls");
		write_file(dir / "bin/cat", "cat");
		write_file(dir / "list", "bin/ls\nbin/cat\n");
		options o;
		o.one_cpu = one_cpu;
		ASSERT_EQ(run(dir.path(), {"-b", "crcs.dat", "list"}, o).status, 0);
		const std::string was = crc_hex("the real ls");
		write_file(dir / "bin/ls", "a changed ls");
		// This needs a file system that tells case apart; elsewhere the write would restore the
		// old bytes of bin/ls and no warning would be due.
		write_file(dir / "bin/LS", "the real ls");
		result r = run(dir.path(), {"-sc", "crcs.dat"}, o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, crlf("filvet: cannot open bin/ls for read: "
		    "Ambiguous file name\n"));
		// An ambiguous name counts as a file that cannot be opened, hence 0000. The unchanged
		// bin/cat adds nothing.
		EXPECT_EQ(r.out, warning_block("bin/ls", was, "0000"));
	}
}

}
