// The CRC file is replaced, never destroyed; a pass that did not read its
// input to the end, or could not record a name, is not a success; the list
// is never its own CRC file.  Each run starts from a good old CRC file and
// checks that whatever stops the build leaves it byte for byte, with
// nothing beside it.
#include "fifo_test.h"
#include "run.h"
#include "texts.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string old_crcs = "OLD.COM 1234\r\n";
const std::string crit = "Critical Error: ";
const std::string building = "Building a list of valid crc's from the list in LIST\r\n";

std::string times(int n, const std::string &s)
{
	std::string r;
	for (int i = 0; i < n; i++)
		r += s;
	return r;
}

class Replace : public fifo_test {
protected:
	void SetUp() override
	{
		write_file(dir_ / "A.COM", "abc");
		write_file(dir_ / "CRCS.DAT", old_crcs);
	}
	std::vector<std::string> entries() const { return dir_entries(dir_.path()); }
};

// Signals in the middle of a build, after more than a block of records
// went out: the old file stays, the new one leaves no trace.
TEST_F(Replace, ASignalInTheMiddleOfABuildKeepsTheOldFile)
{
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(strsignal(sig));
		make_fifo("list");
		child c(dir_.path(), {"-b", "crcs.dat", "list"});
		send(times(200, "a.com\n"));
		c.wait_blocked_in_read(fifo_);
		c.signal(sig);
		result r = c.finish();
		// A break too ends the process by its signal.
		EXPECT_EQ(r.signal, sig);
		EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), old_crcs);
		EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT",
		    "list"}));
		::close(fifo_);
		fifo_ = -1;
		::unlink((dir_ / "list").c_str());
	}
}

// Every signal whose default action ends the process leaves the old file
// and nothing beside it, also where the new file has a temporary name
// while it is written (a file system without unnamed files).
TEST_F(Replace, EverySignalThatEndsTheRunLeavesNoTemporary)
{
	const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
	    SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPWR,
	    SIGRTMIN, SIGRTMAX};
	for (bool named : {false, true}) {
		options o = named ? with_faults({"FILVET_NO_TMPFILE=1"}) : options{};
		for (int sig : signals) {
			SCOPED_TRACE(std::string(named ? "named, " : "unnamed, ") +
			    strsignal(sig));
			make_fifo("list");
			child c(dir_.path(), {"-b", "crcs.dat", "list"}, o);
			send(times(200, "a.com\n"));
			c.wait_blocked_in_read(fifo_);
			// The temporary name shows while the build goes on.
			EXPECT_EQ(entries().size(), named ? 4u : 3u);
			c.signal(sig);
			result r = c.finish();
			EXPECT_EQ(r.signal, sig);
			EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), old_crcs);
			EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM",
			    "CRCS.DAT", "list"}));
			::close(fifo_);
			fifo_ = -1;
			::unlink((dir_ / "list").c_str());
		}
	}
}

// The two calls that put the new file in place run with signals held: a
// signal that comes between them ends the run only after the rename, and
// leaves the new file whole under its name and no temporary.
TEST_F(Replace, ASignalBetweenTheLinkAndTheRenameWaitsForTheRename)
{
	write_file(dir_ / "list", times(100, "a.com\n"));
	for (int sig : {SIGTERM, SIGHUP, SIGUSR1}) {
		SCOPED_TRACE(strsignal(sig));
		write_file(dir_ / "CRCS.DAT", old_crcs);
		result r = run(dir_.path(), {"-b", "crcs.dat", "list"},
		    with_faults({"FILVET_SIGNAL_AFTER=linkat",
		    "FILVET_SIGNAL=" + std::to_string(sig)}));
		EXPECT_EQ(r.signal, sig);
		EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), times(100, "A.COM 9738\r\n"));
		EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT",
		    "list"}));
	}
}

