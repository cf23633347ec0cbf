#include "mailer/templates/templates.hpp"

#include <array>
#include <utility>

namespace quorvia::mailer::templates {

std::optional<std::string_view> BuiltinFile(std::string_view path) {
  // Function-local so the table is built after the texts it points to.
  static const std::array<std::pair<std::string_view, std::string_view>, 2> files{{
      {"templates/user_activation.tmpl", kUserActivation},
      {"templates/forgot_password.tmpl", kForgotPassword},
  }};
  for (const auto& [name, text] : files) {
    if (name == path)
      return text;
  }
  return std::nullopt;
}

}  // namespace quorvia::mailer::templates
