// Tests of the parallel engine: the joined checksum of a large file, the
// list scanner's names against the program's own, its host lookups against
// the platform's, and checksums taken from the helpers.
#include "support/crc_reference.h"
#include "support/file_age.h"
#include "crcfile.h"
#include "crcstuff.h"
#include "dos_errno.h"
#include "dos_stdio.h"
#include "dos_sys.h"
#include "fnstuff.h"
#include "plat_engine.h"
#include "plat_hostcall.h"
#include "plat_hostname.h"
#include "plat_stream.h"
#include "plat_sync.h"
#include "readahead.h"
#include "support/engine_test.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <vector>

// The driver's switch, which the passes read; the driver is not linked.
namespace filvet {
int silent;
}

namespace {

std::uint16_t reference(const std::string &s, std::size_t from = 0)
{
	return test::reference_crc(0,
	    reinterpret_cast<const unsigned char *>(s.data()) + from,
	    s.size() - from);
}

std::string random_text(std::size_t n, unsigned tag)
{
	std::mt19937 gen(tag);
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(gen());
	return s;
}

void put(const std::string &path, const std::string &bytes)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
	    static_cast<ssize_t>(bytes.size()));
	::close(fd);
}

// The list at path opened and handed to the helpers, as a pass does.
dos::FILE *list_ahead(const std::string &path)
{
	dos::FILE *l = dos::fopen(path.c_str(), "r");
	if (l != nullptr)
		dos::fnames_ahead(l, dos::names_lines);
	return l;
}

// The next name of the list, in canonical form, as a pass reads it.
bool next_name(dos::FILE *l, char (&name)[filvet::name_size])
{
	if (dos::fgets(name, sizeof name, l) == nullptr)
		return false;
	filvet::fix_name(name);
	return true;
}

class Engine : public test::engine_test {};

// The lock's record of its holder, which the debug build's assertions on
// the engine's shared state rest on: the thread that took the lock holds
// it until it lets it go, and again once a wait on it has ended, while
// another thread took it meanwhile.
TEST(EngineLock, OnlyTheThreadThatTookItHoldsIt)
{
#ifdef NDEBUG
	GTEST_SKIP() << "recorded in debug builds only";
#else
	plat::host_lock l;
	plat::host_cond c;
	EXPECT_FALSE(l.held());
	plat::held_lock h(l);
	EXPECT_TRUE(l.held());
	bool other_held = true;
	std::thread([&] { other_held = l.held(); }).join();
	EXPECT_FALSE(other_held);
	h.unlock();
	EXPECT_FALSE(l.held());
	h.lock();
	for (bool timed : {false, true}) {
		bool woken = false;
		std::thread other([&] {
			plat::held_lock oh(l);
			other_held = l.held();
			woken = true;
			c.notify_one();
		});
		while (!woken)
			if (timed)
				c.wait_ms(h, 1);
			else
				c.wait(h);
		EXPECT_TRUE(other_held) << timed;
		EXPECT_TRUE(l.held()) << timed;
		h.unlock();
		other.join();
		h.lock();
	}
#endif
}

TEST_F(Engine, JoinedChecksumOfEverySizeClass)
{
	constexpr std::size_t seg = 2 << 20;
	// Empty, one byte, under a segment, exactly segments, many segments
	// and a tail, each from the start and after a first block.
	for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{10240},
		 std::size_t{10241}, seg - 1, 2 * seg, 3 * seg + 12345}) {
		std::string data = random_text(size, static_cast<unsigned>(size));
		put("big", data);
		test::wait_older("big");
		int fd = ::open("big", O_RDONLY);
		ASSERT_GE(fd, 0);
		for (std::size_t done : {std::size_t{0}, std::size_t{10240}}) {
			SCOPED_TRACE(std::to_string(size) + " after " + std::to_string(done));
			std::uint16_t crc = done <= size ?
			    reference(data.substr(0, done)) : 0;
			bool ok = plat::engine_split(fd, done, 1, &crc);
			if (done >= size) {
				EXPECT_FALSE(ok);
				continue;
			}
			ASSERT_TRUE(ok);
			EXPECT_EQ(crc, reference(data));
		}
		::close(fd);
	}
}

// The reads that the tests below put in the host-call slots: each meets
// the fault of the test first (true: the read fails), at the offset it
// reads from, in the plain read and in the read of what is cached.
std::atomic<bool (*)(off_t)> fault_of_test;

ssize_t faulty_pread(int fd, void *buf, size_t n, off_t at)
{
	return fault_of_test.load()(at) ? -1 : ::pread(fd, buf, n, at);
}

ssize_t faulty_pread_cached(int fd, void *buf, size_t n, off_t at)
{
	struct iovec v = {buf, n};
	return fault_of_test.load()(at) ? -1 :
	    ::preadv2(fd, &v, 1, at, RWF_NOWAIT);
}

// Makes the file "big" one byte longer, behind the program's back.
void grow_big()
{
	int w = ::open("big", O_WRONLY | O_APPEND);
	if (w < 0 || ::write(w, "x", 1) != 1)
		std::abort();
	::close(w);
}

// Fails the read of the second segment, or grows the file behind the
// helpers' back: both reads, so that the program's second reading of a
// segment a helper has not finished (from the page cache) meets the
// fault too, however late the helper comes.
int fault_kind;

bool fault_at(off_t at)
{
	if (at == (2 << 20) && fault_kind == 1) {
		errno = EIO;
		return true;
	}
	if (at == (2 << 20) && fault_kind == 2)
		grow_big();
	return false;
}

