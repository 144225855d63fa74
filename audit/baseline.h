// Reading a baseline: its rules, and its records in the walk's order,
// checked against its CRC file by the program's own record reader.
#pragma once
#include "records.h"
#include "state.h"

#include <cstdio>

namespace audit {

// Reads the rules of the baseline in force: the tree (absolute) into
// tree, the exclusions into the walk's rules (exclude.h).  0, or
// status_failed after a diagnostic.
int read_rules(const state &s, buf &tree);

// The records of the baseline in force, one at a time.
struct records_in {
	std::FILE *f = nullptr;
	char *line = nullptr;
	std::size_t size = 0;
	unsigned long line_no = 0;
};

// Opens the records and reads their header; 0 or status_failed.
int open_records(const state &s, records_in &in);

// The next record: 1, 0 at the end, or status_failed after a diagnostic
// (a line that is not a record, or out of order after prev).
int next_record(const state &s, records_in &in, record &r, const record *prev);

void close_records(records_in &in);

// Reads every record and the CRC file through, before the tree is looked
// at: the records must parse and be in order, and the CRC file must hold,
// in the same order, exactly the records of the files in it, as filvet
// reads them.  count gets the number of records.  0 or status_failed.
int verify_baseline(const state &s, unsigned long &count);

}
