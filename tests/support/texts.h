// The program's fixed texts, as the console shows them.
#pragma once
#include "run.h"

#include <string>

namespace e2e {

// Built at start-up because crlf has to run; inline lets all test files that include this share
// one object.
inline const std::string usage_text = crlf(
    "filvet: version 1.0, 11 Jan 88\n"
    "Free to copy and use; it comes with no warranty.\n"
    "\n"
    "usage: filvet [-s] [-b crc_file list_file] [-c crc_file]\n"
    "-s: be silent when comparing files\n"
    "-b: build a good crc file\n"
    "-c: compare current crc's to file\n");

// The gaps after the name are fixed and do not shrink for a longer one, so "or" moves right with
// the length of crc.
inline std::string closing_lines(const std::string &crc)
{
	return crlf("The crc list has been stored in " + crc + "\n"
	    "To check the crc's, use:\n"
	    "    filvet -c " + crc + "      or\n"
	    "    filvet -sc " + crc + "     (for silent checking)\n");
}

// Both checksums go in as given, so the caller formats them first, as crc_hex does: 1fh must
// arrive as "001f". The block brings its own blank line before and after.
inline std::string warning_block(const std::string &name, const std::string &was,
    const std::string &now)
{
	return crlf("\n*** WARNING: " + name + " has been altered! *******\n"
	    "*** The crc of " + name + " was " + was + " and now is " + now + "\n"
	    "*** If there is no reason for this change, a virus could have\n"
	    "*** infected the file!  Consider replacing this file with a\n"
	    "*** sterile backup copy.  Please realize that some files are\n"
	    "*** designed to be self-modifying: this is only a warning.\n\n");
}

}
