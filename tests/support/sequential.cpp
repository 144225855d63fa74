// Linked into a test copy of the program: the host does all its work on
// the program's one thread.
#include "readahead.h"

namespace {

struct one_thread {
	one_thread() { dos::test_set_sequential(true); }
} installed;

}
