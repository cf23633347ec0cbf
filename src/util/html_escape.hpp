#pragma once

#include <string>
#include <string_view>

namespace quorvia::util {

// Appends text with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;, for text that goes into
// an HTML element or attribute.
void appendHtmlEscaped(std::string& out, std::string_view text);

// text escaped as appendHtmlEscaped does.
std::string htmlEscaped(std::string_view text);

}  // namespace quorvia::util
