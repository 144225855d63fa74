// The program with its helper threads against a copy of it that does all
// its work on one thread: every byte of both streams, every file written
// and the exit status must be the same.
#include "file_age.h"
#include "run.h"
#include "texts.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <random>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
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
		// Old enough for the helpers to checksum them.
		test::wait_older(dir / "list");
	}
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
	one.one_cpu = true;
	both(dir.path(), {"-b", "crcs.dat", "list"}, "CRCS.DAT", one);
	both(dir.path(), {"-c", "crcs.dat"}, "", one);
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
			c.wait_blocked_reading(dir / "slow", fifo);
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
		c.wait_blocked_reading(fifo_path, fifo);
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

// How many CPUs the test may run on, and so the program.
int test_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The value of a field of /proc/pid/status ("Threads", ...).
std::string status_field(int pid, const std::string &name)
{
	std::string st = read_file("/proc/" + std::to_string(pid) + "/status");
	std::size_t at = st.find("\n" + name + ":");
	if (at == std::string::npos)
		return "";
	at = st.find_first_not_of(" \t", at + name.size() + 2);
	return st.substr(at, st.find('\n', at) - at);
}

// The files that whoever had them open for reading only has closed, in
// the test's directory and its Sub, since the watch began.  While the
// program waits at the FIFO first in its list, it opens none of the files
// after it: only helpers do.
class read_closes {
public:
	explicit read_closes(const temp_dir &dir)
	    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
	{
		if (fd_ < 0)
			throw std::runtime_error("inotify_init1 failed");
		watch(dir.path(), "");
		watch(dir / "Sub", "Sub/");
	}
	~read_closes() { ::close(fd_); }
	read_closes(const read_closes &) = delete;
	read_closes &operator=(const read_closes &) = delete;

	// Waits until every one of names (relative to the directory) has
	// been closed so, for a minute at most; false when one never was.
	bool wait_for(std::set<std::string> names)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
		while (!names.empty()) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			    end - std::chrono::steady_clock::now()).count();
			if (left <= 0)
				return false;
			struct pollfd p = {fd_, POLLIN, 0};
			if (::poll(&p, 1, static_cast<int>(left)) <= 0)
				continue;
			alignas(struct inotify_event) char buf[8192];
			ssize_t n = ::read(fd_, buf, sizeof buf);
			for (ssize_t at = 0; at < n;) {
				const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
				if (e->len > 0 && !(e->mask & IN_ISDIR))
					names.erase(prefix_[e->wd] + e->name);
				at += static_cast<ssize_t>(sizeof *e + e->len);
			}
		}
		return true;
	}

private:
	void watch(const std::string &path, const std::string &prefix)
	{
		int wd = ::inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE);
		if (wd < 0)
			throw std::runtime_error("cannot watch " + path);
		prefix_[wd] = prefix;
	}
	int fd_;
	std::map<int, std::string> prefix_;
};

// Runs the program on args with the FIFO first in its list held open, so
// that it waits there; then meanwhile() runs, and the program goes on.
result held_at_fifo(const temp_dir &dir, const std::vector<std::string> &args,
    const options &opt, const std::function<void(child &)> &meanwhile)
{
	const std::string fifo_path = dir / "fifo";
	int fifo = ::open(fifo_path.c_str(), O_RDWR | O_CLOEXEC);
	EXPECT_GE(fifo, 0);
	child c(dir.path(), args, opt);
	c.wait_blocked_reading(fifo_path, fifo);
	meanwhile(c);
	::close(fifo);
	return c.finish();
}

TEST_F(Parallel, FilesChangedAfterTheHelpersReadThem)
{
	// The program waits on the FIFO first in the list while the helpers
	// read the files after it; once they have closed the files that are
	// to change, these change, and the program must give the checksums
	// of what they hold now.  Nothing promises that helpers read ahead
	// (on one CPU none starts), so their closes are waited for, not
	// required: the program's answer is the test's business.
	write_file(dir / "list2", "fifo\n" + list);
	read_closes closes(dir);
	result p = held_at_fifo(dir, {"-b", "crcs.dat", "list2"}, {}, [&](child &) {
		if (test_cpus() > 1)
			closes.wait_for({"file4.dat", "file5.dat", "file7.dat",
			    "Sub/file9.dat", "file8.dat", "file10.dat"});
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
	// A library that fails or cuts the program's reads runs it on one
	// CPU.  There no helper starts, however long the program waits: held
	// at the FIFO first in its list, it has no more threads than the
	// one-thread copy held there.  The wrapper then sees every read of
	// the one-CPU program: a read that fails, a small file and a large one
	// cut between two of their reads give what they give the one-thread
	// copy, and the wrapper did its work in both.
	write_file(dir / "list2", "fifo\n" + list);
	const std::string small = random_bytes(30000, 20), large = read_file(dir / "big.bin");
	const struct {
		options o;
		std::string file;
		long cut;	// -1: the read of the file fails
	} cases[] = {
		{with_fault("EIO", "read", "file10.dat"), "file10.dat", -1},
		{with_truncation("file20.dat", 4000), "file20.dat", 4000},
		{with_truncation("big.bin", 3 << 20), "big.bin", 3 << 20},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		result r[2];
		std::string crcs[2], threads[2], cpus[2];
		for (int k = 0; k < 2; k++) {
			write_file(dir / "file20.dat", small);
			write_file(dir / "big.bin", large);
			options o = c.o;
			if (k == 1)
				o.bin = FILVET_SEQ_BIN;
			r[k] = held_at_fifo(dir, {"-b", "crcs.dat", "list2"}, o, [&](child &p) {
				threads[k] = status_field(p.pid(), "Threads");
				cpus[k] = status_field(p.pid(), "Cpus_allowed_list");
			});
			crcs[k] = read_file(dir / "CRCS.DAT");
			if (c.cut >= 0) {
				EXPECT_EQ(read_file(dir / c.file).size(),
				    static_cast<std::size_t>(c.cut));
			} else {
				EXPECT_NE(r[k].out.find("FILE10.DAT: crc = 0000"),
				    std::string::npos);
			}
		}
		EXPECT_EQ(threads[0], threads[1]);
		EXPECT_EQ(cpus[0], cpus[1]);
		EXPECT_EQ(cpus[0].find_first_not_of("0123456789"), std::string::npos) << cpus[0];
		EXPECT_EQ(r[0].status, r[1].status);
		EXPECT_EQ(r[0].out, r[1].out);
		EXPECT_EQ(r[0].err, r[1].err);
		EXPECT_EQ(crcs[0], crcs[1]);
	}
}

}
