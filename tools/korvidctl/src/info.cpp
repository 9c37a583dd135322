/*
 * Prints one device's properties, fetched with GetDevice, as JSON or as key=value lines.
 */
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "session.hpp"

namespace korvidctl {

int run(const InfoCommand& command, std::ostream& out, std::ostream& err) {
  auto session = Session::open(err);
  if (!session) return session.error().status;
  const auto properties = session->call_expecting_object(korvid::ipc::GetDevice{command.device});
  if (!properties) return properties.error().status;
  if (command.json) {
    // The replace handler writes invalid UTF-8 as replacement characters instead of throwing.
    out << properties->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return kSuccess;
  }
  for (const auto& [key, value] : properties->items()) {
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // A list property (SYMLINKS) ends each entry with a NUL.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // NULs between entries become spaces, so "a\0b\0" prints as "a b".
    for (char& c : text)
      if (c == '\0') c = ' ';
    out << key << '=' << text << '\n';
  }
  return kSuccess;
}

}  // namespace korvidctl
