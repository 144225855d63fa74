// A build whose list comes through a FIFO while the tree changes between
// its names: every name is answered as a fresh lookup at the moment of its
// open would answer it, though the program keeps listings of the
// directories it has read.  The tree changes as a busy spool does, behind a
// symbolic link, while the host's queue of events overflows, and by file
// systems mounted and unmounted on the way to a listed directory; the last
// three also where the program finds no /proc.
//
// The host files are in lower case and the list names in upper case, so
// that every lookup goes past the exact tier to the case-blind one, which
// is answered from listings.
#include "file_age.h"
#include "mount_table.h"
#include "ring.h"
#include "run.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

const std::string building = "Building a list of valid crc's from the list in LIST\n";

std::string upper(std::string s)
{
	for (char &c : s)
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
	return s;
}

// How the program names a file it could not open.
std::string display(std::string s)
{
	for (char &c : s)
		if (c == '\\')
			c = '/';
		else if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return s;
}

// What the program says of one name: its report line, its diagnostic and
// its record in the CRC file.
struct answer {
	std::string out, err, crc;
};

answer found(const std::string &name, const std::string &bytes)
{
	const std::string c = crc_hex(bytes);
	return {name + ": crc = " + c + "\r\n", "", name + " " + c + "\r\n"};
}

answer not_opened(const std::string &name, const std::string &why)
{
	const std::string d = display(name);
	return {d + ": crc = 0000\r\n",
	    "filvet: cannot open " + d + " for read: " + why + "\r\n",
	    d + " 0000\r\n"};
}

// A directory as the test made it: each host name and its contents.
using view = std::map<std::string, std::string>;

// What a fresh lookup of the list name prefix\comp gives, when the
// directories of prefix are found and the last one holds v.  Every name
// here is a valid 8.3 name or far from one, so the 8.3 tier never decides.
answer fresh(const std::string &prefix, const std::string &comp, const view &v)
{
	const std::string name = prefix + "\\" + comp;
	if (auto it = v.find(comp); it != v.end())
		return found(name, it->second);
	const std::string *hit = nullptr;
	int hits = 0;
	for (const auto &[host, bytes] : v)
		if (upper(host) == comp) {
			hit = &bytes;
			hits++;
		}
	if (hits > 1)
		return not_opened(name, "Ambiguous file name");
	if (hits == 0)
		return not_opened(name, "No such file or directory");
	return found(name, *hit);
}

void make_dirs(const std::string &path)
{
	for (std::size_t at = 1; at <= path.size(); at++)
		if (at == path.size() || path[at] == '/') {
			std::string p = path.substr(0, at);
			if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
				throw std::runtime_error("cannot make " + p);
		}
}

// Makes the directory with the files of v in it.
void put_view(const std::string &dir, const view &v)
{
	make_dirs(dir);
	for (const auto &[name, bytes] : v)
		write_file(dir + "/" + name, bytes);
}

void must(int r, const std::string &what)
{
	if (r != 0)
		throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A build of the names the test hands it one at a time through the FIFO
// "list" in dir, and what a fresh lookup gave for each.
class live_build {
public:
	live_build(const std::string &dir, const options &opt = {})
	    : dir_(dir), list_(dir + "/list")
	{
		must(::mkfifo(list_.c_str(), 0644), "mkfifo");
		// Held open for writing as well: the program never sees the
		// end of the list until the test closes it.
		fifo_ = ::open(list_.c_str(), O_RDWR | O_CLOEXEC);
		if (fifo_ < 0)
			throw std::runtime_error("cannot open the FIFO");
		run_ = std::make_unique<child>(dir, std::vector<std::string>{
		    "-b", "crcs.dat", "list"}, opt);
	}
	~live_build()
	{
		if (fifo_ >= 0)
			::close(fifo_);
	}

	// Hands the program the name, and waits until it has opened it and
	// waits for the next: the answer is the one of the tree as it is now.
	void ask(const std::string &name, const answer &a)
	{
		const std::string line = name + "\n";
		if (::write(fifo_, line.data(), line.size()) !=
		    static_cast<ssize_t>(line.size()))
			throw std::runtime_error("cannot write the FIFO");
		run_->wait_blocked_reading(list_, fifo_);
		want_.out += a.out;
		want_.err += a.err;
		want_.crc += a.crc;
	}

	int pid() const { return run_->pid(); }

	// Ends the list and compares everything the program wrote.
	void check()
	{
		::close(fifo_);
		fifo_ = -1;
		result r = run_->finish();
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, want_.err);
		EXPECT_EQ(r.out, crlf(building) + want_.out + closing_lines("CRCS.DAT"));
		EXPECT_EQ(read_file(dir_ + "/CRCS.DAT"), want_.crc);
	}

private:
	std::string dir_, list_;
	int fifo_ = -1;
	std::unique_ptr<child> run_;
	answer want_;
};

