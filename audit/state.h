// The state directory of an audit:
//
//	lock		held (flock) by the audit that runs on the state
//	current		a symbolic link to the baseline in force, base.N
//	base.N		the baseline: rules, records, FILES.LST, CRCS.DAT
//	base.M		the one earlier baseline, kept after an accept
//
// A new baseline is written whole under a temporary name (.new.PID),
// flushed to the device, renamed to base.N+1, and put in force by
// renaming a new link over current; the directory is flushed after each
// rename.  Until that last rename the old baseline is in force and
// untouched; a run that ends any other way (a signal, a full disk, a
// failed write) removes what it made.  Only SIGKILL can leave a .new.PID
// behind, which the next audit of the state removes.
#pragma once
#include "buf.h"

#include <cstdio>

namespace audit {

constexpr char rules_file[] = "rules";
constexpr char records_file[] = "records";
constexpr char list_file[] = "FILES.LST";
constexpr char crcs_file[] = "CRCS.DAT";
constexpr char rules_header[] = "filvet-audit rules 1";

struct state {
	const char *given;	// STATE as the user gave it, for messages
	buf path;		// its absolute path
	int fd = -1;		// the directory
	unsigned long gen = 0;	// N of base.N in force, 0: none
	bool made = false;	// init made the directory
};

// One diagnostic, "filvet-audit: STATE: " and the text.
void state_error(const state &s, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Opens the state and takes its lock; init makes the directory when it is
// not there and wants no baseline in it, the others want one.  0, or
// status_failed after a diagnostic.
int open_state(const char *given, bool init, state &s);

// The absolute path of a file of the baseline in force (gen 0: of the
// new one being written).
void gen_path(const state &s, const char *file, buf &out, bool fresh = false);

// The name of the CRC file of the baseline in force (fresh: of the new
// one) as filvet names it, absolute, into a buffer of filvet's name size;
// false after a diagnostic when it is too long for filvet's names.
bool crcs_path(const state &s, bool fresh, char *name);

// A file of the baseline in force, for reading; null after a diagnostic.
std::FILE *open_gen_file(const state &s, const char *file);

// The new baseline.  begin_gen makes its directory; create_gen_file a
// file in it; close_gen_file flushes it to the device (false after a
// diagnostic); commit_gen puts it in force and drops the older one.
// discard_gen removes it.  Each returns 0 or status_failed after a
// diagnostic.
int begin_gen(state &s);
std::FILE *create_gen_file(state &s, const char *file);
bool close_gen_file(state &s, std::FILE *f, const char *file);
int commit_gen(state &s);
void discard_gen(state &s);

// After a failed init: removes the lock, and the directory when init
// made it, so that nothing is left of the run.
void forget_state(state &s);

}