TEST_F(Engine, AFailedOrChangedSegmentLeavesTheFileToTheProgram)
{
	std::string data = random_text(5 << 20, 3);
	for (int kind : {0, 1, 2}) {
		put("big", data);
		test::wait_older("big");
		int fd = ::open("big", O_RDONLY);
		ASSERT_GE(fd, 0);
		fault_kind = kind;
		// The helpers read through the table too.
		EXPECT_TRUE(plat::engine_settle());
		if (kind == 0) {
			// Without a fault the segments stand.
			std::uint16_t crc = 0;
			EXPECT_TRUE(plat::engine_split(fd, 0, 1, &crc));
			EXPECT_EQ(crc, reference(data));
			::close(fd);
			continue;
		}
		fault_of_test = fault_at;
		plat::sys.pread = faulty_pread;
		plat::sys.pread_cached = faulty_pread_cached;
		std::uint16_t crc = 0x5555;
		EXPECT_FALSE(plat::engine_split(fd, 0, 1, &crc)) << kind;
		EXPECT_EQ(crc, 0x5555);	// left alone
		// The helpers read through the table too.
		EXPECT_TRUE(plat::engine_settle());
		plat::reset_host_calls();
		::close(fd);
	}
}

// The pass's reads of a file as file_crc makes them: its checksum, and
// how many bytes the program read through the stream itself.
std::uint16_t pass_crc(const char *name, std::uint64_t &read_itself)
{
	dos::FILE *f = dos::fopen(name, "rb");
	EXPECT_NE(f, nullptr);
	if (f == nullptr)
		return 0;
	static unsigned char block[10240];
	std::uint16_t crc = 0;
	unsigned long done = 0;
	std::size_t n;
	while (!dos::fcrc_rest(f, done, sizeof block, &crc) &&
	    (n = dos::fread(block, 1, sizeof block, f)) != 0) {
		crc = test::reference_crc(crc, block, n);
		done += n;
	}
	read_itself = plat::handle_got(plat::stream_handle(f));
	dos::fclose(f);
	return crc;
}

// Fails every read of a large file's first block (at the start, or
// after the program's first block), or appends a byte to the file at the
// first read of it, or fails every read, by the helpers' calls.
enum { no_fault, first_fails, first_grows, all_fail };
std::atomic<int> first_fault;
std::atomic<bool> grown;
bool first_fault_at(off_t at)
{
	if (first_fault == all_fail || (first_fault == first_fails && at <= 10240)) {
		errno = EIO;
		return true;
	}
	if (first_fault == first_grows && at <= 10240 && !grown.exchange(true))
		grow_big();
	return false;
}

TEST_F(Engine, ALargeFileIsTakenAheadOrSplitOrReadByTheProgram)
{
	// Named in a list some names on, a large file is checksummed by a
	// worker ahead of the program, which takes that checksum while it is
	// fresh and of the file as it is; when it is not fresh, the program
	// splits the file from its first byte (the worker has seen its size).
	// Opened where no worker has seen it, the file is split from the end
	// of its first block.  Either way the program then reads nothing more
	// of it through its stream.  A split whose first block fails to read,
	// or that finds the file grown meanwhile, leaves the program reading
	// on from where it stands: it reads every byte itself, and gives what
	// its own reads see, as the one-thread program does.
	const std::string data = random_text(5 << 20, 11);
	constexpr std::uint64_t any = ~std::uint64_t{0};
	std::string list;
	for (int i = 0; i < 40; i++) {
		put("s" + std::to_string(i), "small");
		list += "s" + std::to_string(i) + "\n";
	}
	put("list", list + "big\n");
	test::stop_clock();
	const struct {
		bool listed;
		int fault;
		bool stale;	// the worker's checksum too old at the turn
		bool rewritten;	// other bytes of the same size, after the
				// worker's reads
		std::uint64_t itself;	// any: split or read, by the clock
	} cases[] = {
		{true, all_fail, false, false, 0},
		{true, no_fault, false, true, any},
		{true, no_fault, true, false, 0},
		{true, first_fails, true, false, data.size()},
		{true, first_grows, true, false, data.size() + 1},
		{false, no_fault, false, false, 10240},
		{false, first_fails, false, false, data.size()},
		{false, first_grows, false, false, data.size() + 1},
	};
	std::string other = data;
	other[3 << 20] ^= 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.listed) + " " + std::to_string(c.fault));
		put("big", data);
		test::wait_older("big");
		// The faults come after the worker's reads.
		first_fault = no_fault;
		grown = false;
		fault_of_test = first_fault_at;
		plat::sys.pread = faulty_pread;
		plat::sys.pread_cached = faulty_pread_cached;
		dos::FILE *l = c.listed ? list_ahead("list") : nullptr;
		char name[filvet::name_size] = "big";
		if (c.listed) {
			ASSERT_NE(l, nullptr);
			ASSERT_TRUE(plat::engine_settle());
			for (int i = 0; i <= 40; i++)
				ASSERT_TRUE(next_name(l, name));
		}
		first_fault = c.fault;
		if (c.rewritten)
			put("big", other);
		if (c.stale)
			test::monotonic_now += 100000000;	// 100 ms
		std::uint64_t itself = 0;
		std::uint16_t crc = pass_crc(name, itself);
		if (l != nullptr)
			dos::fclose(l);
		// The helpers read through the table too.
		EXPECT_TRUE(plat::engine_settle());
		plat::reset_host_calls();
		test::stop_clock();
		const std::string now = c.fault == first_grows ? data + "x" :
		    c.rewritten ? other : data;
		EXPECT_EQ(crc, reference(now));
		if (c.itself != any) {
			EXPECT_EQ(itself, c.itself);
		}
		EXPECT_EQ(grown.load(), c.fault == first_grows);
	}
	// The one-thread program reads it all itself.
	put("big", data);
	dos::test_set_sequential(true);
	std::uint64_t itself = 0;
	EXPECT_EQ(pass_crc("big", itself), reference(data));
	EXPECT_EQ(itself, data.size());
	dos::test_set_sequential(false);
}

