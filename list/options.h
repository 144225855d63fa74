// The long options of the companion programs, taken the same way by each.
#pragma once

namespace tree {

// The value of the option at argv[i] when it is name, given as "--name
// VALUE" (i then moves past the value) or "--name=VALUE"; null when it is
// another option.  missing says that it is this option with no value
// after it.
const char *option_value(const char *name, int &i, int argc, char **argv,
    bool &missing);

}
