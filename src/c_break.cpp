// placeholder: replaced by the break handler
#include "c_break.h"

namespace filvet {

int c_break()
{
	return 0;
}

}