// A helper that has taken a segment and does not come back (its CPU
// taken by others) is not waited for: the program reads that segment
// itself too, and the first checksum stands.  The helper's read is held
// until the program has its answer, so the answer cannot have waited.
std::atomic<pid_t> program_tid;
std::atomic<bool> stalled, release, stall_over;

// The one helper read held up, until the test releases it (or some
// seconds have gone).
void stall_until_released()
{
	for (int i = 0; i < 10000 && !release.load(); i++) {
		struct timespec ms = {0, 1000000};
		::nanosleep(&ms, nullptr);
	}
	stall_over = true;
}

ssize_t stalling_pread(int fd, void *buf, size_t n, off_t at)
{
	if (::gettid() == program_tid.load()) {
		// The program slower than the helpers, so that they take
		// segments.
		struct timespec ms = {0, 1000000};
		::nanosleep(&ms, nullptr);
	} else if (!stalled.exchange(true)) {
		stall_until_released();
	}
	return ::pread(fd, buf, n, at);
}

TEST_F(Engine, AHelperThatDoesNotComeBackIsNotWaitedFor)
{
	std::string data = random_text(24 << 20, 5);
	put("big", data);
	test::wait_older("big");
	int fd = ::open("big", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(plat::engine_settle());
	program_tid = ::gettid();
	stalled = false;
	release = false;
	stall_over = false;
	plat::sys.pread = stalling_pread;
	std::uint16_t crc = 0;
	EXPECT_TRUE(plat::engine_split(fd, 0, 1, &crc));
	EXPECT_EQ(crc, reference(data));
	EXPECT_TRUE(stalled.load()) << "no helper took a segment";
	EXPECT_FALSE(stall_over.load()) << "the program waited for the helper";
	release = true;
	// The helpers read through the table too.
	EXPECT_TRUE(plat::engine_settle());
	plat::reset_host_calls();
	::close(fd);
}

// Holds up the first read of a helper's from 2 MiB on, until the test
// releases it.
ssize_t stalling_ahead_pread(int fd, void *buf, size_t n, off_t at)
{
	if (::gettid() != program_tid.load() && at >= (2 << 20) &&
	    !stalled.exchange(true))
		stall_until_released();
	return ::pread(fd, buf, n, at);
}

// A worker that comes to a large file some names ahead of the program
// splits it at once with the other workers.  The program that comes to
// the file while a segment of it is still out takes that split over, and
// reads the segment itself; a large file that no worker split ahead (the
// first one named) it splits meanwhile beside that split.  Neither waits
// for the helper that does not come back, and the program reads only the
// first block of the file split ahead through its stream, and nothing of
// the other.  A split ahead that has gone on for longer than a checksum
// may be old at the program's turn ends, and the program splits the file
// anew.
TEST_F(Engine, ALargeFileSplitAheadIsTakenOverByTheProgram)
{
	const std::string near = random_text(6 << 20, 21);
	const std::string far = random_text(12 << 20, 22);
	put("near", near);
	put("far", far);
	std::string list = "near\n";
	for (int i = 0; i < 40; i++) {
		put("s" + std::to_string(i), "small");
		list += "s" + std::to_string(i) + "\n";
	}
	put("list", list + "far\n");
	test::wait_older("near");
	test::wait_older("far");
	for (bool stale : {false, true}) {
		SCOPED_TRACE(stale ? "stale" : "fresh");
		test::stop_clock();
		program_tid = ::gettid();
		stalled = false;
		release = false;
		stall_over = false;
		plat::sys.pread = stalling_ahead_pread;
		unsigned splits = plat::engine_splits_made();
		dos::FILE *l = list_ahead("list");
		ASSERT_NE(l, nullptr);
		for (int i = 0; i < 10000 && !stalled.load(); i++) {
			struct timespec ms = {0, 1000000};
			::nanosleep(&ms, nullptr);
		}
		ASSERT_TRUE(stalled.load()) << "no helper split the far file ahead";
		if (stale)
			test::monotonic_now += 100000000;	// 100 ms
		char name[filvet::name_size];
		std::uint64_t itself = 0;
		ASSERT_TRUE(next_name(l, name));
		// Split from its first byte: a worker has seen its size.
		EXPECT_EQ(pass_crc(name, itself), reference(near));
		EXPECT_EQ(itself, 0u);
		for (int i = 0; i < 40; i++)
			ASSERT_TRUE(next_name(l, name));
		ASSERT_TRUE(next_name(l, name));
		EXPECT_STREQ(name, "FAR");
		EXPECT_EQ(pass_crc(name, itself), reference(far));
		// Stale, split from the first byte once its worker has given it
		// up (and seen its size), else after the first block.
		if (stale)
			EXPECT_TRUE(itself == 0 || itself == 10240) << itself;
		else
			EXPECT_EQ(itself, 10240u);
		EXPECT_FALSE(stall_over.load()) << "the program waited for the helper";
		// The near file's, and the far one's, taken over unless it was
		// too old.
		EXPECT_EQ(plat::engine_splits_made() - splits, stale ? 3u : 2u);
		release = true;
		dos::fclose(l);
		// The helpers read through the table too.
		EXPECT_TRUE(plat::engine_settle());
		plat::reset_host_calls();
	}
}

// The names as the program reads them, and as the scanner does, from the
// same bytes.
std::vector<std::string> program_names(const std::string &bytes, bool records)
{
	put("list", bytes);
	std::vector<std::string> names;
	dos::FILE *f = dos::fopen("list", "r");
	EXPECT_NE(f, nullptr);
	char name[filvet::name_size];
	unsigned short held = 0;
	while (records ? dos::fscan_record(f, name, sizeof name, &held) != dos::eof :
		   dos::fgets(name, sizeof name, f) != nullptr) {
		filvet::fix_name(name);
		names.push_back(name);
	}
	dos::fclose(f);
	return names;
}

struct bytes_ctx {
	const std::string *s;
	std::size_t at;
};

int next_of(void *ctx)
{
	auto *b = static_cast<bytes_ctx *>(ctx);
	return b->at < b->s->size() ? static_cast<unsigned char>((*b->s)[b->at++]) : -1;
}

std::vector<std::string> scanner_names(const std::string &bytes, bool records)
{
	bytes_ctx ctx{&bytes, 0};
	plat::name_reader r{next_of, &ctx};
	std::vector<std::string> names;
	char name[filvet::name_size];
	while (records ? plat::next_record_name(r, name, sizeof name) :
		   plat::next_line_name(r, name, sizeof name)) {
		// "-": a name the scanner leaves alone.
		names.push_back(plat::engine_canonical(name) ? name : "-");
	}
	return names;
}

// The scanner leaves alone only what the program cannot open as a file
// of the host: an empty name, or one with a drive.
void same_or_left(const std::string &scan, const std::string &prog)
{
	if (scan == "-")
		EXPECT_TRUE(prog.empty() || (prog.size() >= 2 && prog[1] == ':')) << prog;
	else
		EXPECT_EQ(scan, prog);
}

// The scanner's names of a list (of lines, or of records) are the
// program's.
void agree(const std::string &list, bool records)
{
	SCOPED_TRACE(list);
	std::vector<std::string> prog = program_names(list, records);
	std::vector<std::string> scan = scanner_names(list, records);
	ASSERT_EQ(prog.size(), scan.size());
	for (std::size_t i = 0; i < prog.size(); i++)
		same_or_left(scan[i], prog[i]);
}

TEST_F(Engine, ScannerReadsTheNamesTheProgramReads)
{
	const std::string long_line(100, 'q');
	const std::string lists[] = {
		"a\nb.txt\r\nsub/Dir/file.c\n",
		"  lead.txt\nlongfilename.text\nA.B.C\nname.\n.profile\n",
		"dos\\dir\\x.y\\\n\\abs\\path\nno-end",
		long_line + "\n" + long_line + ".extension\n",
		"cr\rin\rline\nctrl\x1az-after\n",
		std::string("nul\0byte\nafter\n", 16),
		"\n\n \nx\n",
		std::string(70, 'd') + "\\" + "name.txt\n",
		"\xe9t\xe9.dat\nhigh\x80.\xff\n",
		"c:file\n  d:\\dir\\x\n",
	};
	for (const std::string &l : lists)
		agree(l, false);
	const std::string records[] = {
		"a.txt 1234\nb 0x12\r\nc -5\n",
		"one 123456789abc two ffff\n",
		"name zz\nnext +q\n",
		"tok 12gh\n\tlast",
		"x 0xg\ny 00ff\n" + long_line + " 1\n",
		"a 1\x1a b 2\n",
		"   \n  ",
		"only-name",
	};
	for (const std::string &l : records)
		agree(l, true);
}

TEST_F(Engine, ScannerFindsTheFilesTheProgramOpens)
{
	ASSERT_EQ(::mkdir("sub", 0755), 0);
	ASSERT_EQ(::mkdir("Deep", 0755), 0);
	ASSERT_EQ(::mkdir("Deep/er", 0755), 0);
	for (const char *f : {"abc.txt", "Mixed.Dat", "longfilename.text", "dup",
		 "DUP", "EXACT", "exact", "sub/inner.txt", "Deep/er/leaf.bin",
		 "twin-one.txt", "twin-two.txt"})
		put(f, f);
	struct {
		const char *name;
		bool found;	// by the scanner
		bool opens;	// by the program
	} cases[] = {
		{"ABC.TXT", true, true}, {"MIXED.DAT", true, true},
		{"LONGFILE.TEX", true, true},
		// Spelled as asked beside a case twin: the program finds the
		// name ambiguous.  The scanner's guess, as spelled, finds a
		// file all the same, which does no harm: the program takes
		// nothing for a file it does not find itself.
		{"DUP", true, false}, {"EXACT", true, false},
		{"SUB\\INNER.TXT", true, true},
		{"DEEP\\ER\\LEAF.BIN", true, true},
		{"TWIN-ONE.TXT", true, true},
		{"TWIN-TWO.TXT", true, true},
		{"MISSING", false, false}, {"SUB\\MISSING", false, false},
		{"NODIR\\X", false, false},
	};
	plat::scan_forget();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		char path[plat::host_path_size];
		bool found = plat::scan_resolve(c.name, path, sizeof path);
		EXPECT_EQ(found, c.found);
		int fd = plat::host_open(c.name, plat::open_read, nullptr);
		EXPECT_EQ(fd >= 0, c.opens);
		if (!found || fd < 0) {
			if (fd >= 0)
				::close(fd);
			continue;
		}
		struct stat a, b;
		ASSERT_EQ(::stat(path, &a), 0);
		ASSERT_EQ(::fstat(fd, &b), 0);
		EXPECT_EQ(a.st_ino, b.st_ino);
		::close(fd);
	}
	// Two entries that differ only in case, neither spelled as asked: the
	// program finds the name ambiguous, and the scanner leaves it alone.
	put("Pair", "1");
	put("pAIR", "2");
	plat::scan_forget();
	char path[plat::host_path_size];
	EXPECT_FALSE(plat::scan_resolve("PAIR", path, sizeof path));
	EXPECT_LT(plat::host_open("PAIR", plat::open_read, nullptr), 0);
}