// --- A busy spool.

// The directory's other names come and go between every two names of the
// list: some are made, some removed and some renamed.  The program reads the
// directory once and takes each change in as it comes: a change costs work
// in proportion to the change, never a new reading of the whole directory.
// So the readings are counted, through the fault library, by the
// directory's device and inode.  The bound is the first reading, one that
// a change overtook before the directory was watched, and one to spare; a
// program that read the directory again after every change would read it
// once for each name, 31 times.
//
// In the second test the listed names are among those that change: made,
// removed, renamed to each other, given a twin that differs only in case,
// and replaced by a rename over them.  Only the answers are compared then.
//
// Runs the build over the spool, the listed names changing or not, and
// gives the number of readings of it.
int busy_spool(bool listed_change)
{
	constexpr int rounds = 24;
	const char *jobs[] = {"JOB1.TXT", "JOB2.TXT", "JOB3.TXT", "JOB4.TXT",
	    "JOB5.TXT", "JOB6.TXT", "JOB7.TXT"};
	temp_dir dir;
	const std::string spool = dir / "spool";
	view v;
	for (int i = 0; i < 400; i++) {
		char n[32];
		std::snprintf(n, sizeof n, "q%05d.tmp", i);
		v[n] = n;
	}
	for (int i = 1; i <= 5; i++)
		v["job" + std::to_string(i) + ".txt"] = "job " + std::to_string(i);
	put_view(spool, v);
	const std::string count = dir / "readings";
	live_build b(dir.path(), with_faults({"FILVET_COUNT_DIR=" + spool,
	    "FILVET_COUNT_TO=" + count}));
	for (const char *j : jobs)
		b.ask("SPOOL\\" + std::string(j), fresh("SPOOL", j, v));

	int made = 400, gone = 0;
	auto add_file = [&](const std::string &n, const std::string &bytes) {
		write_file(spool + "/" + n, bytes);
		v[n] = bytes;
	};
	auto remove_file = [&](const std::string &n) {
		must(::unlink((spool + "/" + n).c_str()), "unlink " + n);
		v.erase(n);
	};
	auto rename_file = [&](const std::string &from, const std::string &to) {
		must(::rename((spool + "/" + from).c_str(),
		    (spool + "/" + to).c_str()), "rename " + from);
		v[to] = v[from];
		v.erase(from);
	};
	for (int round = 0; round < rounds; round++) {
		// A spool's traffic: jobs come in under a temporary
		// name, are renamed when complete, and are taken away.
		for (int k = 0; k < 4; k++) {
			char n[32], done[32];
			std::snprintf(n, sizeof n, "q%05d.tmp", made);
			std::snprintf(done, sizeof done, "spool-%05d.partial", made++);
			add_file(n, n);
			if (k % 2 == 0)
				rename_file(n, done);
		}
		for (int k = 0; k < 3; k++) {
			char n[32];
			std::snprintf(n, sizeof n, "q%05d.tmp", gone++);
			if (v.count(n))
				remove_file(n);
		}
		if (listed_change) {
			const std::string r = std::to_string(round);
			switch (round % 6) {
			case 0:
				add_file("job6.txt", "six " + r);
				break;
			case 1:
				if (v.count("job2.txt"))
					remove_file("job2.txt");
				else
					add_file("job2.txt", "two " + r);
				break;
			case 2:
				if (v.count("job3.txt"))
					rename_file("job3.txt", "job7.txt");
				else
					rename_file("job7.txt", "job3.txt");
				break;
			case 3:
				add_file("Job4.txt", "twin " + r);
				break;
			case 4:
				add_file("job5.new", "five " + r);
				rename_file("job5.new", "job5.txt");
				remove_file("job6.txt");
				break;
			case 5:
				remove_file("Job4.txt");
				break;
			}
		}
		const char *j = jobs[round % 7];
		b.ask("SPOOL\\" + std::string(j), fresh("SPOOL", j, v));
	}
	b.check();
	const std::string got = read_file(count);
	int readings = 0;
	EXPECT_EQ(std::sscanf(got.c_str(), "readings %d", &readings), 1) << got;
	return readings;
}

