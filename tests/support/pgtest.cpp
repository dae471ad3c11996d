#include "tests/support/pgtest.h"
