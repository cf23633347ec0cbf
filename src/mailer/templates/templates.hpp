#pragma once

#include <optional>
#include <string_view>

namespace quorvia::mailer::templates {

// The template files built into the program, by path inside the folder ("templates/" followed
// by the file name), as the mailer asks for them; nothing for any other path.
std::optional<std::string_view> BuiltinFile(std::string_view path);

// The texts of the files, one source file each.
extern const std::string_view kUserActivation;  // templates/user_activation.tmpl
extern const std::string_view kForgotPassword;  // templates/forgot_password.tmpl

}  // namespace quorvia::mailer::templates