TEST(LiveTree, ABusySpoolIsReadOnceWhileOnlyOtherNamesChange)
{
	EXPECT_LE(busy_spool(false), 3)
	    << "the spool was read again for changes of other names";
}

TEST(LiveTree, ABusySpoolsListedNamesAreAnsweredAsTheyChange)
{
	busy_spool(true);
}

// --- The same directory path, another directory.

// The test's own mount namespace, cut off from the machine's: whatever the
// test mounts goes when it leaves.  Inside it every mount is shared again,
// so that what the test mounts reaches a program in a namespace of its own
// (hide_proc).
class private_mounts {
public:
	private_mounts()
	{
		if (::geteuid() != 0) {
			reason_ = "needs root: to mount file systems in a mount namespace "
			    "of the test's own";
			return;
		}
		home_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
		cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (home_ < 0 || cwd_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
			reason_ = std::string("no mount namespace: ") + std::strerror(errno);
			return;
		}
		inside_ = true;
		if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0)
			reason_ = std::string("cannot cut the mounts off: ") +
			    std::strerror(errno);
	}
	~private_mounts()
	{
		if (inside_ && (::setns(home_, CLONE_NEWNS) != 0 || ::fchdir(cwd_) != 0))
			std::abort();	// every later test would run in here
		if (home_ >= 0)
			::close(home_);
		if (cwd_ >= 0)
			::close(cwd_);
	}
	private_mounts(const private_mounts &) = delete;
	private_mounts &operator=(const private_mounts &) = delete;
	// Why the test cannot mount; empty when it can.
	const std::string &unavailable() const { return reason_; }

private:
	int home_ = -1, cwd_ = -1;
	bool inside_ = false;
	std::string reason_;
};

// The listed directory before the change, after it, and after a later
// change in the new one.  Whatever answers from the old one shows: C.TXT
// is found only after, E.TXT is spelt another way after, F.TXT has a
// twin after, and in the last one B.TXT is back and F.TXT is unique again.
const view before = {{"a.txt", "A before"}, {"b.txt", "B before"},
    {"e.txt", "E before"}, {"f.txt", "F before"}};
const view after = {{"a.txt", "A after"}, {"c.txt", "C after"},
    {"E.Txt", "E after"}, {"f.txt", "F after"}, {"F.txt", "F twin"}};
const view later = {{"a.txt", "A after"}, {"b.txt", "B later"},
    {"c.txt", "C after"}, {"E.Txt", "E after"}, {"f.txt", "F after"}};
const char *const asked[] = {"A.TXT", "B.TXT", "C.TXT", "E.TXT", "F.TXT"};

// Runs a build over the listed directory at host path dir (list names
// prefix\...), which holds before when the program starts: all the names
// once, then change() puts another directory (after) at that path, all the
// names again, then the new directory changes to later, and all once more.
void three_views(const std::string &root, const std::string &dir,
    const std::string &prefix, const options &opt,
    const std::function<void()> &change, bool ring = false)
{
#ifdef FILVET_SANITIZED
	if (opt.hide_proc)
		GTEST_SKIP() << "a sanitizer's runtime needs /proc";
#endif
	live_build b(root, opt);
	for (const char *n : asked)
		b.ask(prefix + "\\" + n, fresh(prefix, n, before));
	if (opt.hide_proc) {
		EXPECT_EQ(dir_entries("/proc/" + std::to_string(b.pid()) +
		    "/root/proc"), std::vector<std::string>{})
		    << "the program has a /proc";
	}
	// The table of mounts is watched through the ring by now, where the
	// host has one: the change must reach the program through it.
	if (ring) {
		EXPECT_TRUE(test::has_ring(std::to_string(b.pid())));
	}
	change();
	for (const char *n : asked)
		b.ask(prefix + "\\" + n, fresh(prefix, n, after));
	// In the new directory, which is now the one at dir.
	must(::unlink((dir + "/F.txt").c_str()), "unlink F.txt");
	write_file(dir + "/b.txt", "B later");
	for (const char *n : asked)
		b.ask(prefix + "\\" + n, fresh(prefix, n, later));
	b.check();
}

