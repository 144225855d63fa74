// A replaced CRC file is the same file to everyone else: a build never gets
// round the file's own permission, the new file keeps the old one's owner,
// group, bits and extended attributes, and where that cannot be, the old
// file keeps its inode and is rewritten in place, but only when the build
// completed.  Run as the superuser, which makes the files of other users,
// and as nobody.
#include "fifo_test.h"
#include "run.h"
#include "texts.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace e2e;

namespace {

constexpr int nobody = 65534;
const std::string old_crcs = "OLD.COM 1234\r\n";
const std::string building = "Building a list of valid crc's from the list in LIST\r\n";
const std::string new_crcs = "A.COM 9738\r\n";
const std::string new_out = building + "A.COM: crc = 9738\r\n" +
    closing_lines("CRCS.DAT");

options as_nobody(options o = {})
{
	o.uid = nobody;
	o.gid = nobody;
	return o;
}

// A POSIX ACL as the kernel keeps it in system.posix_acl_access: version
// 2, then each entry's tag, permission bits and id, little-endian.
std::string acl_value(std::initializer_list<std::array<std::uint32_t, 3>> entries)
{
	std::string v;
	auto put = [&v](std::uint32_t x, int bytes) {
		for (int i = 0; i < bytes; i++)
			v += static_cast<char>(x >> (8 * i) & 0xff);
	};
	put(2, 4);
	for (const auto &e : entries) {
		put(e[0], 2);
		put(e[1], 2);
		put(e[2], 4);
	}
	return v;
}

// Every extended attribute of the file, names and values.
std::vector<std::pair<std::string, std::string>> xattrs(const std::string &path)
{
	std::vector<std::pair<std::string, std::string>> v;
	char names[4096], value[4096];
	ssize_t n = ::listxattr(path.c_str(), names, sizeof names);
	for (ssize_t at = 0; at < n; at += std::strlen(names + at) + 1) {
		ssize_t len = ::getxattr(path.c_str(), names + at, value, sizeof value);
		v.emplace_back(names + at, std::string(value, len > 0 ? len : 0));
	}
	std::sort(v.begin(), v.end());
	return v;
}

struct stat status(const std::string &path)
{
	struct stat st = {};
	::stat(path.c_str(), &st);
	return st;
}

class SameFile : public fifo_test {
protected:
	void SetUp() override
	{
		if (::geteuid() != 0)
			GTEST_SKIP() << "needs root: to make files of other users and "
			    "run the program as nobody";
		::chmod(dir_.path().c_str(), 0777);
		write_file(dir_ / "A.COM", "abc");
		write_file(dir_ / "list", "a.com\n");
		write_file(dir_ / "CRCS.DAT", old_crcs);
	}
	std::string crcs() const { return dir_ / "CRCS.DAT"; }
	std::vector<std::string> entries() const { return dir_entries(dir_.path()); }
	void own(const std::string &path, int uid, int gid, mode_t mode) const
	{
		ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
		ASSERT_EQ(::chmod(path.c_str(), mode), 0);
	}
};

// A file that this user could not open for writing is refused before
// anything is made, whatever the directory allows.
TEST_F(SameFile, ReplacingIsNoWayRoundTheFilesPermission)
{
	struct tcase {
		const char *what;
		int uid, gid;
		mode_t mode;
	} cases[] = {
		{"its own file, read-only", nobody, nobody, 0444},
		{"its own file, no write bit for the owner", nobody, nobody, 0464},
		{"another user's file", 0, 0, 0644},
		{"another user's file, the group may only read", 0, nobody, 0640},
	};
	for (const tcase &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(crcs(), old_crcs);
		own(crcs(), c.uid, c.gid, c.mode);
		result r = run(dir_.path(), {"-b", "crcs.dat", "list"}, as_nobody());
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, building);
		EXPECT_EQ(r.err, "filvet: cannot open crcs.dat for write: "
		    "Permission denied\r\n");
		EXPECT_EQ(read_file(crcs()), old_crcs);
		struct stat st = status(crcs());
		EXPECT_EQ(st.st_uid, (uid_t)c.uid);
		EXPECT_EQ(st.st_mode & 07777, c.mode);
		EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT",
		    "list"}));
	}
}

