// Linked into a copy of filvet that does all its work on one thread, as
// it did before it had helpers: the base of the one-processor case.
#include "readahead.h"

namespace {

struct one_thread {
	one_thread() { dos::test_set_sequential(true); }
} installed;

}
