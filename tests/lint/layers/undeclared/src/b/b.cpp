/*
 * Defines B as A() plus one, without including a/a.h itself.
 */
#include "b/b.h"

int B() { return A() + 1; }