// The scanner's cost a name: none with the listing of its directory in
// hand, at most two host calls (its guesses) for a name the listing does
// not know, and one reading of a directory the guesses cannot do without
// or have been needed for a few names of.
int scan_calls;
plat::host_calls scan_real;

void count_scan_calls()
{
	plat::sys.fstatat = [](int d, const char *p, struct stat *st, int f) {
		scan_calls++;
		return scan_real.fstatat(d, p, st, f);
	};
	plat::sys.openat = [](int d, const char *p, int f, mode_t m) {
		scan_calls++;
		return scan_real.openat(d, p, f, m);
	};
	plat::sys.getdents = [](int fd, void *b, size_t n) {
		scan_calls++;
		return scan_real.getdents(fd, b, n);
	};
	plat::sys.close = [](int fd) {
		scan_calls++;
		return scan_real.close(fd);
	};
}

TEST_F(Engine, ScannerCostsAtMostTwoHostCallsAName)
{
	ASSERT_EQ(::mkdir("big", 0755), 0);
	std::vector<std::string> names;
	for (int i = 0; i < 3000; i++) {
		std::string n = "big/File" + std::to_string(i) + ".Dat";
		put(n.c_str(), "x");
		names.push_back("BIG\\FILE" + std::to_string(i) + ".DAT");
	}
	scan_real = plat::sys;
	count_scan_calls();
	plat::scan_forget();
	char path[plat::host_path_size];
	// The first name reads the directories on its way.
	scan_calls = 0;
	ASSERT_TRUE(plat::scan_resolve(names[0].c_str(), path, sizeof path));
	EXPECT_STREQ(path, "big/File0.Dat");
	scan_calls = 0;
	for (std::size_t i = 1; i < names.size(); i++)
		ASSERT_TRUE(plat::scan_resolve(names[i].c_str(), path, sizeof path));
	EXPECT_EQ(scan_calls, 0);
	// Made since the listing was read: found by a guess.
	put("big/new.dat", "y");
	scan_calls = 0;
	ASSERT_TRUE(plat::scan_resolve("BIG\\NEW.DAT", path, sizeof path));
	EXPECT_STREQ(path, "big/new.dat");
	EXPECT_LE(scan_calls, 2);
	scan_calls = 0;
	EXPECT_FALSE(plat::scan_resolve("BIG\\NONE.DAT", path, sizeof path));
	EXPECT_LE(scan_calls, 2);
	// Names the lower-case guess finds: after a few of them the listing
	// of their directory is read, and answers the rest.
	plat::sys = scan_real;
	ASSERT_EQ(::mkdir("low", 0755), 0);
	for (int i = 0; i < 3000; i++)
		put("low/file" + std::to_string(i) + ".dat", "x");
	count_scan_calls();
	plat::scan_forget();
	scan_calls = 0;
	for (int i = 0; i < 3000; i++) {
		std::string n = "LOW\\FILE" + std::to_string(i) + ".DAT";
		ASSERT_TRUE(plat::scan_resolve(n.c_str(), path, sizeof path));
		ASSERT_EQ(std::string(path), "low/file" + std::to_string(i) + ".dat");
	}
	EXPECT_LT(scan_calls, 60);
	plat::sys = scan_real;
}

