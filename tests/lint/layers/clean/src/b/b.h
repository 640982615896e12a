/*
 * Declares B and includes a/a.h, so B's users see A.
 */
#pragma once

#include "a/a.h"

int B();
