// The test folder helper lives with the shared test fixtures.
#include "tests/temp_dir.h"
