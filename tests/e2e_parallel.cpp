// The program with its helper threads against a copy of it that does all
// its work on one thread: every byte of both streams, every file written
// and the exit status must be the same.
#include "run.h"
#include "texts.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <atomic>
#include <unistd.h>

using namespace e2e;

namespace {

std::string random_bytes(std::size_t n, unsigned tag)
{
	std::mt19937 gen(tag);
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(gen());
	return s;
}

// Runs the one-thread copy on args with opt in dir, and compares
// everything with the program's run p, which wrote p_file as the CRC file
// named crcs (none when crcs is empty).
void one_thread_agrees(const std::string &dir, const result &p,
    const std::string &p_file, const std::vector<std::string> &args,
    const std::string &crcs, options opt)
{
	opt.bin = FILVET_SEQ_BIN;
	result s = run(dir, args, opt);
	EXPECT_EQ(p.status, s.status);
	EXPECT_EQ(p.out, s.out);
	EXPECT_EQ(p.err, s.err);
	if (!crcs.empty()) {
		EXPECT_EQ(p_file, read_file(dir + "/" + crcs));
	}
}

// Runs both copies on the same directory and compares everything; the
// CRC file named crcs, when given, is compared too.
result both(const std::string &dir, const std::vector<std::string> &args,
    const std::string &crcs = "", options opt = {})
{
	result p = run(dir, args, opt);
	std::string p_file = crcs.empty() ? "" : read_file(dir + "/" + crcs);
	one_thread_agrees(dir, p, p_file, args, crcs, opt);
	return p;
}

// Many small files around the one-block size, a large file, and the
// names that cannot be checked as files: missing, a directory, a dangling
// link, two names that differ in case only, a FIFO, a device; names found
// by case and by their 8.3 form, in a subdirectory too.
class Parallel : public ::testing::Test {
protected:
	void SetUp() override
	{
		::mkdir((dir / "Sub").c_str(), 0755);
		::mkdir((dir / "adir").c_str(), 0755);
		std::mt19937 gen(18);
		for (int i = 0; i < 400; i++) {
			std::size_t size = gen() % 14000;
			if (i % 50 == 1)
				size = 10240;
			if (i % 50 == 2)
				size = 10241;
			if (i % 50 == 3)
				size = 0;
			std::string name = (i % 3 == 0 ? "Sub/" : "") + ("file" + std::to_string(i) + ".dat");
			write_file(dir / name, random_bytes(size, static_cast<unsigned>(i)));
			list += name + "\n";
			if (i == 100)
				list += specials;
		}
		write_file(dir / "big.bin", random_bytes((5 << 20) + 77, 5));
		write_file(dir / "longfilename.text", "eight three");
		write_file(dir / "Pair", "1");
		write_file(dir / "pAIR", "2");
		::symlink("nowhere", (dir / "dangle").c_str());
		::mkfifo((dir / "fifo").c_str(), 0644);
		list += "big.bin\nlongfilename.text\nBIG.BIN\n";
		write_file(dir / "list", list);
		settle();
	}
	// Files changed in the clock tick of a helper's reads are left to
	// the program: give them time to be older, so that the helpers
	// checksum them.
	static void settle() { ::usleep(50000); }
	temp_dir dir;
	std::string list;
	const std::string specials = "missing\nadir\ndangle\npair\n/dev/null\n"
	    "fifo\nSUB/FILE3.DAT\nc:file\n\n";
};

TEST_F(Parallel, BuildAndCompareGiveTheSameBytes)
{
	result b = both(dir.path(), {"-b", "crcs.dat", "list"}, "CRCS.DAT");
	EXPECT_EQ(b.status, 0);
	EXPECT_NE(b.err, "");	// the names that cannot be opened
	result c = both(dir.path(), {"-c", "crcs.dat"});
	EXPECT_EQ(c.status, 0);
	both(dir.path(), {"-sc", "crcs.dat"});

	// Changed since the build: rewritten with other bytes of the same
	// length, grown, cut, emptied; and the large file changed in its
	// middle.
	write_file(dir / "file4.dat", random_bytes(read_file(dir / "file4.dat").size(), 77));
	write_file(dir / "file5.dat", read_file(dir / "file5.dat") + "x");
	write_file(dir / "file7.dat", read_file(dir / "file7.dat").substr(0, 3));
	write_file(dir / "Sub/file9.dat", "");
	std::string big = read_file(dir / "big.bin");
	big[3 << 20] ^= 1;
	write_file(dir / "big.bin", big);
	result w = both(dir.path(), {"-c", "crcs.dat"});
	EXPECT_NE(w.out.find("FILE4.DAT has been altered"), std::string::npos);
	EXPECT_NE(w.out.find("BIG.BIN has been altered"), std::string::npos);
	both(dir.path(), {"-sc", "crcs.dat"});
}

TEST_F(Parallel, PinnedToOneProcessorTheSameBytes)
{
	options one;
	one.bin = "/usr/bin/taskset";
	// taskset runs the program: its arguments come first.
	result p = run(dir.path(), {"-c", "0", FILVET_BIN, "-b", "crcs.dat", "list"}, one);
	result s = run(dir.path(), {"-b", "crcs.dat", "list"}, [] {
		options o;
		o.bin = FILVET_SEQ_BIN;
		return o;
	}());
	EXPECT_EQ(p.out, s.out);
	EXPECT_EQ(p.err, s.err);
	EXPECT_EQ(p.status, s.status);
}

TEST_F(Parallel, DeviceErrorsAndCutsMeetTheProgramAsBefore)
{
	// A checked file that fails to read, a list that fails to read, a
	// file cut while it is read, a large one too.
	for (auto [err, call, file] : {std::tuple{"EIO", "read", "file10.dat"},
		 {"EUCLEAN", "read", "file11.dat"}, {"EIO", "openat", "file12.dat"},
		 {"EIO", "read", "big.bin"}, {"EIO", "read", "list"}}) {
		SCOPED_TRACE(std::string(err) + " " + call + " " + file);
		both(dir.path(), {"-b", "crcs.dat", "list"}, "CRCS.DAT",
		    with_fault(err, call, file));
	}
	both(dir.path(), {"-b", "crcs.dat", "list"}, "CRCS.DAT");
	both(dir.path(), {"-c", "crcs.dat"}, "", with_fault("EIO", "read", "CRCS.DAT"));
	// The cut file is made anew before each run; the large one too.
	const std::string small = read_file(dir / "file20.dat") + random_bytes(30000, 20);
	const std::string large = read_file(dir / "big.bin");
	for (auto [file, cut] : {std::pair{"file20.dat", 0L}, {"file20.dat", 4000L},
		 {"file20.dat", 10240L}, {"file20.dat", 15000L}, {"big.bin", 0L},
		 {"big.bin", 3L << 20}}) {
		SCOPED_TRACE(std::string(file) + " cut to " + std::to_string(cut));
		const std::string &data = std::string(file) == "big.bin" ? large : small;
		result r[2];
		std::string crcs[2];
		for (int k = 0; k < 2; k++) {
			write_file(dir / file, data);
			settle();
			options o = with_truncation(file, cut);
			if (k == 1)
				o.bin = FILVET_SEQ_BIN;
			r[k] = run(dir.path(), {"-b", "crcs.dat", "list"}, o);
			crcs[k] = read_file(dir / "CRCS.DAT");
		}
		EXPECT_EQ(r[0].out, r[1].out);
		EXPECT_EQ(r[0].err, r[1].err);
		EXPECT_EQ(crcs[0], crcs[1]);
	}
}

TEST_F(Parallel, AFileGrowingWhileCheckedGivesTheChecksumOfAPrefix)
{
	// A writer appends to one of the files all through the run; its
	// checksum must be that of some prefix of what was written.  The
	// writes are whole pages at page boundaries: the kernel makes a write
	// visible a page at a time, so a read can end only between them.
	const std::string pattern = random_bytes(4 << 20, 9);
	const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
	write_file(dir / "grow.dat", pattern.substr(0, 2 * page));
	write_file(dir / "list", list + "grow.dat\n" + list);
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		std::size_t at = 2 * page;
		int fd = ::open((dir / "grow.dat").c_str(), O_WRONLY | O_APPEND);
		while (!stop && at + page <= pattern.size()) {
			if (::write(fd, pattern.data() + at, page) != (ssize_t)page)
				break;
			at += page;
			::usleep(50);
		}
		::close(fd);
	});
	result r = run(dir.path(), {"-b", "crcs.dat", "list"});
	stop = true;
	writer.join();
	EXPECT_EQ(r.status, 0);
	std::size_t at = r.out.find("GROW.DAT: crc = ");
	ASSERT_NE(at, std::string::npos);
	std::string got = r.out.substr(at + 16, 4);
	bool prefix = false;
	for (std::size_t n = 2 * page; n <= pattern.size() && !prefix; n += page)
		prefix = crc_hex(pattern.substr(0, n)) == got;
	EXPECT_TRUE(prefix) << got;
}

