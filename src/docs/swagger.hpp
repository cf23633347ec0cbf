#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvia::docs {

// An API description in the Swagger 2.0 format: a fixed template text and the values that are
// filled into its placeholders each time the document is read, so changes to the values show in
// the next reading.
struct Swagger {
  std::string version;
  std::string host;  // host[:port] without a scheme
  std::string basePath;
  std::vector<std::string> schemes;
  std::string title;
  std::string description;
  std::string instanceName;  // the name under which the description is registered
  std::string_view swaggerTemplate;
  // The markers around a placeholder; empty means "{{" and "}}".
  std::string leftDelim;
  std::string rightDelim;

  // The document: the template with every placeholder filled; the template itself, unfilled,
  // when a placeholder cannot be filled.
  //
  // A placeholder holds ".Name" or "function .Name". The names are Version, Host, BasePath,
  // Title, Description (texts, inserted unchanged) and Schemes (a list). The function "escape"
  // turns line breaks, tabs and double quotes of a text into \n, \t and \"; "marshal" writes
  // the value as JSON (the schemes as an array).
  std::string readDoc() const;
};

}  // namespace quorvia::docs