options where(bool proc)
{
	options o;
	o.hide_proc = !proc;
	return o;
}

std::string proc_name(const ::testing::TestParamInfo<bool> &p)
{
	return p.param ? "WithProc" : "WithoutProc";
}

class LiveTreeHost : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override
	{
		if (!GetParam() && ::geteuid() != 0)
			GTEST_SKIP() << "needs root: to hide /proc from the program "
			    "(an empty file system mounted over it)";
		if (!GetParam()) {
			ns_ = std::make_unique<private_mounts>();
			if (!ns_->unavailable().empty())
				GTEST_SKIP() << ns_->unavailable();
		}
	}
	void TearDown() override { ns_.reset(); }
	temp_dir dir_;
	std::unique_ptr<private_mounts> ns_;
};

// LINK -> real/d; then real is moved away and a new real/d made: nothing
// that the program watches on the path it walked changes, only a directory
// that the link goes through.
TEST_P(LiveTreeHost, ADirectoryReplacedBehindASymbolicLink)
{
	put_view(dir_ / "real/d", before);
	ASSERT_EQ(::symlink("real/d", (dir_ / "link").c_str()), 0);
	three_views(dir_.path(), dir_ / "link", "LINK", where(GetParam()), [&] {
		must(::rename((dir_ / "real").c_str(), (dir_ / "real.old").c_str()),
		    "rename real");
		put_view(dir_ / "real/d", after);
	});
}

// The queue of events overflows: more changes in the listed directory than
// the host's queue holds, and then, while its events are lost, the
// directory is moved away and a new one made under its name.  The program
// cannot tell what was lost, so nothing it watched before may be trusted,
// not even the watch of a path: the one of "big" went with the old
// directory.  The queue is overflowed by the changes themselves, not made
// smaller: its size is the machine's, for every program that starts.
TEST_P(LiveTreeHost, ADirectoryReplacedWhileEventsAreLost)
{
	long queue = std::atol(read_file("/proc/sys/fs/inotify/max_queued_events").c_str());
	if (queue <= 0 || queue > (1L << 20))
		GTEST_SKIP() << "no queue of a size to overflow: " << queue;
	const std::string big = dir_ / "big";
	put_view(big, before);
	three_views(dir_.path(), big, "BIG", where(GetParam()), [&] {
		// Each file is two events, made and removed.
		for (long i = 0; i < queue / 2 + 64; i++) {
			const std::string n = big + "/flood" + std::to_string(i);
			int fd = ::open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
			if (fd < 0)
				throw std::runtime_error("cannot make " + n);
			::close(fd);
			must(::unlink(n.c_str()), "unlink " + n);
		}
		must(::rename(big.c_str(), (big + ".old").c_str()), "rename big");
		put_view(big, after);
	});
}

INSTANTIATE_TEST_SUITE_P(, LiveTreeHost, ::testing::Bool(), proc_name);

// --- Mounts on the way.

struct mount_case {
	const char *name;
	// Makes the tree under root before the program starts: top/d holds
	// before as the program first sees it.
	void (*setup)(const std::string &root);
	// Puts after at top/d.
	void (*change)(const std::string &root);
};

void mount_tmpfs(const std::string &at)
{
	must(::mount("none", at.c_str(), "tmpfs", 0, "size=1m,mode=755"),
	    "mount a tmpfs on " + at);
}

void bind_mount(const std::string &from, const std::string &at)
{
	must(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr),
	    "bind " + from + " on " + at);
}

void unmount(const std::string &at, int flags)
{
	must(::umount2(at.c_str(), flags), "unmount " + at);
}

// other bound on top/d, or on top, which the program first sees: the
// directory at the path is after once it is unmounted.
void bound_on_the_directory(const std::string &root)
{
	put_view(root + "/top/d", after);
	put_view(root + "/other", before);
	bind_mount(root + "/other", root + "/top/d");
}

