/*
 * Defines A as a function that returns the constant 1.
 */
#include "a/a.h"

int A() { return 1; }
