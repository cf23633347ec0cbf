#pragma once

// What the development mail sink shows of one mail-send request: recipients, subject and the
// links in the HTML body. Header-only so the tests can check it against the real mailer's
// output.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::mailsink {

struct MailSummary {
  std::vector<std::string> recipients;  // "name <email>" or "email"
  std::string subject;
  std::vector<std::string> links;  // http and https links of the body, first seen first
  bool sandbox = false;
};

// Replaces the character references that an HTML escaper writes with their characters.
inline std::string htmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},   {"&#34;", '"'},
      {"&#39;", '\''}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [reference, character] : kReferences) {
        if (text.substr(i).starts_with(reference)) {
          out += character;
          i += reference.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced)
      out += text[i++];
  }
  return out;
}

// Every http:// or https:// link in html, unescaped, without repeats. A link ends at white
// space, a quote or an angle bracket, so both an href and a link's visible text are found;
// trailing sentence punctuation is not part of it.
inline std::vector<std::string> findLinks(std::string_view html) {
  std::vector<std::string> links;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t http = html.find("http://", pos);
    const std::size_t https = html.find("https://", pos);
    const std::size_t start = std::min(http, https);
    if (start == std::string_view::npos)
      break;
    std::size_t end = html.find_first_of(" \t\r\n\"'<>", start);
    if (end == std::string_view::npos)
      end = html.size();
    std::string link = htmlUnescape(html.substr(start, end - start));
    // Punctuation after a link in running text belongs to the sentence.
    while (!link.empty() && std::string_view(".,;:!?)").find(link.back()) != std::string_view::npos)
      link.pop_back();
    if (std::find(links.begin(), links.end(), link) == links.end())
      links.push_back(std::move(link));
    pos = end;
  }
  return links;
}

// Reads a mail-send request body; nothing (and error set) when it is not a JSON object.
inline std::optional<MailSummary> summarize(std::string_view body, std::string& error) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(body, ec);
  if (ec) {
    error = "the body is not JSON: " + ec.message();
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  const auto& mail = parsed.as_object();
  const auto text = [](const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->get_string())
                                                  : std::string();
  };

  MailSummary summary;
  summary.subject = text(mail, "subject");
  if (const auto* list = mail.if_contains("personalizations"); list && list->is_array()) {
    for (const auto& personalization : list->get_array()) {
      const auto* to =
          personalization.is_object() ? personalization.get_object().if_contains("to") : nullptr;
      if (to == nullptr || !to->is_array())
        continue;
      for (const auto& address : to->get_array()) {
        if (!address.is_object())
          continue;
        const std::string name = text(address.get_object(), "name");
        const std::string email = text(address.get_object(), "email");
        summary.recipients.push_back(name.empty() ? email : name + " <" + email + ">");
      }
    }
  }
  if (const auto* content = mail.if_contains("content"); content && content->is_array()) {
    for (const auto& part : content->get_array()) {
      if (!part.is_object())
        continue;
      for (std::string& link : findLinks(text(part.get_object(), "value"))) {
        if (std::find(summary.links.begin(), summary.links.end(), link) == summary.links.end())
          summary.links.push_back(std::move(link));
      }
    }
  }
  if (const auto* settings = mail.if_contains("mail_settings"); settings && settings->is_object()) {
    const auto* sandbox = settings->get_object().if_contains("sandbox_mode");
    const auto* enable =
        sandbox && sandbox->is_object() ? sandbox->get_object().if_contains("enable") : nullptr;
    summary.sandbox = enable != nullptr && enable->is_bool() && enable->get_bool();
  }
  return summary;
}

// Control characters of a mail's texts must not reach the terminal as they are.
inline std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// The lines printed for one mail.
inline std::string formatSummary(const MailSummary& summary) {
  std::string out = "mail to ";
  if (summary.recipients.empty())
    out += "(no recipient)";
  for (std::size_t i = 0; i < summary.recipients.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += printable(summary.recipients[i]);
  }
  out += summary.sandbox ? " (sandbox mode)\n" : "\n";
  out += "  subject: \"" + printable(summary.subject) + "\"\n";
  for (const std::string& link : summary.links)
    out += "  link:    " + printable(link) + "\n";
  return out;
}

}  // namespace quorvia::mailsink
