/*
 * Adapts the general text-template engine to mails: parsing wraps the engine's result, and
 * rendering supplies field values through a callback that looks each one up in the data.
 */
#include "mailer/template.hpp"

#include <optional>

#include "util/html_escape.hpp"

namespace quorvia::mailer {

util::Result<Template> parseTemplate(std::string_view name, std::string_view text) {
  auto parsed = util::parseTextTemplate(name, text);
  if (!parsed)
    return parsed.error();
  return Template(std::move(parsed.value()));
}

util::Result<std::string> Template::render(std::string_view block, const TemplateData& data,
                                           Escape escape) const {
  // The unnamed block is the text outside the blocks, which a mail never shows.
  if (block.empty())
    return util::Error::New("template " + name() + ": no block \"\"");
  return parsed_.render(block, [&](const util::TextTemplate::Field& field) {
    std::optional<std::string> text;
    const auto value = data.find(field.name);
    if (value == data.end())
      return text;
    // Engaged before anything is written, so a field whose value is empty still counts as present;
    // only a missing one returns an empty optional.
    text.emplace();
    if (escape == Escape::html) {
      util::appendHtmlEscaped(*text, value->second);
    } else {
      *text = value->second;
    }
    return text;
  });
}

}  // namespace quorvia::mailer