void bound_on_its_parent(const std::string &root)
{
	put_view(root + "/top/d", after);
	put_view(root + "/other/d", before);
	bind_mount(root + "/other", root + "/top");
}

const mount_case mount_cases[] = {
	{"TmpfsOnTheDirectory",
	    [](const std::string &root) { put_view(root + "/top/d", before); },
	    [](const std::string &root) {
		    mount_tmpfs(root + "/top/d");
		    put_view(root + "/top/d", after);
	    }},
	{"TmpfsOnItsParent",
	    [](const std::string &root) { put_view(root + "/top/d", before); },
	    [](const std::string &root) {
		    mount_tmpfs(root + "/top");
		    put_view(root + "/top/d", after);
	    }},
	{"BindOnTheDirectory",
	    [](const std::string &root) {
		    put_view(root + "/top/d", before);
		    put_view(root + "/other", after);
	    },
	    [](const std::string &root) { bind_mount(root + "/other", root + "/top/d"); }},
	{"BindOnTheDirectoryUnmounted", bound_on_the_directory,
	    [](const std::string &root) { unmount(root + "/top/d", 0); }},
	{"BindOnTheDirectoryDetached", bound_on_the_directory,
	    [](const std::string &root) { unmount(root + "/top/d", MNT_DETACH); }},
	{"BindOnItsParentUnmounted", bound_on_its_parent,
	    [](const std::string &root) { unmount(root + "/top", 0); }},
	{"BindOnItsParentDetached", bound_on_its_parent,
	    [](const std::string &root) { unmount(root + "/top", MNT_DETACH); }},
};

void PrintTo(const mount_case &c, std::ostream *os)
{
	*os << c.name;
}

class LiveTreeMount
    : public ::testing::TestWithParam<std::tuple<mount_case, bool>> {};

TEST_P(LiveTreeMount, TheDirectoryAtThePathIsTheOneAnswered)
{
	// Named references, not a structured binding: the lambda below
	// captures c, and clang 14 captures no structured binding.
	const mount_case &c = std::get<0>(GetParam());
	const bool proc = std::get<1>(GetParam());
	temp_dir dir;
	private_mounts ns;
	if (!ns.unavailable().empty())
		GTEST_SKIP() << ns.unavailable();
	c.setup(dir.path());
	three_views(dir.path(), dir / "top/d", "TOP\\D", where(proc),
	    [&] { c.change(dir.path()); }, proc && test::host_has_ring());
}

