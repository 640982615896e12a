#include "b/sub/sub.h"

#include "a/a.h"