// The descriptor the program has open on path, or -1; -1 too before the
// child has become the program, while it still holds the test's.
int fd_of(int pid, const std::string &path)
{
	char exe[4096];
	std::string proc = "/proc/" + std::to_string(pid);
	ssize_t len = ::readlink((proc + "/exe").c_str(), exe, sizeof exe);
	if (len <= 0 || std::string(exe, static_cast<std::size_t>(len)).find("filvet") ==
	    std::string::npos)
		return -1;
	for (int fd = 3; fd < 64; fd++) {
		char buf[4096];
		std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
		ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
		if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == path)
			return fd;
	}
	return -1;
}

// Waits until the program has opened the FIFO, whose other end is fifo,
// and sleeps reading it.
void wait_at_fifo(child &c, const std::string &fifo_path, int fifo)
{
	int fd = -1;
	for (int i = 0; i < 5000 && fd < 0; i++) {
		fd = fd_of(c.pid(), fifo_path);
		if (fd < 0)
			::usleep(1000);
	}
	EXPECT_GE(fd, 0);
	if (fd >= 0)
		c.wait_blocked_in_read(fifo, fd);
}

TEST_F(Parallel, ListThroughAPipeWrittenSlowly)
{
	// Each name is checked as soon as it has come, before the next one.
	::mkfifo((dir / "slow").c_str(), 0644);
	result res[2];
	for (int k = 0; k < 2; k++) {
		int fifo = ::open((dir / "slow").c_str(), O_RDWR);
		ASSERT_GE(fifo, 0);
		options o;
		if (k == 1)
			o.bin = FILVET_SEQ_BIN;
		child c(dir.path(), {"-b", "crcs.dat", "slow"}, o);
		for (const char *name : {"file1.dat\n", "big.bin\n", "Sub/file3.dat\n", "missing\n"}) {
			ASSERT_EQ(::write(fifo, name, std::strlen(name)),
			    static_cast<ssize_t>(std::strlen(name)));
			c.wait_blocked_in_read(fifo);
		}
		::close(fifo);
		res[k] = c.finish();
	}
	EXPECT_EQ(res[0].out, res[1].out);
	EXPECT_EQ(res[0].err, res[1].err);
	EXPECT_EQ(res[0].status, res[1].status);
}

