// A list or CRC file that is a FIFO whose writer comes only after the
// program has opened it: the program waits for the writer, as every reader
// of a pipe does, instead of taking the FIFO for an empty list.  A FIFO
// named in the list is a file to checksum, and never makes it wait.
#include "run.h"
#include "texts.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

TEST(FifoInput, TheWriterMayComeAfterTheOpen)
{
	const std::string building = "Building a list of valid crc's from the list in LIST\n";
	const std::string comparing = "Comparing crc's with the list in CRCS.DAT\n";
	struct {
		const char *what;
		const char *fifo;
		std::vector<std::string> args;
		std::string sent, out, crcs;
	} cases[] = {
		// "fifo" has no writer: it reads as empty, at once.
		{"build", "list", {"-b", "crcs.dat", "list"}, "a.com\nfifo\n",
		    crlf(building + "A.COM: crc = 9738\nFIFO: crc = 0000\n") +
			closing_lines("CRCS.DAT"),
		    "A.COM 9738\r\nFIFO 0000\r\n"},
		// A writer that closes without a word: the list is empty.
		{"build, nothing written", "list", {"-b", "crcs.dat", "list"}, "",
		    crlf(building) + closing_lines("CRCS.DAT"), ""},
		{"compare", "crcs.dat", {"-c", "crcs.dat"},
		    "A.COM 9738\r\nFIFO 1234\r\n",
		    crlf(comparing + "A.COM: oldcrc = 9738, newcrc = 9738\n"
			"FIFO: oldcrc = 1234, newcrc = 0000\n") +
			warning_block("FIFO", "1234", "0000"),
		    ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		temp_dir dir;
		write_file(dir / "A.COM", "abc");
		ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
		ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0644), 0);
		child run(dir.path(), c.args);
		// The program has the FIFO open and sleeps before anyone has
		// opened it for writing.
		run.wait_blocked_in_read(-1);
		// Without waiting: a program that has gone is no reader.
		int w = ::open((dir / c.fifo).c_str(), O_WRONLY | O_NONBLOCK);
		ASSERT_GE(w, 0);
		ASSERT_EQ(::write(w, c.sent.data(), c.sent.size()),
		    static_cast<ssize_t>(c.sent.size()));
		::close(w);
		ASSERT_TRUE(ends_within(run.pid(), 10000)) << "still waiting";
		result r = run.finish();
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, c.out);
		std::vector<std::string> entries = {"A.COM", "fifo", c.fifo};
		if (c.args[0] == "-b") {
			EXPECT_EQ(read_file(dir / "CRCS.DAT"), c.crcs);
			entries.push_back("CRCS.DAT");
		}
		std::sort(entries.begin(), entries.end());
		EXPECT_EQ(dir_entries(dir.path()), entries);
	}
}

}
