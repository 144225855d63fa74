// The break handler.
#pragma once

namespace filvet {

// Called by the break hook: writes the break message and returns 0, which
// ends the program at once with status 0.
int c_break();

}
