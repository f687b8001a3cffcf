/*
 * Builds the platform-neutral text for install mode: PowerShell single-quoted literals, Windows
 * path splitting and joining done by hand so they behave the same on any host, and the Linux
 * desktop entry. In that entry the Exec value is quoted first and then escaped as a string key.
 * ShortcutCommand and DesktopEntry combine the helpers below into the complete text that each
 * platform runs or writes.
 */
#include <fmt/format.h>

#include "client/install/install.h"

namespace veyra::install::text {
namespace {

// PowerShell's single-quote characters: ' and the typographic ‘ ’ ‚ ‛ (U+2018..U+201B).
// Doubling any of them inside a single-quoted string keeps it literal.
size_t quoteAt(std::string_view s, size_t i) {
  // Returns the length in bytes of the quote character that starts at i, or 0. The bounds check
  // keeps the three-byte test inside s.
  if (s[i] == '\'') return 1;
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

bool isWinSep(char c) { return c == '\\' || c == '/'; }

// The value of a desktop entry's string key: backslash and control characters escaped.
std::string entryValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string PowerShellQuote(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size();) {
    const size_t q = quoteAt(s, i);
    if (q > 0) {
      // Each quote character is copied twice, so it's becomes 'it''s'.
      out.append(s.substr(i, q));
      out.append(s.substr(i, q));
      i += q;
    } else {
      out += s[i++];
    }
  }
  out += '\'';
  return out;
}

std::string ShortcutCommand(const std::string& shortcut, const std::string& exePath,
                            const std::string& appDir) {
  // Every value goes in as a single-quoted literal. exePath serves as both the target and the icon
  // location.
  return fmt::format(
      "$WshShell = New-Object -ComObject WScript.Shell;\n"
      "$Shortcut = $WshShell.CreateShortcut({});\n"
      "$Shortcut.TargetPath = {};\n"
      "$Shortcut.WorkingDirectory = {};\n"
      "$Shortcut.IconLocation = {};\n"
      "$Shortcut.Save()",
      PowerShellQuote(shortcut), PowerShellQuote(exePath), PowerShellQuote(appDir),
      PowerShellQuote(exePath));
}

std::string WindowsBase(std::string_view path) {
  // A drive prefix and trailing separators are dropped first: "C:\Users\x\" gives "x", while "C:\"
  // or "C:" leave nothing and give "\".
  if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
  while (!path.empty() && isWinSep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "\\";
  size_t i = path.size();
  while (i > 0 && !isWinSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string WindowsJoin(std::string_view a, std::string_view b) {
  std::string out(a);
  // Trailing separators are trimmed except the one in a drive root. So "C:\" plus "a" gives
  // "C:\a", "C:\dir\\" plus "\sub" gives "C:\dir\sub", and an empty a yields b alone. Forward
  // slashes anywhere become backslashes.
  while (!out.empty() && isWinSep(out.back()) && !(out.size() == 3 && out[1] == ':')) {
    out.pop_back();
  }
  if (!out.empty() && !isWinSep(out.back())) out += '\\';
  while (!b.empty() && isWinSep(b.front())) b.remove_prefix(1);
  out.append(b);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string WindowsDesktop(const EnvLookup& env) {
  auto get = [&env](std::string_view name) { return env(name).value_or(""); };
  const std::string profile = get("USERPROFILE");
  if (!profile.empty()) return WindowsJoin(profile, "Desktop");
  // Without USERPROFILE, HOMEDRIVE and HOMEPATH are joined. If all three are unset, the result is
  // the relative "Desktop".
  return WindowsJoin(get("HOMEDRIVE") + get("HOMEPATH"), "Desktop");
}

std::string DesktopExecQuote(std::string_view path) {
  // Inside the Exec key's double quotes, " ` $ \ take a backslash; % is a field code
  // unless doubled.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // For example, 100% becomes "100%%".
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string DesktopEntry(const std::string& exePath, const std::string& appDir,
                         const std::string& iconPath) {
  // The Exec value is quoted for Exec first and then escaped as a string value, so a single
  // backslash in the path ends up as four in the file.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=VeyraConnect\n"
      "GenericName=Game Network Accelerator\n"
      "Comment=Veyra Connect - Game Network Accelerator\n"
      "Exec={}\n"
      "Path={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Network;Game;\n",
      entryValue(DesktopExecQuote(exePath)), entryValue(appDir), entryValue(iconPath));
}

}  // namespace veyra::install::text
