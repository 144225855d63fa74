// The report of an audit on standard output: one line a finding and a
// summary line, as text or as JSON objects, one a line.
//
// Text names a file as the tree names it, under the tree; on a terminal
// each control byte is shown as '?', as filvet shows a name, elsewhere
// as a C escape, so that every finding stays one line.
//
// JSON: "name" is the path as a JSON string.  A path that is not valid
// UTF-8 has each byte of an invalid sequence given as U+FFFD in "name",
// and its exact bytes in "name_hex" (two lower-case hexadecimal digits a
// byte); so too "target"/"target_hex" of a symbolic link.
#pragma once
#include "merge.h"

#include <cstdio>

namespace audit {

struct tally {
	unsigned long checked, changed, missing, added, unchecked;
};

// Where the report goes: standard output, or a file that accept copies
// there once the new baseline is in force.
void set_report(bool json, bool tty, std::FILE *to);

// A finding, counted; verb is what text puts first ("changed").  Same
// files are counted only.
void report(const finding &f, tally &t);

// The status the tally gives.
int status_of(const tally &t);

// The summary line.
void report_summary(const tally &t);

// The line of a finding that accept took.
void report_accepted(const finding &f);

// A JSON string of bytes, by the rule above, as the value of key.
void json_string(const char *key, const char *s, std::size_t n);

}
