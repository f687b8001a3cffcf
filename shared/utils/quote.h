// Quoting one argument of a Windows command line, so that the child's parser (the C
// runtime's, or CommandLineToArgvW) reads it back unchanged as one argument: quoted when
// it is empty or has blanks or quotes, with backslashes doubled before a quote and at the
// end, and embedded quotes escaped. Used for the command runner's child processes
// (UTF-16) and for the installer's PowerShell command line (UTF-8).
//
// Pure; safe from any thread; portable (the rules are tested on every platform).
#pragma once

#include <string>
#include <string_view>

namespace veyra::utils {

template <class Char>
std::basic_string<Char> QuoteWindowsArg(std::basic_string_view<Char> arg) {
  constexpr Char kSpecial[] = {' ', '\t', '\n', '\v', '"', 0};
  if (!arg.empty() && arg.find_first_of(kSpecial) == std::basic_string_view<Char>::npos) {
    return std::basic_string<Char>(arg);
  }
  std::basic_string<Char> out(1, Char('"'));
  size_t backslashes = 0;
  for (Char c : arg) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: double them there, and escape
    // the quote itself.
    out.append(c == Char('"') ? backslashes * 2 + 1 : backslashes, Char('\\'));
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote every backslash is doubled.
  out.append(backslashes * 2, Char('\\'));
  out.push_back(Char('"'));
  return out;
}

inline std::string QuoteWindowsArg(std::string_view arg) { return QuoteWindowsArg<char>(arg); }
inline std::wstring QuoteWindowsArg(std::wstring_view arg) { return QuoteWindowsArg<wchar_t>(arg); }

}  // namespace veyra::utils