// The effective user of every thread: the helpers' opens and the
// program's look are made with the same credentials.
void become(uid_t uid)
{
	ASSERT_EQ(::setresuid(static_cast<uid_t>(-1), uid,
	    static_cast<uid_t>(-1)), 0);
}

// A directory that may be searched but not read: the scanner cannot list
// it, and goes on guessing its names, one or two host calls each.
TEST_F(Engine, ScannerGuessesInADirectoryItCannotList)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root: to be another user (nobody)";
	ASSERT_EQ(::chmod(".", 0755), 0);
	ASSERT_EQ(::mkdir("sx", 0711), 0);
	for (int i = 0; i < 40; i++)
		put("sx/file" + std::to_string(i) + ".dat", "x");
	scan_real = plat::sys;
	count_scan_calls();
	plat::scan_forget();
	become(65534);
	scan_calls = 0;
	char path[plat::host_path_size];
	for (int i = 0; i < 40; i++) {
		std::string n = "SX\\FILE" + std::to_string(i) + ".DAT";
		EXPECT_TRUE(plat::scan_resolve(n.c_str(), path, sizeof path)) << n;
	}
	become(0);
	EXPECT_LE(scan_calls, 2 * 40 + 10);
	plat::sys = scan_real;
}

// The files the helpers open to bring them in, by the names they looked
// at, and whether they ever opened for reading what is not a regular file.
std::mutex opened_lock;
std::set<std::string> opened;
std::map<std::string, std::string> looked;	// descriptor path: name
bool opened_other;
int recording_openat(int dirfd, const char *path, int flags, mode_t mode)
{
	int fd = ::openat(dirfd, path, flags, mode);
	std::lock_guard<std::mutex> held(opened_lock);
	// A helper's descriptors are its own: its thread tells them apart.
	std::string thread = std::to_string(::gettid()) + " ";
	// A reopening names the descriptor by its number, alone or at the
	// end of its path in /proc.
	if ((flags & O_PATH) && fd >= 0) {
		looked[thread + std::to_string(fd)] = path;
	} else if ((flags & O_NOCTTY) && fd >= 0) {
		struct stat st;
		opened_other |= ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
		const char *number = std::strrchr(path, '/');
		auto name = looked.find(thread + (number != nullptr ? number + 1 : path));
		opened.insert(name != looked.end() ? name->second : path);
	}
	return fd;
}