// The new file is flushed to the device before it takes the name: a flush
// that fails is a CRC file that could not be written, and the old one
// stays.
TEST_F(Replace, AFailedFlushKeepsTheOldFile)
{
	write_file(dir_ / "list", "a.com\n");
	result r = run(dir_.path(), {"-b", "crcs.dat", "list"},
	    with_faults({"FILVET_FAULT=EIO", "FILVET_FAULT_CALL=fsync",
	    "FILVET_FAULT_FILE=(new)"}));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, building + "A.COM: crc = 9738\r\n");
	EXPECT_EQ(r.err, "filvet: cannot write crcs.dat: Input/output error\r\n");
	EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), old_crcs);
	EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT",
	    "list"}));
}

// Killed at any moment, a build leaves the old file or the complete new
// one, never a cut one.
TEST_F(Replace, KilledAtRandomTheOldFileIsIntact)
{
	std::string list, crcs;
	for (int i = 0; i < 3000; i++) {
		list += "a.com\n";
		crcs += "A.COM 9738\r\n";
	}
	write_file(dir_ / "list", list);
	// Kills spread over the time a whole build takes here.
	auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(run(dir_.path(), {"-b", "crcs.dat", "list"}).status, 0);
	auto took = std::chrono::duration_cast<std::chrono::microseconds>(
	    std::chrono::steady_clock::now() - start).count();
	write_file(dir_ / "CRCS.DAT", old_crcs);
	std::mt19937 rng(20261220);
	std::uniform_int_distribution<long> delay(0, took);
	int kept_old = 0;
	for (int i = 0; i < 20; i++) {
		child c(dir_.path(), {"-b", "crcs.dat", "list"});
		::usleep(delay(rng));
		c.signal(SIGKILL);
		result r = c.finish();
		std::string now = read_file(dir_ / "CRCS.DAT");
		if (r.status == 0)
			EXPECT_EQ(now, crcs);
		else
			EXPECT_TRUE(now == old_crcs || now == crcs) << i << ": "
			    << now.size() << " bytes";
		kept_old += now == old_crcs;
		write_file(dir_ / "CRCS.DAT", old_crcs);
		// Only a kill between the two calls that put the new file in
		// place can leave its temporary name.
		for (const std::string &n : entries())
			if (n.rfind(".filvet-", 0) == 0) {
				std::printf("kill %d left %s\n", i, n.c_str());
				::unlink((dir_ / n).c_str());
			}
	}
	std::printf("%d of 20 kills kept the old file\n", kept_old);
	EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT",
	    "list"}));
}

// A device error while the list or the CRC file is read ends the pass as
// a failure: the critical-error line where the read met it, then the
// diagnostic, status 1, no closing lines, and the old CRC file kept.
TEST_F(Replace, AnInputThatCannotBeReadToItsEndIsAFailure)
{
	write_file(dir_ / "list", "a.com\n");
	const std::string crit_line = crit +
	    "general read fault occurred (drive C)\n\r";
	result r = run(dir_.path(), {"-b", "crcs.dat", "list"},
	    with_fault("EIO", "read", "list"));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, crit_line + building);
	EXPECT_EQ(r.err, crlf("filvet: cannot read list: Invalid function number\n"));
	EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), old_crcs);
	EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT",
	    "list"}));

	r = run(dir_.path(), {"-c", "crcs.dat"},
	    with_fault("EIO", "read", "CRCS.DAT"));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, crit_line + crlf("Comparing crc's with the list in CRCS.DAT\n"));
	EXPECT_EQ(r.err, crlf("filvet: cannot read crcs.dat: Invalid function number\n"));
}

// The later of two builds of one CRC file at once is the one that stays,
// whole.
TEST_F(Replace, TwoBuildsAtOnceLeaveTheLaterOneWhole)
{
	write_file(dir_ / "B.COM", "123456789");
	make_fifo("list");
	write_file(dir_ / "other", times(100, "b.com\n"));
	child first(dir_.path(), {"-b", "crcs.dat", "list"});
	send(times(100, "a.com\n"));
	first.wait_blocked_in_read(fifo_);
	result second = run(dir_.path(), {"-b", "crcs.dat", "other"});
	EXPECT_EQ(second.status, 0);
	EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), times(100, "B.COM bb3d\r\n"));
	::close(fifo_);	// the end of the list
	fifo_ = -1;
	result r = first.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), times(100, "A.COM 9738\r\n"));
}

