#include "b/b.h"

#include "a/a.h"
#include "b/sub/sub.h"
#include "tests/support/fake.h"
#include "tests/support/temp_dir.h"
