// filvet-audit with its files read ahead on several CPUs: the same bytes
// as on one CPU, and a file changed after a helper read it, before the
// merge came to it, reported as it is then.
#include "file_age.h"
#include "run.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace e2e;

namespace {

options auditor(bool one_cpu = false, out_to out = out_to::file)
{
	options o;
	o.bin = FILVET_AUDIT_BIN;
	o.one_cpu = one_cpu;
	o.out = out;
	return o;
}

bool several_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

std::string numbered(const char *prefix, int i)
{
	char s[32];
	std::snprintf(s, sizeof s, "%s%04d", prefix, i);
	return s;
}

// 3,000 small files in 30 directories, their contents all different, with
// a file that a helper reads whole, one that the engine splits, links,
// and a directory below each.
void make_tree(const temp_dir &dir)
{
	ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
	for (int d = 0; d < 30; d++) {
		std::string sub = dir / ("tree/" + numbered("d", d));
		ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
		ASSERT_EQ(::mkdir((sub + "/deeper").c_str(), 0755), 0);
		for (int f = 0; f < 100; f++)
			write_file(sub + "/" + numbered("f", f),
			    std::string(static_cast<std::size_t>((d * 100 + f) % 700), 'x') +
			    numbered("", d * 100 + f));
		write_file(sub + "/deeper/leaf", sub);
		ASSERT_EQ(::symlink("f0001", (sub + "/link").c_str()), 0);
	}
	std::string big(65u << 20, 'a');
	for (std::size_t at = 0; at < big.size(); at += 4093)
		big[at] = static_cast<char>(at >> 12);
	write_file(dir / "tree/d0007/big", big);
	write_file(dir / "tree/d0008/middle", big.substr(0, 5u << 20));
}

void change_tree(const temp_dir &dir)
{
	for (int d = 0; d < 30; d += 3) {
		std::string sub = dir / ("tree/" + numbered("d", d));
		write_file(sub + "/" + numbered("f", d), "changed");
		ASSERT_EQ(::chmod((sub + "/" + numbered("f", d + 1)).c_str(), 0600), 0);
		ASSERT_EQ(::unlink((sub + "/" + numbered("f", d + 2)).c_str()), 0);
		write_file(sub + "/" + numbered("new", d), "new");
	}
	write_file(dir / "tree/d0007/big", std::string(66u << 20, 'b'));
	write_file(dir / "tree/d0008/middle", std::string(5u << 20, 'b'));
}

TEST(AuditAhead, ManyCpusWriteTheSameBytesAsOne)
{
	if (!several_cpus())
		GTEST_SKIP() << "one CPU: no helper starts";
	temp_dir dir;
	make_tree(dir);
	test::wait_older(dir / "tree/d0007/big");

	// The baselines are the same, byte for byte.
	result one = run(dir.path(), {"init", "one", "tree"}, auditor(true));
	result many = run(dir.path(), {"init", "many", "tree"}, auditor());
	ASSERT_EQ(one.status, 0) << one.err;
	EXPECT_EQ(many.out, one.out);
	EXPECT_EQ(many.err, one.err);
	EXPECT_EQ(many.status, one.status);
	for (const char *f : {"records", "FILES.LST", "CRCS.DAT"})
		EXPECT_EQ(read_file(dir / ("many/current/" + std::string(f))),
		    read_file(dir / ("one/current/" + std::string(f)))) << f;

	// And so are the checks of a clean tree and of a changed one, the
	// changes old enough for the helpers' checksums to stand.
	for (bool changed : {false, true}) {
		if (changed) {
			change_tree(dir);
			test::wait_older(dir / "tree/d0007/big");
		}
		for (const char *json : {"", "--json"}) {
			std::vector<std::string> args = {"check", "one"};
			if (*json)
				args.push_back(json);
			result a = run(dir.path(), args, auditor(true));
			result b = run(dir.path(), args, auditor());
			EXPECT_EQ(a.status, changed ? 7 : 0) << a.err;
			EXPECT_TRUE(b.out == a.out) << changed << json << "\n" << a.out.substr(0, 2000);
			EXPECT_EQ(b.err, a.err);
			EXPECT_EQ(b.status, a.status);
		}
	}
	result a = run(dir.path(), {"check", "one"}, auditor(true));
	EXPECT_NE(a.out.find("changed: d0007/big: content "), std::string::npos);
	EXPECT_NE(a.out.find("3112 checked, 22 changed, 10 missing, 10 added, 0 not checked\n"),
	    std::string::npos) << a.out.substr(0, 3000);
}

// The descriptor of the program's open on path, or -1.
int fd_of(int pid, const std::string &path)
{
	const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	for (const std::string &n : dir_entries(fds)) {
		char to[PATH_MAX];
		ssize_t len = ::readlink((fds + "/" + n).c_str(), to, sizeof to - 1);
		if (len > 0 && std::string(to, static_cast<std::size_t>(len)) == path)
			return std::stoi(n);
	}
	return -1;
}

// Whether the program's descriptor fd has been read to offset at.
bool read_to(int pid, int fd, long at)
{
	std::string info;
	try {
		info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
	} catch (const std::exception &) {
		return false;
	}
	return info.compare(0, 5, "pos:\t") == 0 && std::stol(info.substr(5)) == at;
}

// The merge is held in a write to a full pipe, hundreds of findings
// before the last file of the tree, while the walk and the helpers go on
// to the end of the window: the file is read there, then changed, and
// the check must give its new checksum.
TEST(AuditAhead, AFileChangedAfterAHelperReadItIsReportedAsItIsAtItsTurn)
{
	if (!several_cpus())
		GTEST_SKIP() << "one CPU: no helper starts";
	temp_dir dir;
	ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
	const std::string last = dir / "tree/zz";
	const std::string before = "the file as the helper reads it";
	const std::string after = "the file as the merge must read";
	ASSERT_EQ(before.size(), after.size());
	write_file(last, before);
	ASSERT_EQ(run(dir.path(), {"init", "state", "tree"}, auditor()).status, 0);
	// Findings of 209 bytes each: the program's buffer of 64 KiB goes
	// into the pipe's 64 KiB, and its next one waits for the test some
	// 53 files before the last, well within the window of files that the
	// walk keeps ahead of the merge (up to 512, and more than 100 while
	// the program may open 300 files).
	int fds[2];
	ASSERT_EQ(::pipe(fds), 0);
	int room = ::fcntl(fds[0], F_GETPIPE_SZ);
	::close(fds[0]);
	::close(fds[1]);
	if (room != 1 << 16)
		GTEST_SKIP() << "a pipe holds " << room << " bytes here, not 64 KiB";
	std::string expect;
	for (int i = 0; i < 680; i++) {
		std::string name = numbered("a", i) + std::string(196, 'n');
		write_file(dir / ("tree/" + name), name);
		expect += "added: " + name + "\n";
	}
	test::wait_older(last);
	struct stat st;
	ASSERT_EQ(::stat(last.c_str(), &st), 0);

	child c(dir.path(), {"check", "state"}, auditor(false, out_to::pipe));
	char real[PATH_MAX];
	ASSERT_NE(::realpath(last.c_str(), real), nullptr);
	bool seen = false;
	for (int tries = 0; tries < 1000 && !seen; tries++) {
		int fd = fd_of(c.pid(), real);
		seen = fd >= 0 && read_to(c.pid(), fd, static_cast<long>(st.st_size));
		if (!seen)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	// Time for the helper to look at the file again after its read.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	int fd = ::open(last.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::pwrite(fd, after.data(), after.size(), 0),
	    static_cast<ssize_t>(after.size()));
	::close(fd);
	result r = c.finish();
	EXPECT_TRUE(seen) << "no helper was seen to read " << last;
	EXPECT_EQ(r.out.substr(0, expect.size()), expect);
	EXPECT_EQ(r.out.substr(std::min(expect.size(), r.out.size())), "changed: zz: content " + crc_hex(before) + " -> " +
	    crc_hex(after) + "\n1 checked, 1 changed, 0 missing, 680 added, 0 not checked\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 5);
}

}
