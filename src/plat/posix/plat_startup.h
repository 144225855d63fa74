// What the POSIX backend does before the program's main.  Only platform
// code and its tests include this header.
#pragma once

namespace plat {

// Opens each closed one of descriptors 0, 1 and 2 on /dev/null, for the
// direction the program does not use it in: held, so that no file the
// program opens takes its place, and failing as the closed descriptor
// did.  Returns 0, or -1 with dos::errnum set when /dev/null cannot be
// opened (*fd says for which descriptor).
int hold_std_fds(int *fd);

// Ignores SIGXFSZ: a write past the file-size limit fails and says so
// instead of ending the process in the middle of a pass.  SIGPIPE keeps
// the action the program was started with.
void ignore_fsize_signal();

}
