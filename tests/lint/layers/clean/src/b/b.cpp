/*
 * Defines B as one more than A, so B returns 2.
 */
#include "b/b.h"

#include "internal.h"

int B() { return A() + 1; }
