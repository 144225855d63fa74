// Standard output that loses data, and standard descriptors that the
// parent left closed: real faults (a full device, a closed descriptor, a
// file-size limit, a reader that went away), set up by the shell that runs
// the program.
#include "run.h"
#include "texts.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace e2e;

namespace {

const std::string building = "Building a list of valid crc's from the list in LIST\n";
const std::string comparing = "Comparing crc's with the list in CRCS.DAT\n";
const std::string lost = "filvet: cannot write standard output: ";

std::string times(int n, const std::string &s)
{
	std::string r;
	for (int i = 0; i < n; i++)
		r += s;
	return r;
}

// The program as `sh -c` runs it: before, the program and its arguments,
// then after (redirections, a pipeline).  The shell's standard output and
// error stream are the ones the test collects.
result run_sh(const temp_dir &dir, const std::string &before,
    const std::string &args, const std::string &after)
{
	options o;
	o.bin = "/bin/sh";
	return run(dir.path(), {"-c", before + " '" FILVET_BIN "' " + args + " " + after}, o);
}

struct fixture {
	fixture(int n)
	{
		write_file(dir / "A.COM", "abc");
		write_file(dir / "list", times(n, "a.com\n"));
		write_file(dir / "CRCS.DAT", times(n, record));
	}
	temp_dir dir;
	const std::string record = "A.COM 9738\r\n";
	const std::string report = "A.COM: crc = 9738\n";
	const std::string compared = "A.COM: oldcrc = 9738, newcrc = 9738\n";
};

TEST(LostOutput, IsReportedAndEndsWithStatusOne)
{
	// 30 records (360 bytes) stay under a limit of one 512-byte block;
	// their report (626 bytes, 806 with the closing lines) does not.
	const int n = 30;
	fixture f(n);
	const std::string full_build = crlf(building + times(n, f.report)) +
	    closing_lines("CRCS.DAT");
	const std::string full_compare = crlf(comparing + times(n, f.compared));
	struct {
		const char *what;
		std::string before, args, after;
		std::string out, err;
	} cases[] = {
		// A full device fails every write; the critical-error line
		// about it goes to the same device.
		{"compare to /dev/full", "exec", "-c crcs.dat", ">/dev/full",
		    "", lost + "Invalid function number\r\n"},
		{"completed build to /dev/full", "exec", "-b crcs.dat list", ">/dev/full",
		    "", lost + "Invalid function number\r\n"},
		{"compare, standard output closed", "exec", "-c crcs.dat", ">&-",
		    "", lost + "Bad file descriptor\r\n"},
		{"build, standard output closed", "exec", "-b crcs.dat list", ">&-",
		    "", lost + "Bad file descriptor\r\n"},
		// SIGXFSZ no longer ends the run: the write fails, the rest
		// of the pass goes on.
		{"compare past ulimit -f 1", "ulimit -f 1; exec", "-c crcs.dat", "",
		    full_compare.substr(0, 512), lost + "File too large\r\n"},
		{"build past ulimit -f 1", "ulimit -f 1; exec", "-b crcs.dat list", "",
		    full_build.substr(0, 512), lost + "File too large\r\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(f.dir / "CRCS.DAT", times(n, f.record));
		result r = run_sh(f.dir, c.before, c.args, c.after);
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), times(n, f.record))
		    << "the CRC file is whole whatever became of the report";
	}
}

TEST(LostOutput, AReaderThatStopsEarlyDoesNotCutTheCrcFile)
{
	// 190,000 bytes of report: far more than the pipe holds, so the
	// program is still writing when head has gone.
	const int n = 10000;
	fixture f(n);
	result r = run_sh(f.dir, "{", "-b crcs.dat list",
	    "; echo \"status $?\" >&2; } | head -1");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, crlf(building));
	EXPECT_EQ(r.err, lost + "Broken pipe\r\nstatus 1\n")
	    << "not ended by SIGPIPE (status 141)";
	EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), times(n, f.record));
}

TEST(ClosedDescriptors, NoFileTakesTheirPlace)
{
	// Without the hold, the list would take the first closed
	// descriptor and the CRC file the next: report lines or diagnostics
	// would be written into the CRC file.
	fixture f(0);
	write_file(f.dir / "list", "a.com\ngone.exe\n");
	const std::string crcs = "A.COM 9738\r\ngone.exe 0000\r\n";
	const std::string out = crlf(building + f.report + "gone.exe: crc = 0000\n") +
	    closing_lines("CRCS.DAT");
	const std::string diag = crlf("filvet: cannot open gone.exe for read: "
	    "No such file or directory\n");
	struct {
		const char *closed;
		int status;
		std::string out, err;
	} cases[] = {
		{"<&-", 0, out, diag},
		{"2>&-", 0, out, ""},
		{"<&- >&-", 1, "", diag + lost + "Bad file descriptor\r\n"},
		// Nothing to say it on, but the status says it.
		{">&- 2>&-", 1, "", ""},
		{"<&- >&- 2>&-", 1, "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.closed);
		result r = run_sh(f.dir, "exec", "-b crcs.dat list", c.closed);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), crcs);
	}
}

}