TEST_F(Engine, HelpersBringInTheListedRegularFiles)
{
	ASSERT_EQ(::mkdir("Sub", 0755), 0);
	ASSERT_EQ(::mkfifo("fifo", 0644), 0);
	std::string list = "fifo\nmissing\n/dev/null\n";
	std::set<std::string> want;
	for (int i = 0; i < 200; i++) {
		std::string name = (i % 2 ? "Sub/f" : "f") + std::to_string(i);
		put(name, random_text(static_cast<std::size_t>(i), 1));
		list += name + "\n";
		want.insert(name);
	}
	put("list", list);
	opened.clear();
	looked.clear();
	opened_other = false;
	plat::sys.openat = recording_openat;
	dos::FILE *f = dos::fopen("list", "r");
	ASSERT_NE(f, nullptr);
	dos::fnames_ahead(f, dos::names_lines);
	// The program takes the names as it goes; here it goes nowhere, and
	// the window holds them all.
	ASSERT_TRUE(plat::engine_settle());
	plat::reset_host_calls();
	dos::fclose(f);
	std::lock_guard<std::mutex> held(opened_lock);
	EXPECT_EQ(opened, want);
	EXPECT_FALSE(opened_other);
}

// The program goes down a list longer than the window, and before each
// file lets the helpers do all they can: every file it opens then has its
// checksum from a helper, with no read of the program's, except a file
// changed or replaced since a helper read it.  Some names it never opens,
// as a pass that refuses a name does not.
TEST_F(Engine, ChecksumsFromHelpersOnlyForTheSameFileUnchanged)
{
	std::vector<std::string> data;
	std::string list;
	constexpr int count = 1500;
	for (int i = 0; i < count; i++) {
		data.push_back(random_text(static_cast<std::size_t>(i * 7 % 3000),
		    static_cast<unsigned>(i)));
		put("f" + std::to_string(i), data.back());
		list += "f" + std::to_string(i) + "\n";
	}
	put("list", list);
	// A change made in the clock tick of the reads would not show.
	test::wait_older("list");
	// However long the program takes, the helpers' checksums are fresh.
	test::stop_clock();
	dos::FILE *l = dos::fopen("list", "r");
	ASSERT_NE(l, nullptr);
	dos::fnames_ahead(l, dos::names_lines);
	char name[filvet::name_size];
	int i = 0;
	for (; dos::fgets(name, sizeof name, l) != nullptr; i++) {
		filvet::fix_name(name);
		if (i % 7 == 3)
			continue;
		SCOPED_TRACE(name);
		ASSERT_TRUE(plat::engine_settle());
		std::string path = "f" + std::to_string(i);
		bool changed = i == 500 || i == 1200 || i == 1300;
		if (i == 500) {
			// The same size, other bytes.
			data[i] = random_text(data[i].size(), 99);
			put(path, data[i]);
		}
		if (i == 1200) {
			data[i] = "in its place";
			put("new", data[i]);
			ASSERT_EQ(::rename("new", path.c_str()), 0);
		}
		if (i == 1300) {
			// The same bytes written again.
			put(path, data[i]);
		}
		dos::FILE *f = dos::fopen(name, "rb");
		ASSERT_NE(f, nullptr);
		std::uint16_t crc = 0;
		bool taken = dos::fcrc_rest(f, 0, 10240, &crc);
		EXPECT_EQ(taken, !changed);
		if (taken) {
			EXPECT_EQ(crc, reference(data[i]));
			EXPECT_EQ(plat::handle_got(plat::stream_handle(f)), 0u);
		}
		dos::fclose(f);
	}
	EXPECT_EQ(i, count);
	dos::fclose(l);
}

