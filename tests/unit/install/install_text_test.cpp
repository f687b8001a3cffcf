// The installer's texts: the PowerShell command, Windows path rules, the desktop entry.
#include <gtest/gtest.h>

#include <map>

#include "client/install/install.h"

namespace veyra::install::text {
namespace {

// Each input is wrapped in single quotes, and every ASCII single quote and every U+2018, U+2019 or
// U+201B is doubled. For example, O'Brien gives 'O''Brien', two quotes give six, and empty gives
// ''.
TEST(InstallText, PowerShellSingleQuotedStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(C:\Users\ann\Desktop)", R"('C:\Users\ann\Desktop')"},
      {R"(C:\Users\O'Brien)", R"('C:\Users\O''Brien')"},
      {"''", "''''''"},
      {"", "''"},
      {"$env:x `n \"", "'$env:x `n \"'"},  // nothing is expanded inside single quotes
      // The typographic quotes end a single-quoted string in PowerShell too.
      {"O\u2019Brien", "'O\u2019\u2019Brien'"},
      {"\u2018a\u201b", "'\u2018\u2018a\u201b\u201b'"},
      {"\u2019'; calc; '", "'\u2019\u2019''; calc; '''"},
      {"\u201c\u00e9", "'\u201c\u00e9'"},  // a double typographic quote is no single quote
  };
  // The input is streamed on failure to name the failing case.
  for (const auto& [in, want] : cases) EXPECT_EQ(PowerShellQuote(in), want) << in;
}

TEST(InstallText, ShortcutCommandIsSixStatementsWithEveryPathQuoted) {
  // Every path holds O'Brien, so each must show the doubled quote. The target path is reused as
  // IconLocation, and the statements are joined by ";\n" with none after Save().
  const std::string cmd = ShortcutCommand(R"(C:\Users\O'Brien\Desktop\VeyraConnect.lnk)",
                                          R"(C:\Users\O'Brien\AppData\Roaming\.veyra\v.exe)",
                                          R"(C:\Users\O'Brien\AppData\Roaming\.veyra)");
  EXPECT_EQ(
      cmd,
      "$WshShell = New-Object -ComObject WScript.Shell;\n"
      "$Shortcut = $WshShell.CreateShortcut('C:\\Users\\O''Brien\\Desktop\\VeyraConnect.lnk');\n"
      "$Shortcut.TargetPath = 'C:\\Users\\O''Brien\\AppData\\Roaming\\.veyra\\v.exe';\n"
      "$Shortcut.WorkingDirectory = 'C:\\Users\\O''Brien\\AppData\\Roaming\\.veyra';\n"
      "$Shortcut.IconLocation = 'C:\\Users\\O''Brien\\AppData\\Roaming\\.veyra\\v.exe';\n"
      "$Shortcut.Save()");
}

// WindowsBase keeps what follows the last backslash, slash or drive colon; a bare name comes back
// whole.
TEST(InstallText, WindowsPathRules) {
  const std::vector<std::pair<std::string, std::string>> bases = {
      {R"(C:\Users\ann\Downloads\VeyraConnect.exe)", "VeyraConnect.exe"},
      {"C:/Users/ann/Downloads/VeyraConnect.exe", "VeyraConnect.exe"},
      {R"(C:\mixed/dir\v.exe)", "v.exe"},
      {"VeyraConnect.exe", "VeyraConnect.exe"},
      {"C:VeyraConnect.exe", "VeyraConnect.exe"},
      {R"(\\server\share\v.exe)", "v.exe"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(WindowsBase(in), want) << in;

  EXPECT_EQ(WindowsJoin(R"(C:\Users\ann\AppData\Roaming)", ".veyra"),
            R"(C:\Users\ann\AppData\Roaming\.veyra)");
  // A trailing separator on the base is not doubled.
  EXPECT_EQ(WindowsJoin(R"(C:\Users\ann\AppData\Roaming\)", ".veyra"),
            R"(C:\Users\ann\AppData\Roaming\.veyra)");
  // Forward slashes become backslashes.
  EXPECT_EQ(WindowsJoin("C:/data", "x"), R"(C:\data\x)");
  EXPECT_EQ(WindowsJoin(R"(C:\)", "Desktop"), R"(C:\Desktop)");

  std::map<std::string, std::string> env;
  // Captures the map by reference, so the edits below change what WindowsDesktop sees.
  EnvLookup lookup = [&env](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  env = {{"USERPROFILE", R"(C:\Users\ann)"}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", R"(\home)"}};
  EXPECT_EQ(WindowsDesktop(lookup), R"(C:\Users\ann\Desktop)");
  // An empty USERPROFILE counts as unset: HOMEDRIVE + HOMEPATH + \Desktop gives D:\home\Desktop,
  // as it does when the variable is erased.
  env["USERPROFILE"] = "";
  EXPECT_EQ(WindowsDesktop(lookup), R"(D:\home\Desktop)");
  env.erase("USERPROFILE");
  EXPECT_EQ(WindowsDesktop(lookup), R"(D:\home\Desktop)");
}

TEST(InstallText, DesktopEntryStartsTheInstalledCopy) {
  const std::string entry = DesktopEntry("/home/o'neil/.local/share/veyra/veyra-connect",
                                         "/home/o'neil/.local/share/veyra",
                                         "/home/o'neil/.local/share/veyra/veyra-connect.png");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  EXPECT_NE(entry.find("\nName=VeyraConnect\n"), std::string::npos);
  // The Exec value is double-quoted; the single quote in the path needs no escaping.
  EXPECT_NE(entry.find("\nExec=\"/home/o'neil/.local/share/veyra/veyra-connect\"\n"),
            std::string::npos)
      << entry;
  // Path and Icon are written as is, without quotes.
  EXPECT_NE(entry.find("\nPath=/home/o'neil/.local/share/veyra\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=/home/o'neil/.local/share/veyra/veyra-connect.png\n"),
            std::string::npos);
  EXPECT_NE(entry.find("\nTerminal=false\n"), std::string::npos);

  // Characters the Exec key gives a meaning: escaped (and the backslash once more for
  // the entry's string escaping), % doubled.
  EXPECT_EQ(DesktopExecQuote(R"(/a b/$x`"\%)"), R"("/a b/\$x\`\"\\%%")");
  const std::string odd = DesktopEntry("/x\\y/v", "/x\\y", "/x\\y/i.png");
  // One backslash becomes four in Exec, doubled by the Exec quoting and again by the string
  // escaping. Path below gets only the string escaping, so it becomes two.
  EXPECT_NE(odd.find("\nExec=\"/x\\\\\\\\y/v\"\n"), std::string::npos) << odd;
  EXPECT_NE(odd.find("\nPath=/x\\\\y\n"), std::string::npos) << odd;
}

}  // namespace
}  // namespace veyra::install::text
