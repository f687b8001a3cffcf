/*
 * Turns the process's own command line and environment into the plain strings the settings parser
 * reads.
 */
#include <cstdlib>

#include "client/settings.h"

namespace veyra::settings {

// argv[0] is the program name, so copying starts at index 1.
std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// std::getenv needs a NUL-terminated name, which a string_view need not be, so the name is copied
// into a std::string first.
std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace veyra::settings