// Where the new file goes, and what it looks like.
TEST_F(Replace, TheNewFileTakesTheNameTheRulesChose)
{
	write_file(dir_ / "list", "a.com\n");
	const std::string want = "A.COM 9738\r\n";
	mode_t old_mask = ::umask(022);

	// A case-blind match is replaced under its own spelling, with its
	// permission bits.
	::unlink((dir_ / "CRCS.DAT").c_str());
	write_file(dir_ / "crcs.Dat", old_crcs);
	::chmod((dir_ / "crcs.Dat").c_str(), 0640);
	EXPECT_EQ(run(dir_.path(), {"-b", "crcs.dat", "list"}).status, 0);
	EXPECT_EQ(read_file(dir_ / "crcs.Dat"), want);
	struct stat st;
	ASSERT_EQ(::stat((dir_ / "crcs.Dat").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "crcs.Dat",
	    "list"}));

	// A symbolic link is replaced; the file it pointed at is not
	// written through.
	write_file(dir_ / "target", old_crcs);
	ASSERT_EQ(::symlink("target", (dir_ / "LINKED.DAT").c_str()), 0);
	EXPECT_EQ(run(dir_.path(), {"-b", "linked.dat", "list"}).status, 0);
	EXPECT_EQ(read_file(dir_ / "target"), old_crcs);
	ASSERT_EQ(::lstat((dir_ / "LINKED.DAT").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(read_file(dir_ / "LINKED.DAT"), want);

	// A new name gets the umask's bits.
	::umask(027);
	EXPECT_EQ(run(dir_.path(), {"-b", "new.dat", "list"}).status, 0);
	ASSERT_EQ(::stat((dir_ / "NEW.DAT").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	::umask(old_mask);
}

// Creating or emptying a file that the process has open fails, so a build
// cannot destroy its own list, under any spelling or link.
TEST_F(Replace, TheListIsNeverItsOwnCrcFile)
{
	const std::string list = "a.com\n";
	write_file(dir_ / "files.lst", list);
	ASSERT_EQ(::link((dir_ / "files.lst").c_str(), (dir_ / "HARD.LST").c_str()), 0);
	for (const char *crc : {"files.lst", "FILES.LST", "hard.lst"}) {
		SCOPED_TRACE(crc);
		result r = run(dir_.path(), {"-b", crc, "files.lst"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "Building a list of valid crc's from the list in FILES.LST\r\n");
		std::string shown = crc;
		for (char &ch : shown)
			ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
		EXPECT_EQ(r.err, crlf("filvet: cannot open " + shown +
		    " for write: Permission denied\n"));
		EXPECT_EQ(read_file(dir_ / "files.lst"), list);
	}
}

// A name with white space inside cannot be held by a record, which is
// read back by its white-space delimited fields.  Trailing blanks read
// back as the same name, and name the same file.
TEST_F(Replace, NamesThatARecordCannotHold)
{
	write_file(dir_ / "my file.txt", "x");
	write_file(dir_ / "abc", "123456789");
	struct tcase {
		std::string list, out, err;
		int status;
		std::string crcs;
	} cases[] = {
		{"my file.txt\na.com\n", building + "A.COM: crc = 9738\r\n",
		    "filvet: cannot record my file.txt: white space in the name\r\n",
		    1, old_crcs},
		{"a\tb\n", building,
		    "filvet: cannot record a\tb: white space in the name\r\n", 1,
		    old_crcs},
		{"abc   \na.com\n", building + "ABC   : crc = bb3d\r\n"
		    "A.COM: crc = 9738\r\n" + closing_lines("CRCS.DAT"), "", 0,
		    "ABC    bb3d\r\nA.COM 9738\r\n"},
	};
	for (const tcase &c : cases) {
		SCOPED_TRACE(c.list);
		write_file(dir_ / "list", c.list);
		write_file(dir_ / "CRCS.DAT", old_crcs);
		result r = run(dir_.path(), {"-b", "crcs.dat", "list"});
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), c.crcs);
	}
	// The record with trailing blanks finds its file again.
	result r = run(dir_.path(), {"-sc", "crcs.dat"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
}

}
