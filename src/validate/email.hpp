#pragma once

#include <string_view>

namespace quorvia::validate {

// The rule "email". Accepts the dot-atom addresses of RFC 5321/5322 with internationalised
// letters (RFC 6531), and a host name with at least one dot:
//
//   address    = local-part "@" domain            ; the only "@" of the text
//   local-part = atom *("." atom)                 ; at most 64 bytes
//   atom       = 1*(ALPHA / DIGIT / "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" /
//                   "/" / "=" / "?" / "^" / "_" / "`" / "{" / "|" / "}" / "~" / intl)
//   domain     = label 1*("." label)              ; at most 255 bytes
//   label      = let-dig [*(let-dig / "-") let-dig]  ; at most 63 bytes
//   let-dig    = ALPHA / DIGIT / intl
//   intl       = a well-formed non-ASCII code point that is a letter, mark or number
//
// and the last label is not all digits. Quoted local parts, comments and address literals
// ("[192.0.2.1]") are refused: no registration form needs them. A single linear scan, so no
// input can make it slow.
bool isEmail(std::string_view text);

}  // namespace quorvia::validate