TEST_F(Parallel, BreakWhileHelpersAreBusy)
{
	// The program waits on the FIFO in the middle of the list while the
	// helpers work on the names after it; Ctrl-C ends it at once.
	const std::string fifo_path = dir / "fifo";
	result res[2];
	for (int k = 0; k < 2; k++) {
		int fifo = ::open(fifo_path.c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fifo, 0);
		options o;
		if (k == 1)
			o.bin = FILVET_SEQ_BIN;
		child c(dir.path(), {"-b", "crcs.dat", "list"}, o);
		wait_at_fifo(c, fifo_path, fifo);
		c.signal(SIGINT);
		res[k] = c.finish();
		::close(fifo);
	}
	EXPECT_EQ(res[0].signal, SIGINT);
	EXPECT_EQ(res[0].status, res[1].status);
	EXPECT_EQ(res[0].out, res[1].out);
	EXPECT_EQ(res[0].err, res[1].err);
	EXPECT_EQ(res[0].err, "filvet: cannot open missing for read: No such file or directory\r\n"
	    "filvet: cannot open adir for read: Permission denied\r\n"
	    "filvet: cannot open dangle for read: No such file or directory\r\n"
	    "filvet: cannot open pair for read: Ambiguous file name\r\n"
	    "\r\n*Break*\r\n");
}