// The superuser's build over a user's CRC file leaves it the user's, with
// its bits, ACL and other extended attributes.
TEST_F(SameFile, TheNewFileKeepsOwnerBitsAndAttributes)
{
	own(crcs(), nobody, nobody, 0640);
	if (::setxattr(crcs().c_str(), "user.note", "checked", 7, 0) != 0)
		GTEST_SKIP() << "no extended attributes here";
	// The owner, user 1234 and the mask may read and write, the group
	// read: the group bits become the mask's, 0660.
	std::string acl = acl_value({{0x01, 6, 0xffffffff}, {0x02, 6, 1234},
	    {0x04, 4, 0xffffffff}, {0x10, 6, 0xffffffff}, {0x20, 0, 0xffffffff}});
	bool acls = ::setxattr(crcs().c_str(), "system.posix_acl_access",
	    acl.data(), acl.size(), 0) == 0;
	struct stat was = status(crcs());
	auto attrs = xattrs(crcs());
	ASSERT_EQ(attrs.size(), acls ? 2u : 1u);

	result r = run(dir_.path(), {"-b", "crcs.dat", "list"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, new_out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(crcs()), new_crcs);
	struct stat now = status(crcs());
	EXPECT_NE(now.st_ino, was.st_ino);	// replaced, not written in place
	EXPECT_EQ(now.st_uid, was.st_uid);
	EXPECT_EQ(now.st_gid, was.st_gid);
	EXPECT_EQ(now.st_mode, was.st_mode);
	EXPECT_EQ(xattrs(crcs()), attrs);
	EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT", "list"}));
}

// Where the new file could not be the old one to others, the old one
// keeps its inode, owner and bits and is rewritten in place.
TEST_F(SameFile, WhatCannotBeGivenBackIsRewrittenInPlace)
{
	struct tcase {
		const char *what;
		int uid, gid;
		mode_t mode, dir_mode;
		bool link, as_nobody;
		std::vector<std::string> faults;
	} cases[] = {
		{"a second link", nobody, nobody, 0644, 0777, true, false, {}},
		{"the owner cannot be given back", 0, 0, 0666, 0777, false, true, {}},
		{"the directory takes no new file", nobody, nobody, 0644, 0755,
		    false, true, {}},
		{"the change of owner fails", nobody, nobody, 0644, 0777, false,
		    false, {"FILVET_FAULT=EPERM", "FILVET_FAULT_CALL=fchown",
		    "FILVET_FAULT_FILE=(new)"}},
	};
	for (const tcase &c : cases) {
		SCOPED_TRACE(c.what);
		::unlink((dir_ / "OTHER.DAT").c_str());
		write_file(crcs(), old_crcs);
		own(crcs(), c.uid, c.gid, c.mode);
		if (c.link) {
			ASSERT_EQ(::link(crcs().c_str(), (dir_ / "OTHER.DAT").c_str()), 0);
		}
		::chmod(dir_.path().c_str(), c.dir_mode);
		struct stat was = status(crcs());
		options o = c.faults.empty() ? options{} : with_faults(c.faults);
		result r = run(dir_.path(), {"-b", "crcs.dat", "list"},
		    c.as_nobody ? as_nobody(o) : o);
		::chmod(dir_.path().c_str(), 0777);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, new_out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(read_file(crcs()), new_crcs);
		struct stat now = status(crcs());
		EXPECT_EQ(now.st_ino, was.st_ino);
		EXPECT_EQ(now.st_uid, was.st_uid);
		EXPECT_EQ(now.st_mode, was.st_mode);
		std::vector<std::string> want = {"A.COM", "CRCS.DAT", "list"};
		if (c.link) {
			EXPECT_EQ(read_file(dir_ / "OTHER.DAT"), new_crcs);
			want.insert(want.begin() + 2, "OTHER.DAT");
		}
		EXPECT_EQ(entries(), want);
	}
}

// Rewritten in place, the old file is written only when the build
// completed: a build that is refused a name or broken off leaves the old
// records byte for byte, more than a buffer of them.
TEST_F(SameFile, ABuildThatFailsLeavesTheOldRecordsInPlace)
{
	std::string old;
	for (int i = 0; i < 100; i++)
		old += "OLD" + std::to_string(i) + ".COM 1234\r\n";
	write_file(dir_ / "my file.txt", "x");
	own(dir_.path(), 0, 0, 0755);	// the directory takes no new file

	write_file(crcs(), old);
	own(crcs(), nobody, nobody, 0644);
	std::string list;
	for (int i = 0; i < 100; i++)
		list += "a.com\n";
	write_file(dir_ / "list", list + "my file.txt\na.com\n");
	result r = run(dir_.path(), {"-b", "crcs.dat", "list"}, as_nobody());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "filvet: cannot record my file.txt: white space in the name\r\n");
	EXPECT_EQ(read_file(crcs()), old);

	::unlink((dir_ / "list").c_str());
	for (int sig : {SIGINT, SIGTERM}) {
		SCOPED_TRACE(strsignal(sig));
		make_fifo("list");
		child c(dir_.path(), {"-b", "crcs.dat", "list"}, as_nobody());
		send(list);
		c.wait_blocked_in_read(fifo_);
		c.signal(sig);
		EXPECT_EQ(c.finish().signal, sig);
		EXPECT_EQ(read_file(crcs()), old);
		::close(fifo_);
		fifo_ = -1;
		::unlink((dir_ / "list").c_str());
	}
	EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT",
	    "my file.txt"}));
	::chmod(dir_.path().c_str(), 0777);
}


