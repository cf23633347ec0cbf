#pragma once

#include <string_view>

namespace quorvia::testing {

// Records a fatal failure of the running test with text and returns. Helpers that cannot do
// their job call it, so a test can stop with ASSERT_NO_FATAL_FAILURE or HasFatalFailure().
void reportFailure(std::string_view text);

}  // namespace quorvia::testing
