#include "tests/support/fake.h"