// A symbolic link at the name is replaced, never written through: where
// it cannot be replaced by a file that is its file to everyone else (the
// directory takes no new file, the owner cannot be given back), the build
// is refused before anything is made, and the link and its file stay.
TEST_F(SameFile, ALinkAtTheNameIsNeverWrittenThrough)
{
	struct tcase {
		const char *what;
		int uid;		// the owner of the link's file
		mode_t dir_mode;
		bool as_nobody;
		std::vector<std::string> faults;
	} cases[] = {
		{"the directory takes no new file", nobody, 0755, true, {}},
		{"the owner cannot be given back", 0, 0777, true, {}},
		{"the change of owner fails", nobody, 0777, false,
		    {"FILVET_FAULT=EPERM", "FILVET_FAULT_CALL=fchown",
		    "FILVET_FAULT_FILE=(new)"}},
	};
	const std::string target = dir_ / "sub/TARGET";
	ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0777), 0);
	ASSERT_EQ(::chmod((dir_ / "sub").c_str(), 0777), 0);
	::unlink(crcs().c_str());
	ASSERT_EQ(::symlink("sub/TARGET", crcs().c_str()), 0);
	for (const tcase &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(target, old_crcs);
		own(target, c.uid, c.uid, 0666);
		::chmod(dir_.path().c_str(), c.dir_mode);
		options o = c.faults.empty() ? options{} : with_faults(c.faults);
		result r = run(dir_.path(), {"-b", "crcs.dat", "list"},
		    c.as_nobody ? as_nobody(o) : o);
		::chmod(dir_.path().c_str(), 0777);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, building);
		EXPECT_EQ(r.err, "filvet: cannot open crcs.dat for write: "
		    "Permission denied\r\n");
		EXPECT_EQ(read_file(target), old_crcs);
		char to[64] = {};
		EXPECT_EQ(::readlink(crcs().c_str(), to, sizeof to - 1), 10);
		EXPECT_STREQ(to, "sub/TARGET");
		EXPECT_EQ(entries(), (std::vector<std::string>{"A.COM", "CRCS.DAT",
		    "list", "sub"}));
		EXPECT_EQ(dir_entries(dir_ / "sub"), std::vector<std::string>{"TARGET"});
	}
}

}