INSTANTIATE_TEST_SUITE_P(, LiveTreeMount,
    ::testing::Combine(::testing::ValuesIn(mount_cases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<mount_case, bool>> &p) {
	    return std::string(std::get<0>(p.param).name) +
		(std::get<1>(p.param) ? "WithProc" : "WithoutProc");
    });

// The same where the host has no io_uring: the mount table is polled at
// each open instead of watched through a ring.  (The program also polls
// it for its first few opens, before it sets the ring up.)
TEST(LiveTreeMountPolled, EveryCaseAnswersAsAFreshLookup)
{
	for (const mount_case &c : mount_cases) {
		SCOPED_TRACE(c.name);
		temp_dir dir;
		private_mounts ns;
		if (!ns.unavailable().empty())
			GTEST_SKIP() << ns.unavailable();
		c.setup(dir.path());
		three_views(dir.path(), dir / "top/d", "TOP\\D",
		    with_faults({"FILVET_NO_URING=1"}), [&] { c.change(dir.path()); });
	}
}

// Directories spelled on the host exactly as in the names: the walk to
// them is taken again for the next name without a look at the mount
// table.  A tmpfs mounted on the way that holds the directory under
// another spelling must be found all the same.
class LiveTreeExact : public ::testing::TestWithParam<bool> {};

TEST_P(LiveTreeExact, ADirectorySpelledAsInTheNamesIsFoundAnotherWayUnderAMount)
{
	temp_dir dir;
	private_mounts ns;
	if (!ns.unavailable().empty())
		GTEST_SKIP() << ns.unavailable();
	put_view(dir / "TOP/D", before);
	three_views(dir.path(), dir / "TOP/d", "TOP\\D", where(GetParam()), [&] {
		mount_tmpfs(dir / "TOP");
		put_view(dir / "TOP/d", after);
	});
}

INSTANTIATE_TEST_SUITE_P(, LiveTreeExact, ::testing::Bool(), proc_name);

// --- Whole seconds, no watches.

// Where the host cannot watch, a listing stands only while the directory's
// status is the one it was read with; on a file system that keeps whole
// seconds a change in the second of a reading leaves the times as they
// were.  The directory changes again and again within a second or two,
// first right after it was made, then after it has stood long enough for
// a listing to be trusted.  The file system is an ext4 image with small
// inodes, which have no room for finer times, mounted in the test's own
// namespace.
TEST(LiveTreeCoarse, ChangesWithinASecondAreSeenWithoutWatches)
{
	temp_dir dir;
	private_mounts ns;
	if (!ns.unavailable().empty())
		GTEST_SKIP() << ns.unavailable();
	const std::string img = dir / "fs.img", mnt = dir / "mnt";
	must(::mkdir(mnt.c_str(), 0755), "mkdir mnt");
	const std::string make = "mkfs.ext4 -q -F -I 128 -O ^has_journal '" + img +
	    "' 8M >/dev/null 2>&1";
	if (std::system(make.c_str()) != 0)
		GTEST_SKIP() << "mkfs.ext4 cannot make an image";
	const std::string mount = "mount -o loop '" + img + "' '" + mnt +
	    "' >/dev/null 2>&1";
	if (std::system(mount.c_str()) != 0)
		GTEST_SKIP() << "no loop device to mount the image on";
	const std::string d = mnt + "/d";
	view v = before;
	put_view(d, v);
	struct stat st;
	ASSERT_EQ(::stat(d.c_str(), &st), 0);
	ASSERT_EQ(st.st_ctim.tv_nsec, 0) << "the image keeps finer times";

	live_build b(dir.path(), with_faults({"FILVET_NO_INOTIFY=1"}));
	auto ask_all = [&] {
		for (const char *n : asked)
			b.ask("MNT\\D\\" + std::string(n), fresh("MNT\\D", n, v));
	};
	// One change after another, each followed by the names it touches.
	auto changes = [&](const std::string &round) {
		write_file(d + "/c.txt", "C " + round);
		v["c.txt"] = "C " + round;
		b.ask("MNT\\D\\C.TXT", fresh("MNT\\D", "C.TXT", v));
		const bool lower = v.count("e.txt") > 0;
		const std::string from = lower ? "e.txt" : "E.Txt", to = lower ? "E.Txt" : "e.txt";
		must(::rename((d + "/" + from).c_str(), (d + "/" + to).c_str()), "rename e");
		v[to] = v[from];
		v.erase(from);
		b.ask("MNT\\D\\E.TXT", fresh("MNT\\D", "E.TXT", v));
		write_file(d + "/F.txt", "F twin");
		v["F.txt"] = "F twin";
		b.ask("MNT\\D\\F.TXT", fresh("MNT\\D", "F.TXT", v));
		must(::unlink((d + "/F.txt").c_str()), "unlink F.txt");
		v.erase("F.txt");
		must(::unlink((d + "/c.txt").c_str()), "unlink c.txt");
		v.erase("c.txt");
		ask_all();
	};
	ask_all();
	changes("fresh");
	// Long enough for the directory's times to tell any later change.
	test::wait_older(d);
	ask_all();
	changes("settled");
	b.check();
}

}

// --- Watches only where they pay: a process that ends holding one waits
// for the kernel's grace period, longer than a small job takes.  Counted
// through the fault library, on one CPU and with the helpers.

namespace {

TEST(LiveTreeWatches, AOneFileCompareSetsNoWatch)
{
	temp_dir dir;
	make_dirs(dir / "tools/bin");
	write_file(dir / "tools/bin/tool.exe", "the tool");
	const std::string c = crc_hex("the tool");
	write_file(dir / "CRCS.DAT", "TOOLS\\BIN\\TOOL.EXE " + c + "\r\n");
	const std::string count = dir / "watches";
	for (bool one_cpu : {true, false}) {
		SCOPED_TRACE(one_cpu ? "one CPU" : "helpers");
		options opt = with_faults({"FILVET_COUNT_WATCHES_TO=" + count});
		opt.one_cpu = one_cpu;
		result r = run(dir.path(), {"-c", "crcs.dat"}, opt);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, crlf("Comparing crc's with the list in CRCS.DAT\n"
		    "TOOLS\\BIN\\TOOL.EXE: oldcrc = " + c + ", newcrc = " + c + "\n"));
		EXPECT_FALSE(exists(count)) << read_file(count);
	}
}

