/*
 * Runs isEmail over one table of addresses it must accept and one it must refuse, printing the
 * address when a check fails.
 */
#include "validate/email.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorvia::validate::isEmail;

TEST(IsEmail, OrdinaryAddressesPass) {
  // The last two rows sit on the length limits: 64 bytes before the @ and 63 in a domain label.
  // The refusing table has the same rows one byte longer.
  const std::vector<std::string> addresses = {
      "user@example.com",
      "first.last+tag@sub.example.co.uk",
      "o'brien@example.ie",
      "user_name-1@my-domain.org",
      "x@a.io",
      "USER@EXAMPLE.COM",
      "1234@example.com",
      "josé@exämple.de",
      std::string(64, 'a') + "@example.com",
      "a@" + std::string(63, 'b') + ".com",
  };
  for (const std::string& address : addresses) {
    EXPECT_TRUE(isEmail(address)) << address;
  }
}

TEST(IsEmail, MalformedAddressesFail) {
  // The literals with a stray byte are split because the next letter, 'e' or 'a', is a hex digit
  // and would join the \x escape.
  const std::vector<std::string> addresses = {
      "",
      "userexample.com",
      "user@",
      "@example.com",
      "user@localhost",
      "user@@example.com",
      "a@b@example.com",
      ".user@example.com",
      "user.@example.com",
      "us..er@example.com",
      "user@example..com",
      "user@.example.com",
      "user@example.com.",
      "user@-example.com",
      "user@example-.com",
      "user name@example.com",
      "user@exa mple.com",
      "user@example.com\n",
      "\"quoted\"@example.com",
      "user@[192.0.2.1]",
      "user@192.0.2.1",
      "us\xFF"
      "er@example.com",
      "user@ex\xC3"
      "ample.com",
      "us\u200Ber@example.com",
      std::string(65, 'a') + "@example.com",
      "a@" + std::string(64, 'b') + ".com",
  };
  for (const std::string& address : addresses) {
    EXPECT_FALSE(isEmail(address)) << address;
  }
}

}  // namespace
