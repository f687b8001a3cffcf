/*
 * Builds the debug line's text: the program, then each argument after one blank.
 */
#include "shared/utils/exec.h"

namespace veyra::utils {

std::string CommandLineText(std::string_view program, const std::vector<std::string>& args) {
  std::string text(program);
  text += ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

}  // namespace veyra::utils
