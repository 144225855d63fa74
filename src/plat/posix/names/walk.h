// Walking an MS-DOS name to the host directory of its last component:
// the part of the name walk that opening and creating share.  Only the
// names folder includes this header.
#pragma once
#include "plat_dircache.h"
#include "plat_request.h"

#include <cstddef>

#include <sys/stat.h>

namespace plat::names {

constexpr std::size_t name_size = host_name_size;
constexpr std::size_t path_size = host_path_size;

// The host path walked so far.
struct walk {
	char path[path_size];
	std::size_t len;	// 0: the current directory
};

const char *dir_path(const walk &w);

// Appends a component to the path.  False when it does not fit.
bool push(walk &w, const char *comp);
void pop(walk &w, std::size_t len);

// The length of the directory part of a name: up to and including its
// last separator; 0 when it has none or nothing follows the separator.
std::size_t dir_part_len(const char *name);

// The device name: the last component as given, upper case, cut to 8.
// dir_len is the length of the name's directory part.
void set_devname(const char *name, std::size_t dir_len, char (&devname)[9]);

// Finds the entry of the walked directory that comp names.  When it is a
// directory found as spelled, its status goes to st and dir says so.
// Returns 1 when found, 0 when nothing matches, -1 with errnum set on an
// error or an ambiguous name; a device error goes to the critical-error
// hook as a failure of req.
int find_entry(walk &w, const char *comp, bool short_names, request req,
    dir_entry &found, struct stat &st, bool &dir);

// Walks the directories of name (not empty, no drive), whose directory
// part is dir_len bytes long: w gets the host
// path of the directory of its last component, comp that component with
// its trailing blanks cut.  Returns 0, or -1 with errnum set.  remembered
// says that the walk of an earlier name was taken as it was, unchecked
// against the mount table: if the name then names no file, it must be
// walked again after walk_again().
int walk_to_last(const char *name, std::size_t dir_len, request req, walk &w,
    char (&comp)[name_size], bool &remembered);

// Forgets the walk of the last name.
void walk_again();

}
