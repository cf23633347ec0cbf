#pragma once

#include <functional>
#include <map>
#include <string>

namespace quorvia::mailer {

// The fields a mail template reads, by name: {{.ServiceName}} inserts data["ServiceName"].
// The invitation mail passes ServiceName, Username and ActivationURL; the reset mail passes
// Username, ServiceName, UpdateURL, Email and CurrentYear (the last two are not shown).
using TemplateData = std::map<std::string, std::string, std::less<>>;

}  // namespace quorvia::mailer
