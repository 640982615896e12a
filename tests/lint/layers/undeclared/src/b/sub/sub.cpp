#include "b/sub/sub.h"
