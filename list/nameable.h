// Whether filvet checks a walked regular file as itself: the decision of
// filvet-list, which filvet-audit takes as well to choose the files that
// go into its CRC file.
//
// It is decided by filvet's own code: the name is put into canonical form
// with fix_name and opened with host_open, exactly as a build or compare
// pass opens it, and the file that opened is compared with the walked one
// by device and inode.  Nothing here repeats the rules of the name lookup.
// The path at hand (walk.h) must name the file from the current directory.
#pragma once
#include "fnstuff.h"
#include "walk.h"

namespace tree {

// Why a file is not checked as itself; named: it is.
enum verdict : unsigned {
	v_long_line, v_long_dir, v_space, v_ctrl_z, v_ambiguous, v_other_file,
	v_unreadable, v_unopenable, v_named
};

struct naming {
	verdict why;
	char canon[filvet::name_size];	// the canonical name, where one was made
	const char *err;		// v_unopenable: the error's text
	char other[4096];		// v_other_file: the file it reaches
};

// Decides about the regular file at the path at hand, at p of the walk.
void name_file(const place &p, naming &n);

}
