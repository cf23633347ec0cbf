#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "util/embedded_file.hpp"

namespace quorvia::mailer::templates {

// The mail templates of this folder (*.tmpl), built into the program. Defined in a generated
// source file.
std::span<const util::EmbeddedFile> templateFiles();

// The template files built into the program, by path inside the folder ("templates/" followed
// by the file name), as the mailer asks for them; nothing for any other path.
std::optional<std::string_view> builtinFile(std::string_view path);

}  // namespace quorvia::mailer::templates
