// c links b, and b links a: a is still not a dependency of c.
#include "a/a.h"
#include "b/b.h"
#include "tests/support/fake.h"
