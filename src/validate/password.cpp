/*
 * Checks a password's length, then scans it once and sets a flag for each required class of
 * character by its Unicode category; the password passes when all four flags are set.
 */
#include "validate/password.hpp"

#include <cstddef>

#include <utf8proc.h>

#include "util/utf8.hpp"

namespace quorvia::validate {

namespace {

constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::size_t kMaxPasswordBytes = 72;

}  // namespace

bool validatePassword(std::string_view text) {
  // The limits count bytes, not characters: "Pässw1!" has 7 characters but passes the minimum, as
  // "ä" takes 2 bytes.
  if (text.size() < kMinPasswordBytes || text.size() > kMaxPasswordBytes) {
    return false;
  }
  bool upper = false;
  bool lower = false;
  bool number = false;
  bool special = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const util::CodePoint cp = util::decodeAt(text, pos);
    pos += cp.size;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp.value))) {
      case UTF8PROC_CATEGORY_LU:
        upper = true;
        break;
      case UTF8PROC_CATEGORY_LL:
        lower = true;
        break;
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        number = true;
        break;
      case UTF8PROC_CATEGORY_PC:
      case UTF8PROC_CATEGORY_PD:
      case UTF8PROC_CATEGORY_PS:
      case UTF8PROC_CATEGORY_PE:
      case UTF8PROC_CATEGORY_PI:
      case UTF8PROC_CATEGORY_PF:
      case UTF8PROC_CATEGORY_PO:
      case UTF8PROC_CATEGORY_SM:
      case UTF8PROC_CATEGORY_SC:
      case UTF8PROC_CATEGORY_SK:
      case UTF8PROC_CATEGORY_SO:
        special = true;
        break;
      // Caseless letters, marks and spaces are allowed but set no flag.
      default:
        break;
    }
  }
  // "Passw0rd" fails here for want of a symbol; "Passw0rd!" passes.
  return upper && lower && number && special;
}

}  // namespace quorvia::validate
