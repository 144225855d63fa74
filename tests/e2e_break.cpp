// Ctrl-C: the break message, the immediate end by SIGINT, which the
// parent sees, and the output that is lost with the buffers.  The list or the CRC file comes
// through a FIFO that the test holds open, so the program is known to
// wait for more input when the signal comes.
#include "fifo_test.h"
#include "run.h"
#include "texts.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string break_msg = "\r\n*Break*\r\n";

std::string times(int n, const std::string &s)
{
	std::string r;
	for (int i = 0; i < n; i++)
		r += s;
	return r;
}

// The process that pid started, once it exists.
int child_of(int pid)
{
	for (int i = 0; i < 5000; i++) {
		DIR *d = ::opendir("/proc");
		while (struct dirent *e = d ? ::readdir(d) : nullptr) {
			std::string st = read_file(std::string("/proc/") + e->d_name + "/stat");
			std::size_t at = st.rfind(')');
			int ppid = 0;
			if (at != std::string::npos &&
			    std::sscanf(st.c_str() + at + 1, " %*c %d", &ppid) == 1 &&
			    ppid == pid) {
				int found = std::atoi(e->d_name);
				::closedir(d);
				return found;
			}
		}
		if (d)
			::closedir(d);
		::usleep(1000);
	}
	return -1;
}

class Break : public fifo_test {
protected:
	void SetUp() override { write_file(dir_ / "A.COM", "abc"); }
	// The program run by the shell, with the shell's commands before it.
	options through_shell(const std::string &before, const std::string &args,
	    out_to out = out_to::file)
	{
		options o;
		o.out = out;
		o.bin = "/bin/sh";
		script_ = before + " exec '" FILVET_BIN "' " + args;
		return o;
	}
	std::string script_;
	const std::string building = crlf("Building a list of valid crc's from the list in LIST\n");
	const std::string report = "A.COM: crc = 9738\r\n";
	const std::string record = "A.COM 9738\r\n";
};

TEST_F(Break, DuringCompareOnATerminalWhatWasShownStays)
{
	make_fifo("crcs.dat");
	// The error stream on the same terminal, to show where the message
	// falls.
	options o = through_shell("", "-c crcs.dat 2>&1", out_to::pty);
	child c(dir_.path(), {"-c", script_}, o);
	send(record + "A.COM 0000\r\n");
	c.wait_blocked_in_read(fifo_);
	std::string shown = crlf("Comparing crc's with the list in CRCS.DAT\n"
	    "A.COM: oldcrc = 9738, newcrc = 9738\n"
	    "A.COM: oldcrc = 0000, newcrc = 9738\n") +
	    warning_block("A.COM", "0000", "9738");
	ASSERT_EQ(c.terminal(shown.size()), shown);
	c.signal(SIGINT);
	ASSERT_TRUE(ends_within(c.pid(), 2000));
	result r = c.finish();
	EXPECT_EQ(r.signal, SIGINT);
	EXPECT_EQ(r.out, shown + break_msg);
	EXPECT_EQ(r.err, "");
}

TEST_F(Break, DuringBuildWhatIsStillBufferedIsLost)
{
	make_fifo("list");
	child c(dir_.path(), {"-b", "crcs.dat", "list"});
	send(times(90, "a.com\n"));
	c.wait_blocked_in_read(fifo_);
	c.signal(SIGINT);
	ASSERT_TRUE(ends_within(c.pid(), 2000));
	result r = c.finish();
	EXPECT_EQ(r.signal, SIGINT);
	EXPECT_EQ(r.err, break_msg);
	// 90 records are 1080 bytes: two blocks went out, into a new file
	// that never took the name; nothing is left of it.
	EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), "<missing>");
	EXPECT_EQ(dir_entries(dir_.path()), (std::vector<std::string>{"A.COM",
	    "list"}));
	// 1766 bytes of standard output: three blocks went out; the rest and
	// the closing lines never come.
	EXPECT_EQ(r.out, (building + times(90, report)).substr(0, 1536));
}

TEST_F(Break, WaitingForTheFirstLineOfTheList)
{
	make_fifo("list");
	child c(dir_.path(), {"-b", "crcs.dat", "list"});
	c.wait_blocked_in_read(fifo_);
	c.signal(SIGINT);
	ASSERT_TRUE(ends_within(c.pid(), 2000));
	result r = c.finish();
	EXPECT_EQ(r.signal, SIGINT);
	EXPECT_EQ(r.err, break_msg);
	EXPECT_EQ(r.out, "") << "the opening line was only in the buffer";
	EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), "<missing>");
}

TEST_F(Break, WaitingForTheWriterOfTheList)
{
	// Nobody has opened the FIFO for writing yet: the program waits for
	// a writer, and a break ends the wait at once.
	struct {
		const char *fifo;
		std::vector<std::string> args;
	} cases[] = {
		{"list", {"-b", "crcs.dat", "list"}},
		{"crcs.dat", {"-c", "crcs.dat"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fifo);
		ASSERT_EQ(::mkfifo((dir_ / c.fifo).c_str(), 0644), 0);
		child run(dir_.path(), c.args);
		run.wait_blocked_in_read(-1);
		run.signal(SIGINT);
		ASSERT_TRUE(ends_within(run.pid(), 2000));
		result r = run.finish();
		EXPECT_EQ(r.signal, SIGINT);
		EXPECT_EQ(r.err, break_msg);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(dir_entries(dir_.path()),
		    (std::vector<std::string>{"A.COM", c.fifo}));
		::unlink((dir_ / c.fifo).c_str());
	}
}

TEST_F(Break, ASigintThatTheParentIgnoresChangesNothing)
{
	make_fifo("list");
	options o = through_shell("trap '' INT;", "-b crcs.dat list");
	child c(dir_.path(), {"-c", script_}, o);
	send("a.com\n");
	c.wait_blocked_in_read(fifo_);
	c.signal(SIGINT);
	EXPECT_FALSE(ends_within(c.pid(), 200));
	send("a.com\n");
	c.wait_blocked_in_read(fifo_);
	::close(fifo_);
	fifo_ = -1;
	result r = c.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, building + times(2, report) + closing_lines("CRCS.DAT"));
	EXPECT_EQ(read_file(dir_ / "CRCS.DAT"), times(2, record));
}

TEST_F(Break, AScriptStopsAndTheShellSeesStatus130)
{
	make_fifo("list");
	options o = through_shell("", "");
	script_ = "'" FILVET_BIN "' -b crcs.dat list && echo uploaded; echo \"status $?\"";
	child c(dir_.path(), {"-c", script_}, o);
	int pid = child_of(c.pid());
	ASSERT_GT(pid, 0);
	send("a.com\n");
	c.wait_blocked_in_read(fifo_, 3, pid);
	::kill(pid, SIGINT);
	result r = c.finish();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "status 130\n");
	EXPECT_EQ(r.err, break_msg);
}

}
