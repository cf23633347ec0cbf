/*
 * Decides whether a text is an acceptable email address by splitting it at its single "@" and
 * checking each side. The left part goes to isLocalPart, the right one to isDomain, which cuts it
 * at the dots and hands each piece to isLabel. Both sides are scanned by code point, while their
 * length limits count bytes.
 */
#include "validate/email.hpp"

#include <cstddef>

#include <utf8proc.h>

#include "util/utf8.hpp"

namespace quorvia::validate {

namespace {

constexpr std::size_t kMaxLocalPartBytes = 64;
constexpr std::size_t kMaxDomainBytes = 255;
constexpr std::size_t kMaxLabelBytes = 63;

bool isAsciiLetterOrDigit(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Letters, marks and numbers outside ASCII; spaces, controls, format characters, symbols and
// invalid bytes are refused.
bool isInternationalLetter(const util::CodePoint& cp) {
  // ASCII is left to the callers, which each allow a different set of it.
  if (!cp.valid || cp.value < 0x80) {
    return false;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp.value))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isAtomCharacter(const util::CodePoint& cp) {
  if (isAsciiLetterOrDigit(cp.value) || isInternationalLetter(cp)) {
    return true;
  }
  // The dot is missing from this list because isLocalPart treats it as the separator between
  // atoms.
  constexpr std::u32string_view kAtomSymbols = U"!#$%&'*+-/=?^_`{|}~";
  return kAtomSymbols.find(cp.value) != std::u32string_view::npos;
}

bool isLocalPart(std::string_view local) {
  if (local.empty() || local.size() > kMaxLocalPartBytes) {
    return false;
  }
  bool afterDot = true;  // at the start an atom must begin, as after a dot
  for (std::size_t pos = 0; pos < local.size();) {
    const util::CodePoint cp = util::decodeAt(local, pos);
    pos += cp.size;
    if (cp.value == U'.' && cp.valid) {
      if (afterDot) {
        return false;  // leading or doubled dot
      }
      afterDot = true;
    } else if (isAtomCharacter(cp)) {
      afterDot = false;
    } else {
      return false;
    }
  }
  return !afterDot;  // no trailing dot
}

// allDigits has a meaning only when the result is true; a refused label may leave it unset or half
// worked out.
bool isLabel(std::string_view label, bool& allDigits) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' ||
      label.back() == '-') {
    return false;
  }
  allDigits = true;
  for (std::size_t pos = 0; pos < label.size();) {
    const util::CodePoint cp = util::decodeAt(label, pos);
    pos += cp.size;
    if (cp.value == U'-' && cp.valid) {
      allDigits = false;
    } else if (isAsciiLetterOrDigit(cp.value) || isInternationalLetter(cp)) {
      // Only ASCII digits count here, so a label with a digit of another script is not all digits.
      allDigits = allDigits && cp.value >= U'0' && cp.value <= U'9';
    } else {
      return false;
    }
  }
  return true;
}

bool isDomain(std::string_view domain) {
  if (domain.size() > kMaxDomainBytes) {
    return false;
  }
  std::size_t labels = 0;
  bool lastAllDigits = false;
  // Empty labels need no check of their own: for "a.b." the last round starts at 4, the size of
  // the text, where substr still gives an empty view, and isLabel refuses it. An empty domain
  // fails the same way in the first round.
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!isLabel(label, lastAllDigits)) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return labels >= 2 && !lastAllDigits;
}

}  // namespace

bool isEmail(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return isLocalPart(text.substr(0, at)) && isDomain(text.substr(at + 1));
}

}  // namespace quorvia::validate