TEST(LiveTreeWatches, AListOfManyNamesIsWatched)
{
	temp_dir dir;
	std::string crcs, out;
	for (int d = 0; d < 4; d++)
		for (int f = 0; f < 100; f++) {
			const std::string sub = "tree/d" + std::to_string(d);
			const std::string name = "f" + std::to_string(f) + ".dat";
			if (f == 0)
				make_dirs(dir / sub);
			const std::string bytes = sub + "/" + name;
			write_file(dir / bytes, bytes);
			const std::string rec = upper("TREE\\D" + std::to_string(d) +
			    "\\" + name);
			const std::string c = crc_hex(bytes);
			crcs += rec + " " + c + "\r\n";
			out += rec + ": oldcrc = " + c + ", newcrc = " + c + "\n";
		}
	// Each name listed ten times: some 4,000 lookups through three
	// listings each.
	std::string all_crcs, all_out;
	for (int round = 0; round < 10; round++) {
		all_crcs += crcs;
		all_out += out;
	}
	write_file(dir / "CRCS.DAT", all_crcs);
	const std::string count = dir / "watches";
	result r = run(dir.path(), {"-c", "crcs.dat"},
	    with_faults({"FILVET_COUNT_WATCHES_TO=" + count}));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, crlf("Comparing crc's with the list in CRCS.DAT\n" + all_out));
	ASSERT_TRUE(exists(count));
	int watches = 0;
	EXPECT_EQ(std::sscanf(read_file(count).c_str(), "watches %d", &watches), 1);
	EXPECT_GE(watches, 1);
}

// More directories than a table of a few hundred watches holds: each is
// watched as it is first read, and none is given up again.
TEST(LiveTreeWatches, ATreeOfManyDirectoriesKeepsEveryWatch)
{
	temp_dir dir;
	const int subs = 320, files = 8;
	std::string crcs, out;
	for (int i = 0; i < subs; i++) {
		const std::string d = "d" + std::to_string(i / 16);
		const std::string sub = "tree/" + d + "/s" + std::to_string(i);
		make_dirs(dir / sub);
		for (int f = 0; f < files; f++) {
			const std::string name = "f" + std::to_string(f) + ".dat";
			write_file(dir / (sub + "/" + name), sub + name);
			const std::string rec = upper("TREE\\" + d + "\\S" +
			    std::to_string(i) + "\\" + name);
			const std::string c = crc_hex(sub + name);
			crcs += rec + " " + c + "\r\n";
			out += rec + ": oldcrc = " + c + ", newcrc = " + c + "\n";
		}
	}
	// Long enough to be watched from its first name.
	ASSERT_GE(crcs.size(), std::size_t{64} << 10);
	write_file(dir / "CRCS.DAT", crcs);
	const std::string count = dir / "watches";
	// ".", tree, its 20 directories and their 320.
	const int dirs = 2 + subs / 16 + subs;
	for (bool one_cpu : {true, false}) {
		SCOPED_TRACE(one_cpu ? "one CPU" : "helpers");
		options opt = with_faults({"FILVET_COUNT_WATCHES_TO=" + count});
		opt.one_cpu = one_cpu;
		mount_table_seen mounts;
		result r = run(dir.path(), {"-c", "crcs.dat"}, opt);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, crlf("Comparing crc's with the list in CRCS.DAT\n" + out));
		ASSERT_TRUE(exists(count));
		int watches = -1, removed = -1;
		EXPECT_EQ(std::sscanf(read_file(count).c_str(),
		    "watches %d removed %d", &watches, &removed), 2);
		EXPECT_EQ(removed, 0);
		// Each directory watched once, before it is read, and not
		// asked for again after the reading; "." once more, as the
		// listing read before the watches began is taken in.
		EXPECT_GE(watches, dirs);
		if (!mounts.changed()) {
			EXPECT_LE(watches, dirs + 1);
		}
		std::remove(count.c_str());
	}
}

}
