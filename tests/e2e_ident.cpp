// Every module's identification string stays in the built program.
#include "run.h"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

TEST(Identification, EveryModuleIsNamedInTheBinary)
{
	std::string bin = read_file(FILVET_BIN);
	// What `strings filvet | grep '@(#)'` shows: each string with its
	// release notice.
	for (std::string id : {"@(#)filvet: version 1.0, 11 Jan 88",
		 "@(#)Free to copy and use; it comes with no warranty.",
		 "@(#)getopt() v2.0 (31Dec87) ", "@(#)fnstuff v1.0 (27Dec87) ",
		 "@(#)crcstuff v1.0 (27Dec87) ", "@(#)chandler() v1.1 (25Nov87) ",
		 "@(#)c_break() v1.0 (27Dec87) "}) {
		std::size_t at = bin.find(id);
		ASSERT_NE(at, std::string::npos) << id;
		if (id.back() != ' ')
			continue;
		std::size_t end = bin.find('\0', at);
		EXPECT_GT(end - at, id.size() + 10) << id << ": no release notice";
	}
}

}
