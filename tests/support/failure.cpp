/*
 * Uses FAIL(), which returns from the function and so needs void.
 */
#include "support/failure.hpp"

#include <gtest/gtest.h>

namespace quorvia::testing {

void reportFailure(std::string_view text) {
  FAIL() << text;
}

}  // namespace quorvia::testing
