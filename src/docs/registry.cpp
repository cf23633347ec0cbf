/*
 * Maps names to descriptions under a reader-writer lock: registration takes it exclusively, and
 * readers share it.
 */
#include "docs/registry.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace quorvia::docs {
namespace {

struct Registry {
  std::shared_mutex mutex;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, const Swagger*, std::less<>> descriptions;
};

// Built on first use, so descriptions can register from static initialisers of any file.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

util::Error registerDoc(std::string_view name, const Swagger& description) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // try_emplace leaves an existing entry alone, so the first registration of a name stays.
  if (!r.descriptions.try_emplace(std::string(name), &description).second)
    return util::Error::New("swagger: description \"" + std::string(name) +
                            "\" is already registered");
  return {};
}

util::Result<std::string> readDoc(std::string_view name) {
  auto& r = registry();
  const Swagger* description = nullptr;
  {
    std::shared_lock lock(r.mutex);
    const auto it = r.descriptions.find(name);
    if (it == r.descriptions.end())
      return util::Error::New("swagger: no description registered under \"" + std::string(name) +
                              "\"");
    // Only the pointer is fetched under the lock; rendering runs after its release and does not
    // hold up registrations.
    description = it->second;
  }
  return description->readDoc();
}

}  // namespace quorvia::docs
