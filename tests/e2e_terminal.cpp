// Names on a terminal: a control byte of a name is shown as '?', so that a
// planted name cannot move the cursor or erase a warning.  Files and pipes
// get every byte of it.
#include "run.h"
#include "texts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string comparing = "Comparing crc's with the list in ";

const char *const kinds[] = {"file", "pipe", "terminal"};

TEST(Terminal, ANameCannotEraseTheWarningBlock)
{
	// ESC [9A ESC [J: nine lines up, and erase to the end of the screen,
	// which took the warning block about A.COM with it.
	temp_dir dir;
	const std::string evil = "evil\x1b[9A\x1b[J";
	write_file(dir / "A.COM", "abc");
	ASSERT_EQ(::mkdir((dir / evil).c_str(), 0755), 0);
	write_file(dir / evil + "/x", "x");
	const std::string crc = crc_hex("x");
	write_file(dir / "CRCS.DAT", "A.COM 0000\r\nEVIL\x1b[9A\x1b[J\\X " + crc + "\r\n");
	struct {
		out_to out;
		std::string name;
	} cases[] = {
		{out_to::file, "EVIL\x1b[9A\x1b[J\\X"},
		{out_to::pipe, "EVIL\x1b[9A\x1b[J\\X"},
		{out_to::pty, "EVIL?[9A?[J\\X"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(kinds[static_cast<int>(c.out)]);
		options o;
		o.out = c.out;
		result r = run(dir.path(), {"-c", "crcs.dat"}, o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, crlf(comparing + "CRCS.DAT\n"
		    "A.COM: oldcrc = 0000, newcrc = 9738\n") +
		    warning_block("A.COM", "0000", "9738") +
		    crlf(c.name + ": oldcrc = " + crc + ", newcrc = " + crc + "\n"));
	}
}

TEST(Terminal, DiagnosticsOnATerminalReportLinesInAFile)
{
	// One run: the error stream on the terminal, standard output in a
	// file.  The control bytes are C0, DEL and C1; 0xA0 and '~' are not
	// controls.
	temp_dir dir;
	write_file(dir / "CRCS.DAT", "G\x1f\x7f\x80\x9f\xa0~Z 1234\r\n");
	const std::string name = "g\x1f\x7f\x80\x9f\xa0~z";
	options o;
	o.out = out_to::pty;
	o.bin = "/bin/sh";
	result r = run(dir.path(), {"-c",
	    "exec '" FILVET_BIN "' -c crcs.dat 2>&1 >report"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, crlf("filvet: cannot open g????\xa0~z for read: "
	    "No such file or directory\n"));
	EXPECT_EQ(read_file(dir / "report"), crlf(comparing + "CRCS.DAT\n" +
	    name + ": oldcrc = 1234, newcrc = 0000\n") +
	    warning_block(name, "1234", "0000"));
}

TEST(Terminal, TheDeviceNameOfTheCriticalErrorLine)
{
	// A read error on a character device opened through a link whose
	// name holds ESC [2J, which clears the screen.  The line goes
	// straight to descriptor 1, past the stream.
	temp_dir dir;
	ASSERT_EQ(::symlink("/dev/null", (dir / "c\x1b[2J").c_str()), 0);
	struct {
		out_to out;
		std::string out_text;
	} cases[] = {
		{out_to::file, "Critical Error: general read fault occurred "
		    "(device C\x1b[2J   )\n\r" + crlf(comparing + "C\x1b[2J\n")},
		{out_to::pty, crlf(comparing + "C?[2J\n") +
		    "Critical Error: general read fault occurred (device C?[2J   )\n\r"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(kinds[static_cast<int>(c.out)]);
		options o = with_fault("EIO", "read", "null");
		o.out = c.out;
		result r = run(dir.path(), {"-c", "c\x1b[2J"}, o);
		// What the pass does after the failed read is not at issue
		// here.
		EXPECT_EQ(r.out, c.out_text);
	}
}

}