// A test's function in any slot the program opens, looks at or reads its
// files through: the program makes its own reads, as the test expects.
// With the host's own call in every slot, the same file's checksum comes
// from a helper.
TEST_F(Engine, NoChecksumFromHelpersWhenTheProgramsReadsAreWatched)
{
	put("a", "some bytes");
	put("list", "a\na\n");
	test::wait_older("list");
	const struct {
		std::string slot;
		void (*watch)();
	} cases[] = {
		{"none", [] {}},
		{"openat", [] {
			plat::sys.openat = [](int d, const char *p, int f, mode_t m) {
				return ::openat(d, p, f, m);
			};
		}},
		{"read", [] {
			plat::sys.read = [](int fd, void *buf, size_t n) {
				return ::read(fd, buf, n);
			};
		}},
		{"fstat", [] {
			plat::sys.fstat = [](int fd, struct stat *st) { return ::fstat(fd, st); };
		}},
		{"fstatat", [] {
			plat::sys.fstatat = [](int d, const char *p, struct stat *st, int f) {
				return ::fstatat(d, p, st, f);
			};
		}},
		{"close", [] { plat::sys.close = [](int fd) { return ::close(fd); }; }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.slot);
		plat::reset_host_calls();
		// However long the program takes, the helpers' checksums are
		// fresh.
		test::stop_clock();
		c.watch();
		dos::FILE *l = list_ahead("list");
		ASSERT_NE(l, nullptr);
		char name[filvet::name_size];
		ASSERT_TRUE(next_name(l, name));
		ASSERT_TRUE(plat::engine_settle());
		dos::FILE *f = dos::fopen(name, "rb");
		ASSERT_NE(f, nullptr);
		std::uint16_t crc = 0;
		bool taken = dos::fcrc_rest(f, 0, 10240, &crc);
		EXPECT_EQ(taken, c.slot == "none");
		if (taken) {
			EXPECT_EQ(crc, reference("some bytes"));
		}
		dos::fclose(f);
		dos::fclose(l);
	}
}

// Whether this process's own table holds a descriptor of the file at path
// (the helpers' tables are their own).
bool program_has_open(const std::string &path)
{
	struct stat want;
	if (::stat(path.c_str(), &want) != 0)
		return false;
	for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
		struct stat st;
		if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
		    st.st_ino == want.st_ino)
			return true;
	}
	return false;
}


// The program's turn for a file whose checksum a helper has taken is one
// look at it by name, which answers as an open at that moment would: the
// same file unchanged is not opened at all, and every other case is
// opened (or refused) as it is now.  The program has just read another
// file of the same directory, so that its lookup answers from what it
// has kept, as it does in a run, and the look is what meets the change.
struct look_case {
	const char *what;
	// The change takes this user's right to open the file.  The
	// superuser keeps every right, so it opens as nobody; an ordinary
	// user loses the owner's right as everyone else does.
	bool refused;
	void (*change)(const std::string &top);
	bool opens;		// fopen succeeds
	const char *now;	// what reads give, when it opens
	// The program opens the file itself, and then takes the helper's
	// checksum for the file it has open, unchanged.
	bool own_open = false;
	void (*undo)(const std::string &top) = nullptr;	// after the case
};

// Runs each case in a tree of its own under the test's directory dir.
void looks_answer_as_opens(const std::string &dir, std::span<const look_case> cases)
{
	constexpr uid_t nobody = 65534;
	const std::string was = "some bytes!";
	const bool as_nobody = ::geteuid() == 0;
	ASSERT_EQ(::chmod(".", 0755), 0);
	int n = 0;
	for (; n < static_cast<int>(cases.size()); n++) {
		std::string t = "d" + std::to_string(n);
		ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
		ASSERT_EQ(::mkdir((t + "/sub").c_str(), 0755), 0);
		put(t + "/sub/g", "the one before");
		put(t + "/sub/f", was);
		put(t + ".lst", t + "/sub/g\n" + t + "/sub/f\n");
	}
	test::wait_older("d" + std::to_string(n - 1) + ".lst");
	test::stop_clock();
	n = 0;
	for (const look_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string t = "d" + std::to_string(n++);
		const bool other = c.refused && as_nobody;
		if (other)
			become(nobody);
		dos::FILE *l = list_ahead(t + ".lst");
		ASSERT_NE(l, nullptr);
		char name[filvet::name_size];
		ASSERT_TRUE(plat::engine_settle());
		ASSERT_TRUE(next_name(l, name));
		EXPECT_EQ(filvet::file_crc(name), reference("the one before"));
		ASSERT_TRUE(next_name(l, name));
		if (other)
			become(0);
		c.change(dir + "/" + t);
		if (other)
			become(nobody);
		dos::FILE *f = dos::fopen(name, "rb");
		if (other)
			become(0);
		// Searchable again, so that the tree can be removed.
		ASSERT_EQ(::chmod(t.c_str(), 0755), 0);
		if (!c.opens) {
			EXPECT_EQ(f, nullptr);
			EXPECT_EQ(dos::errnum, dos::e_acces);
		} else {
			ASSERT_NE(f, nullptr);
			EXPECT_EQ(!program_has_open(t + "/sub/f"),
			    c.now == nullptr && !c.own_open);
			std::uint16_t crc = 0;
			bool taken = dos::fcrc_rest(f, 0, 10240, &crc);
			EXPECT_EQ(taken, c.now == nullptr);
			if (taken) {
				EXPECT_EQ(crc, reference(was));
			} else {
				char buf[64];
				std::size_t got = dos::fread(buf, 1, sizeof buf, f);
				EXPECT_EQ(std::string(buf, got), c.now);
			}
			dos::fclose(f);
		}
		dos::fclose(l);
		if (c.undo != nullptr)
			c.undo(dir + "/" + t);
	}
}

