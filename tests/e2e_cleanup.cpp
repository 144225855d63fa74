// The removal of a test's directory changes nothing outside it: links in
// it are removed, never followed, whatever they lead to, and directories
// the test shut are opened up only where the user needs it.
#include "run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace e2e;

namespace {

mode_t mode_of(const std::string &path)
{
	struct stat st = {};
	::lstat(path.c_str(), &st);
	return st.st_mode & 07777;
}

TEST(TempDir, ItsRemovalFollowsNoLinkOut)
{
	temp_dir outside;
	write_file(outside / "file", "kept");
	ASSERT_EQ(::chmod((outside / "file").c_str(), 0640), 0);
	ASSERT_EQ(::mkdir((outside / "dir").c_str(), 0750), 0);
	write_file(outside / "dir/inside", "kept too");
	std::string gone;
	{
		temp_dir dir;
		gone = dir.path();
		ASSERT_EQ(::symlink((outside / "file").c_str(), (dir / "to-file").c_str()), 0);
		ASSERT_EQ(::symlink((outside / "dir").c_str(), (dir / "to-dir").c_str()), 0);
		ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
		ASSERT_EQ(::symlink((outside / "dir").c_str(), (dir / "sub/deeper").c_str()), 0);
		// Directories that an ordinary user cannot read, search or
		// write, with files in them.
		for (const char *shut : {"shut", "sub/read-only"}) {
			ASSERT_EQ(::mkdir((dir / shut).c_str(), 0755), 0);
			write_file(dir / shut + "/f", "x");
			ASSERT_EQ(::symlink((outside / "file").c_str(),
			    (dir / shut + "/link").c_str()), 0);
		}
		ASSERT_EQ(::chmod((dir / "shut").c_str(), 0), 0);
		ASSERT_EQ(::chmod((dir / "sub/read-only").c_str(), 0555), 0);
	}
	EXPECT_FALSE(exists(gone));
	EXPECT_EQ(mode_of(outside / "file"), 0640u);
	EXPECT_EQ(mode_of(outside / "dir"), 0750u);
	EXPECT_EQ(read_file(outside / "file"), "kept");
	EXPECT_EQ(dir_entries(outside / "dir"), std::vector<std::string>{"inside"});
}

}
