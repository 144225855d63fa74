// Linked into a test copy of the program: the system reports MS-DOS 1.25.
#include "dos_sys.h"

namespace {

struct old_dos {
	old_dos() { dos::test_set_version({1, 25}); }
} installed;

}
