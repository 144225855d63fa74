// Standard output that loses data, and standard descriptors that the
// parent left closed: real faults (a full device, a closed descriptor, a
// file-size limit, a reader that went away), set up by the shell that runs
// the program or by the test before it starts the program.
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
    const std::string &args, const std::string &after, options o = {})
{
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
	// program is still writing, in the middle of the list, when head
	// has gone.
	const int n = 10000;
	fixture f(n);
	const std::string old = "A.COM 0000\r\n";
	struct {
		const char *what;
		bool ignored;
		std::string err, crcs;
	} cases[] = {
		// Ended as every command of a pipeline ends: the build did
		// not complete, and the old CRC file stays.
		{"SIGPIPE as it comes", false, "status 141\n", old},
		// Every later write fails; the build completes.
		{"SIGPIPE ignored", true, lost + "Broken pipe\r\nstatus 1\n",
		    times(n, f.record)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(f.dir / "CRCS.DAT", old);
		options o;
		o.sigpipe_ignored = c.ignored;
		result r = run_sh(f.dir, "{", "-b crcs.dat list",
		    "; echo \"status $?\" >&2; } | head -1", o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, crlf(building));
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), c.crcs);
		EXPECT_EQ(dir_entries(f.dir.path()),
		    (std::vector<std::string>{"A.COM", "CRCS.DAT", "list"}));
	}
}

TEST(LostOutput, AReaderThatHasGoneBeforeTheStart)
{
	// The report lines of a build (624 bytes) or of a compare (1,153)
	// fill a 512-byte block in the middle of the pass.
	const int n = 30;
	fixture f(n);
	const std::string records = times(n, f.record), old = "A.COM 0000\r\n";
	struct {
		const char *what;
		std::vector<std::string> args;
		bool ignored;
		std::string crcs_before, crcs_after;
	} cases[] = {
		{"compare", {"-c", "crcs.dat"}, false, records, records},
		{"build", {"-b", "crcs.dat", "list"}, false, old, old},
		{"compare, SIGPIPE ignored", {"-c", "crcs.dat"}, true, records, records},
		{"build, SIGPIPE ignored", {"-b", "crcs.dat", "list"}, true, old, records},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(f.dir / "CRCS.DAT", c.crcs_before);
		options o;
		o.out = out_to::gone_pipe;
		o.sigpipe_ignored = c.ignored;
		result r = run(f.dir.path(), c.args, o);
		if (c.ignored) {
			EXPECT_EQ(r.signal, 0);
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, lost + "Broken pipe\r\n");
		} else {
			EXPECT_EQ(r.signal, SIGPIPE);
			EXPECT_EQ(r.err, "");
		}
		EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), c.crcs_after);
		EXPECT_EQ(dir_entries(f.dir.path()),
		    (std::vector<std::string>{"A.COM", "CRCS.DAT", "list"}));
	}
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
		// The report lines are lost, the CRC file is whole.
		{">&-", 1, "", diag + lost + "Bad file descriptor\r\n"},
		// The diagnostic is lost, the status is as ever.
		{"2>&-", 0, out, ""},
		{"<&- >&-", 1, "", diag + lost + "Bad file descriptor\r\n"},
		{"<&- 2>&-", 0, out, ""},
		// Nothing to say it on, but the status says it.
		{">&- 2>&-", 1, "", ""},
		{"<&- >&- 2>&-", 1, "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.closed);
		write_file(f.dir / "CRCS.DAT", "");
		result r = run_sh(f.dir, "exec", "-b crcs.dat list", c.closed);
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), crcs);
		EXPECT_EQ(dir_entries(f.dir.path()),
		    (std::vector<std::string>{"A.COM", "CRCS.DAT", "list"}));
	}
}


// A name that reaches a closed standard descriptor, which the program
// holds on /dev/null, is no file: its open fails as the closed descriptor
// would, so that a list named /dev/stdin with standard input closed is a
// list that cannot be opened, and the old CRC file stays.  /dev/null by
// its own name is still the empty file it is.
TEST(ClosedDescriptors, ANameThatReachesOneIsNoFile)
{
	fixture f(1);
	const std::string bad = "Bad file descriptor\n";
	struct {
		const char *args, *closed;
		int status;
		std::string out, err;
	} cases[] = {
		{"-b crcs.dat /dev/stdin", "<&-", 1,
		    "Building a list of valid crc's from the list in \\DEV\\STDIN\n",
		    "filvet: cannot open /dev/stdin for read: " + bad},
		{"-b crcs.dat /proc/self/fd/0", "<&-", 1,
		    "Building a list of valid crc's from the list in \\PROC\\SELF\\FD\\0\n",
		    "filvet: cannot open /proc/self/fd/0 for read: " + bad},
		{"-b crcs.dat /dev/fd/0", "<&-", 1,
		    "Building a list of valid crc's from the list in \\DEV\\FD\\0\n",
		    "filvet: cannot open /dev/fd/0 for read: " + bad},
		{"-sc /dev/stdin", "<&-", 1, "",
		    "filvet: cannot open /dev/stdin for read: " + bad},
		// A listed name: checksum 0000, as for any file that does not open.
		{"-b crcs.dat list2", "2>&1 >&- | cat", 0, "",
		    "filvet: cannot open /dev/stdout for read: " + bad},
	};
	write_file(f.dir / "list2", "/dev/stdout\n");
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.args) + " " + c.closed);
		result r = run_sh(f.dir, "exec", c.args, c.closed);
		EXPECT_EQ(r.signal, 0);
		if (c.status == 0) {
			// The report lines went nowhere; the diagnostic and the
			// record of 0000 are what is left.
			EXPECT_EQ(r.out, crlf(c.err) + lost + "Bad file descriptor\r\n");
			EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), "/dev/stdout 0000\r\n");
			write_file(f.dir / "CRCS.DAT", f.record);
			continue;
		}
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, crlf(c.out));
		EXPECT_EQ(r.err, crlf(c.err));
		EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), f.record);
		EXPECT_EQ(dir_entries(f.dir.path()),
		    (std::vector<std::string>{"A.COM", "CRCS.DAT", "list", "list2"}));
	}
	result r = run_sh(f.dir, "exec", "-b crcs.dat /dev/null", "<&-");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(f.dir / "CRCS.DAT"), "");
}

}
