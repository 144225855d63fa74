// A CRC file made on MS-DOS, whose names carry a drive, checked on a host
// after the README's recipe has taken the drive off: the recipe is run as
// the README prints it, and filvet then finds every file of the tree.
#include "run.h"
#include "texts.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace e2e;

namespace {

// The lines of the README between the recipe's two markers, without the
// indent of a code block.
std::string readme_recipe()
{
	std::istringstream readme(read_file(FILVET_SOURCE_DIR "/README.md"));
	std::string line, recipe;
	bool on = false;
	while (std::getline(readme, line)) {
		if (line.rfind("<!-- recipe: drive C off the records", 0) == 0) {
			on = true;
		} else if (on && line == "<!-- end of recipe -->") {
			return recipe;
		} else if (on) {
			EXPECT_EQ(line.rfind("    ", 0), 0u) << "not a code line: " << line;
			recipe += line.substr(4) + "\n";
		}
	}
	ADD_FAILURE() << "no recipe for drive letters in README.md";
	return "";
}

TEST(DosRecords, TheReadmeRecipeTakesTheDriveOffAndKeepsTheRest)
{
	const std::string recipe = readme_recipe();
	ASSERT_NE(recipe, "");

	// The tree as the host has it, at "mnt" (drive C mounted), in the
	// case its files happen to have.
	temp_dir dir;
	for (const char *d : {"mnt", "mnt/dos", "mnt/dos/Util"})
		ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
	const std::string format = "MZ format", sys = "MZ sys", edit = "MZ edit",
			  cafe = "caf\x82", autoexec = "@ECHO OFF\r\n";
	write_file(dir / "mnt/dos/FORMAT.COM", format);
	write_file(dir / "mnt/dos/Sys.com", sys);
	write_file(dir / "mnt/dos/Util/edit.exe", edit);
	write_file(dir / "mnt/dos/caf\x82.txt", cafe);
	write_file(dir / "mnt/AUTOEXEC.BAT", autoexec);

	// Records as MS-DOS keeps them: canonical names, a hand-kept one in
	// lower case, a directory part, a byte of code page 437, the display
	// form of a file that was missing there, and a record of drive D,
	// which the recipe leaves alone.  One file changed since.
	const std::string records =
	    "C:\\AUTOEXEC.BAT " + crc_hex(autoexec) + "\r\n"
	    "C:\\DOS\\FORMAT.COM " + crc_hex("MZ old format") + "\r\n"
	    "c:\\dos\\sys.com " + crc_hex(sys) + "\r\n"
	    "C:\\DOS\\UTIL\\EDIT.EXE " + crc_hex(edit) + "\r\n"
	    "C:\\DOS\\CAF\x82.TXT " + crc_hex(cafe) + "\r\n"
	    "c:/dos/gone.com 0000\r\n"
	    "D:\\GAMES\\TETRIS.EXE 1a2b\r\n";
	write_file(dir / "dos.crc", records);

	options sh;
	sh.bin = "/bin/sh";
	sh.env = {"LC_ALL=C.UTF-8"};
	result r = run(dir.path(), {"-e", "-c", recipe}, sh);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_file(dir / "dos.crc"), records);
	EXPECT_EQ(read_file(dir / "host.crc"),
	    "AUTOEXEC.BAT " + crc_hex(autoexec) + "\r\n"
	    "DOS\\FORMAT.COM " + crc_hex("MZ old format") + "\r\n"
	    "dos\\sys.com " + crc_hex(sys) + "\r\n"
	    "DOS\\UTIL\\EDIT.EXE " + crc_hex(edit) + "\r\n"
	    "DOS\\CAF\x82.TXT " + crc_hex(cafe) + "\r\n"
	    "dos/gone.com 0000\r\n"
	    "D:\\GAMES\\TETRIS.EXE 1a2b\r\n");

	// Checked where the drive is mounted, every file of drive C is found:
	// the changed one warns, and only the file missing on MS-DOS already
	// and the record of drive D name no file.
	result c = run(dir / "mnt", {"-sc", "../host.crc"});
	EXPECT_EQ(c.status, 0);
	EXPECT_EQ(c.err, crlf("filvet: cannot open dos/gone.com for read: No such file or directory\n"
	    "filvet: cannot open d:/games/tetris.exe for read: No such file or directory\n"));
	EXPECT_EQ(c.out, warning_block("DOS\\FORMAT.COM", crc_hex("MZ old format"), crc_hex(format)) +
	    warning_block("d:/games/tetris.exe", "1a2b", "0000"));
}

}