// Runs the program on args with the FIFO first in its list held open, so
// that it waits there while the helpers do all they can with the names
// after it; then meanwhile() runs, and the program goes on.
result held_at_fifo(const temp_dir &dir, const std::vector<std::string> &args,
    const options &opt, const std::function<void()> &meanwhile)
{
	const std::string fifo_path = dir / "fifo";
	int fifo = ::open(fifo_path.c_str(), O_RDWR | O_CLOEXEC);
	EXPECT_GE(fifo, 0);
	child c(dir.path(), args, opt);
	wait_at_fifo(c, fifo_path, fifo);
	::usleep(300000);
	meanwhile();
	::close(fifo);
	return c.finish();
}

TEST_F(Parallel, FilesChangedAfterTheHelpersReadThem)
{
	// The program waits on the FIFO first in the list while the helpers
	// read the files after it; then the files change, and the program
	// must give the checksums of what they hold now.
	write_file(dir / "list2", "fifo\n" + list);
	result p = held_at_fifo(dir, {"-b", "crcs.dat", "list2"}, {}, [&] {
		write_file(dir / "file4.dat", random_bytes(read_file(dir / "file4.dat").size(), 77));
		write_file(dir / "file5.dat", read_file(dir / "file5.dat") + "x");
		write_file(dir / "file7.dat", read_file(dir / "file7.dat").substr(0, 3));
		write_file(dir / "Sub/file9.dat", "");
		write_file(dir / "new.dat", "another file");
		ASSERT_EQ(::rename((dir / "new.dat").c_str(), (dir / "file8.dat").c_str()), 0);
		write_file(dir / "file10.dat", read_file(dir / "file10.dat"));
	});
	// Nobody writes to the FIFO now: the one-thread copy reads its end.
	one_thread_agrees(dir.path(), p, read_file(dir / "CRCS.DAT"),
	    {"-b", "crcs.dat", "list2"}, "CRCS.DAT", {});
	EXPECT_NE(p.out.find("FILE8.DAT: crc = " + crc_hex("another file")), std::string::npos);
}

TEST_F(Parallel, WrappedReadsAreAllTheProgramsOwn)
{
	// The helpers have read every file before the program goes on; a
	// library that wraps the program's reads still sees each of them: a
	// read that fails, a file cut between two of its reads.
	write_file(dir / "list2", "fifo\n" + list);
	const std::string data = random_bytes(30000, 20);
	for (const options &o : {with_fault("EIO", "read", "file10.dat"),
		 with_truncation("file20.dat", 4000)}) {
		write_file(dir / "file20.dat", data);
		settle();
		result p = held_at_fifo(dir, {"-b", "crcs.dat", "list2"}, o, [] {});
		std::string p_crcs = read_file(dir / "CRCS.DAT");
		write_file(dir / "file20.dat", data);
		settle();
		one_thread_agrees(dir.path(), p, p_crcs,
		    {"-b", "crcs.dat", "list2"}, "CRCS.DAT", o);
	}
}

}
