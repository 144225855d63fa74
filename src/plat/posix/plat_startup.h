// What the POSIX backend does before the program's main.  Only platform
// code and its tests include this header.
#pragma once
#include <sys/stat.h>

namespace plat {

// Opens each closed one of descriptors 0, 1 and 2 on /dev/null, for the
// direction the program does not use it in: held, so that no file the
// program opens takes its place, and failing as the closed descriptor
// did.  Returns 0, or -1 with dos::errnum set when /dev/null cannot be
// opened (*fd says for which descriptor).
int hold_std_fds(int *fd);

// Whether the host path, whose file st shows, reaches a standard
// descriptor that hold_std_fds holds (/dev/stdin, /dev/fd/0,
// /proc/self/fd/0 and the like).  Such a name is no file: its open must
// fail as the closed descriptor would, so that a list named /dev/stdin
// with standard input closed is a list that cannot be opened, not an
// empty one.  /dev/null named as itself is /dev/null.
bool reaches_held(const char *path, const struct stat &st);

// Ignores SIGXFSZ: a write past the file-size limit fails and says so
// instead of ending the process in the middle of a pass.  SIGPIPE keeps
// the action the program was started with.
void ignore_fsize_signal();

}