TEST_F(Engine, TheLookAtAFileAnswersAsItsOpenWould)
{
	const look_case cases[] = {
		{"unchanged", false, [](const std::string &) {}, true, nullptr},
		{"another file at the name", false, [](const std::string &t) {
			put(t + "/sub/new", "other bytes");	// the same size
			ASSERT_EQ(::rename((t + "/sub/new").c_str(),
			    (t + "/sub/f").c_str()), 0);
		}, true, "other bytes"},
		{"a FIFO at the name", false, [](const std::string &t) {
			ASSERT_EQ(::mkfifo((t + "/sub/p").c_str(), 0644), 0);
			ASSERT_EQ(::rename((t + "/sub/p").c_str(),
			    (t + "/sub/f").c_str()), 0);
		}, true, ""},
		{"its read permission taken", true, [](const std::string &t) {
			ASSERT_EQ(::chmod((t + "/sub/f").c_str(), 0), 0);
		}, false, nullptr},
		{"a directory on the way made unsearchable", true,
		    [](const std::string &t) {
			ASSERT_EQ(::chmod(t.c_str(), 0644), 0);
		}, false, nullptr},
	};
	looks_answer_as_opens(dir, cases);
}

// The same for a device put at the name: only the superuser makes one.
TEST_F(Engine, TheLookAtADeviceAnswersAsItsOpenWould)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root: to make a device node (mknod)";
	const look_case cases[] = {
		{"a device at the name", false, [](const std::string &t) {
			ASSERT_EQ(::mknod((t + "/sub/n").c_str(), S_IFCHR | 0644,
			    ::makedev(1, 3)), 0);
			ASSERT_EQ(::rename((t + "/sub/n").c_str(),
			    (t + "/sub/f").c_str()), 0);
		}, true, ""},
	};
	looks_answer_as_opens(dir, cases);
}

// A mount moved onto the way that leaves device and inode as they were (a
// bind or id-mapped mount of the same file system, which may let this
// user read less): the look sees another mount, and the program opens the
// file itself, then takes the helper's checksum for the same file.
TEST_F(Engine, TheLookAtAFileThroughAnotherMountAnswersAsItsOpenWould)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root: to bind-mount a directory";
	const look_case cases[] = {
		{"a bind mount of the same directory moved onto the way", false,
		    [](const std::string &t) {
			ASSERT_EQ(::mount((t + "/sub").c_str(), (t + "/sub").c_str(),
			    nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
		}, true, nullptr, true, [](const std::string &t) {
			::umount2((t + "/sub").c_str(), MNT_DETACH);
		}},
	};
	looks_answer_as_opens(dir, cases);
}

// A file whose open a look stood in for is opened after all when it is
// read otherwise than through its checksum, and reads as it is then.
TEST_F(Engine, ALookedFileThatIsReadIsOpenedThen)
{
	put("f", "first bytes");
	put("list", "f\nf\n");
	test::wait_older("list");
	test::stop_clock();
	dos::FILE *l = list_ahead("list");
	ASSERT_NE(l, nullptr);
	char name[filvet::name_size];
	ASSERT_TRUE(next_name(l, name));
	ASSERT_TRUE(plat::engine_settle());
	dos::FILE *f = dos::fopen(name, "rb");
	ASSERT_NE(f, nullptr);
	EXPECT_FALSE(program_has_open("f"));
	// Changed after the look: the read is of the file as it is now.
	put("f", "later bytes");
	char buf[64];
	std::size_t got = dos::fread(buf, 1, sizeof buf, f);
	EXPECT_EQ(std::string(buf, got), "later bytes");
	EXPECT_TRUE(program_has_open("f"));
	dos::fclose(f);
	EXPECT_FALSE(program_has_open("f"));
	dos::fclose(l);
}

// Whether any page of the file at path is in the page cache.
bool cached(const std::string &path, std::size_t size)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return true;
	void *map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	::close(fd);
	if (map == MAP_FAILED)
		return true;
	std::vector<unsigned char> pages((size + 4095) / 4096);
	bool any = ::mincore(map, size, pages.data()) != 0;
	for (unsigned char p : pages)
		any = any || (p & 1) != 0;
	::munmap(map, size);
	return any;
}

// Files that the page cache does not hold are asked of the device and
// read by reads that wait for it: their checksums stand as those of the
// files in the cache do.
TEST_F(Engine, ChecksumsOfFilesNotInThePageCache)
{
	std::vector<std::string> data;
	std::string list;
	for (int i = 0; i < 20; i++) {
		data.push_back(random_text(static_cast<std::size_t>(i * 9000 + 1),
		    static_cast<unsigned>(i + 7)));
		put("c" + std::to_string(i), data.back());
		list += "c" + std::to_string(i) + "\n";
	}
	put("list", list);
	::sync();
	for (int i = 0; i < 20; i++) {
		std::string path = "c" + std::to_string(i);
		int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
		::close(fd);
		if (cached(path, data[i].size()))
			GTEST_SKIP() << "this file system keeps its files in memory";
	}
	test::wait_older("list");
	test::stop_clock();
	dos::FILE *l = list_ahead("list");
	ASSERT_NE(l, nullptr);
	ASSERT_TRUE(plat::engine_settle());
	char name[filvet::name_size];
	for (int i = 0; next_name(l, name); i++) {
		SCOPED_TRACE(name);
		dos::FILE *f = dos::fopen(name, "rb");
		ASSERT_NE(f, nullptr);
		std::uint16_t crc = 0;
		EXPECT_TRUE(dos::fcrc_rest(f, 0, 10240, &crc));
		EXPECT_EQ(crc, reference(data[i]));
		dos::fclose(f);
	}
	dos::fclose(l);
}

}
