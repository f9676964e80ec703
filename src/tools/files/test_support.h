// Helpers for the tests of the file tools: a temporary directory removed at the end, and
// small file accessors.
#pragma once

#include "platform/test_support.h"

namespace orvel::tools::testing {

using platform::testing::TempDir;

}  // namespace orvel::tools::testing
