// Names as the companion programs show them: on a terminal each control
// byte as '?', as filvet shows a name; on the error stream elsewhere as C
// escapes, so that every report stays one line and still tells the bytes
// apart.
#pragma once
#include <cstddef>
#include <cstdio>

namespace tree {

// n bytes of s to f as a terminal is to show them.
void put_masked(const char *s, std::size_t n, std::FILE *f);

// A name on f: masked when tty, else with its control bytes escaped.
void put_escaped(const char *s, std::size_t n, std::FILE *f, bool tty);

}
