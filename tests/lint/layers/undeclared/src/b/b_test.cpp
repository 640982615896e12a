#include "b/b.h"
#include "b/sub/sub.h"
#include "tests/support/fake.h"
