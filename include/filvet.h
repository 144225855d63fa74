// The driver's state that the passes read.
#pragma once

namespace filvet {

extern int silent;	// -s: no opening line, no report lines when comparing

}
