/*
 * Tests the settings parser. Parse takes the argument list and a lookup function for environment
 * variables, and returns either Settings or an error whose Text is compared in full. The local
 * parse helper feeds it a fixed map, so no real environment is read. The tests cover defaults, the
 * precedence of option over environment over default, derived values such as the version URL and
 * port suffixes, the exact wording of every rejection, the usage text and the singleton port.
 */
#include "client/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace veyra::settings {
namespace {

using Env = std::map<std::string, std::string>;

// env is captured by value, so the lambda owns its own copy. A missing key gives nullopt, like an
// unset variable. A key mapped to "" is passed through, and the parser itself treats it as unset.
Result<Settings> parse(std::vector<std::string> args, Env env = {}) {
  return Parse(args, [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Settings, DefaultsAreValidAndTheVersionUrlFollowsTheServerHost) {
  const Result<Settings> s = parse({});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const Settings d = Defaults();
  EXPECT_EQ(s->server_host, d.server_host);
  EXPECT_EQ(s->server_port, 7000);
  EXPECT_EQ(s->ServerEndpoint(), d.server_host + ":7000");
  // When no version URL is given, it is built from the server host with port 7001, not from the
  // server port 7000.
  EXPECT_EQ(s->version_url, "http://" + d.server_host + ":7001/version");
  EXPECT_EQ(s->VoiceServerAddress(), d.voice_server + ":9988");
  EXPECT_FALSE(s->install);
  EXPECT_FALSE(s->headless);
  EXPECT_FALSE(s->download_site.empty());
  EXPECT_FALSE(s->host_credit.empty());
}

// check holds the expectations for one successful parse. It runs only after parsing has succeeded.
struct Case {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::function<void(const Settings&)> check;
};

TEST(Settings, CommandLineWinsOverEnvironmentWhichWinsOverDefaults) {
  const std::vector<Case> cases = {
      {"server from env",
       {},
       {{"VEYRA_SERVER", "env.example:7100"}},
       [](const Settings& s) {
         EXPECT_EQ(s.ServerEndpoint(), "env.example:7100");
         // The derived URL follows the host from the environment but keeps port 7001, although the
         // server port is 7100.
         EXPECT_EQ(s.version_url, "http://env.example:7001/version");
       }},
      {"server option over env",
       {"--server", "cli.example:7200"},
       {{"VEYRA_SERVER", "env.example:7100"}},
       [](const Settings& s) { EXPECT_EQ(s.ServerEndpoint(), "cli.example:7200"); }},
      {"name=value form",
       {"--server=cli.example"},
       {},
       [](const Settings& s) { EXPECT_EQ(s.ServerEndpoint(), "cli.example:7000"); }},
      {"IPv6 in brackets",
       {"--server", "[::1]:7005"},
       {},
       [](const Settings& s) {
         // The brackets are stripped from server_host but put back in ServerEndpoint and in the
         // derived URL, so the port stays separable.
         EXPECT_EQ(s.server_host, "::1");
         EXPECT_EQ(s.ServerEndpoint(), "[::1]:7005");
         EXPECT_EQ(s.version_url, "http://[::1]:7001/version");
       }},
      {"explicit version URL is kept",
       {"--server", "a.example", "--version-url", "https://v.example/v"},
       {},
       [](const Settings& s) { EXPECT_EQ(s.version_url, "https://v.example/v"); }},
      {"version URL from env, server from option",
       {"--server", "a.example"},
       {{"VEYRA_VERSION_URL", "http://v.example:81/version"}},
       [](const Settings& s) { EXPECT_EQ(s.version_url, "http://v.example:81/version"); }},
      {"empty env counts as unset",
       {},
       {{"VEYRA_SERVER", ""}, {"VEYRA_HOST_CREDIT", ""}},
       [](const Settings& s) {
         EXPECT_EQ(s.server_host, Defaults().server_host);
         EXPECT_EQ(s.host_credit, Defaults().host_credit);
       }},
      {"every text setting",
       {"--download-site", "https://dl.example/get", "--host-credit", "host.example"},
       {{"VEYRA_VOICE_SERVER", "198.51.100.7"}, {"VEYRA_DOWNLOAD_SITE", "https://other.example"}},
       [](const Settings& s) {
         EXPECT_EQ(s.download_site, "https://dl.example/get");
         EXPECT_EQ(s.host_credit, "host.example");
         EXPECT_EQ(s.VoiceServerAddress(), "198.51.100.7:9988");
       }},
      {"last option wins",
       {"--voice-server", "192.0.2.1", "--voice-server=192.0.2.2"},
       {},
       [](const Settings& s) { EXPECT_EQ(s.voice_server, "192.0.2.2"); }},
      {"mode switches",
       {"--install", "--headless"},
       {},
       [](const Settings& s) {
         EXPECT_TRUE(s.install);
         EXPECT_TRUE(s.headless);
         EXPECT_FALSE(s.help);
       }},
      {"help", {"--help"}, {}, [](const Settings& s) { EXPECT_TRUE(s.help); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Settings> s = parse(c.args, c.env);
    // ASSERT ends the whole test at the first case that fails to parse, so the cases after it are
    // not checked.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    c.check(*s);
  }
}

TEST(Settings, BadValuesAreClearErrors) {
  struct Bad {
    std::vector<std::string> args;
    Env env;
    std::string error;  // the whole error text
  };
  // Each error reads: invalid value, the raw text in quotes, the option or variable it came from,
  // then the reason. The server port must be 1 to 65535, and an empty or non-numeric port gets
  // that same range message. The singleton port allows 0. An unbracketed IPv6 host is rejected,
  // since its colons cannot be told apart from a port separator.
  const std::vector<Bad> cases = {
      {{"--server", ""}, {}, "invalid value \"\" for --server: host is empty"},
      {{"--server", ":7000"}, {}, "invalid value \":7000\" for --server: host is empty"},
      {{"--server", "h.example:0"},
       {},
       "invalid value \"h.example:0\" for --server: port must be between 1 and 65535"},
      {{"--server", "h.example:65536"},
       {},
       "invalid value \"h.example:65536\" for --server: port must be between 1 and 65535"},
      {{"--server", "h.example:"},
       {},
       "invalid value \"h.example:\" for --server: port must be between 1 and 65535"},
      {{"--server", "h.example:70x"},
       {},
       "invalid value \"h.example:70x\" for --server: port must be between 1 and 65535"},
      {{"--server", "::1"},
       {},
       "invalid value \"::1\" for --server: an IPv6 address must be written in brackets, as "
       "[addr]:port"},
      {{"--server", "[::1"},
       {},
       "invalid value \"[::1\" for --server: missing ']' after the IPv6 address"},
      {{"--server", "bad host"},
       {},
       "invalid value \"bad host\" for --server: host contains characters a host name cannot "
       "have"},
      {{},
       {{"VEYRA_SERVER", "h.example:99999"}},
       "invalid value \"h.example:99999\" for VEYRA_SERVER: port must be between 1 and 65535"},
      {{"--version-url", "ftp://x/version"},
       {},
       "invalid value \"ftp://x/version\" for --version-url: must be an http:// or https:// "
       "address with a host"},
      {{"--version-url", "http:///version"},
       {},
       "invalid value \"http:///version\" for --version-url: must be an http:// or https:// "
       "address with a host"},
      {{"--voice-server", "300.1.2.3"},
       {},
       "invalid value \"300.1.2.3\" for --voice-server: must be an IPv4 address such as "
       "203.0.113.10"},
      {{"--voice-server", "::1"},
       {},
       "invalid value \"::1\" for --voice-server: must be an IPv4 address such as 203.0.113.10"},
      {{"--host-credit="}, {}, "invalid value \"\" for --host-credit: must not be empty"},
      {{"--download-site", "a\tb"},
       {},
       "invalid value \"a\tb\" for --download-site: must not contain control characters"},
      {{"--singleton-port", "65536"},
       {},
       "invalid value \"65536\" for --singleton-port: port must be between 0 and 65535"},
      {{},
       {{"VEYRA_SINGLETON_PORT", "x"}},
       "invalid value \"x\" for VEYRA_SINGLETON_PORT: port must be between 0 and 65535"},
      {{"--bogus"}, {}, "unknown option --bogus"},
      {{"--server"}, {}, "option --server needs a value"},
      {{"--install=yes"}, {}, "option --install takes no value"},
      {{"stray"}, {}, "unexpected argument \"stray\""},
  };
  for (const Bad& c : cases) {
    // The expected text labels each failure, since the cases have no names.
    SCOPED_TRACE(c.error);
    const Result<Settings> s = parse(c.args, c.env);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(Settings, UsageNamesEveryOptionAndVariable) {
  const std::string u = Usage();
  for (const char* word :
       {"--server", "--version-url", "--download-site", "--voice-server", "--host-credit",
        "--install", "--headless", "VEYRA_SERVER", "VEYRA_VERSION_URL", "VEYRA_DOWNLOAD_SITE",
        "VEYRA_VOICE_SERVER", "VEYRA_HOST_CREDIT", "--singleton-port", "VEYRA_SINGLETON_PORT"}) {
    EXPECT_NE(u.find(word), std::string::npos) << word;
  }
}

TEST(Settings, SingletonPortFromOptionEnvironmentOrDefault) {
  const auto port = [](std::vector<std::string> args, std::map<std::string, std::string> env) {
    const Result<Settings> s = parse(args, env);
    EXPECT_TRUE(s.has_value());
    // Returns 1 on a parse failure, a value no expectation below uses, so the port check fails as
    // well as the EXPECT_TRUE.
    return s ? s->singleton_port : uint16_t{1};
  };
  // 45921 is the default when neither option nor variable is given.
  EXPECT_EQ(port({}, {}), 45921);
  EXPECT_EQ(port({"--singleton-port", "0"}, {}), 0);
  EXPECT_EQ(port({}, {{"VEYRA_SINGLETON_PORT", "50000"}}), 50000);
  // The option wins over the variable here too.
  EXPECT_EQ(port({"--singleton-port=40000"}, {{"VEYRA_SINGLETON_PORT", "50000"}}), 40000);
}

}  // namespace
}  // namespace veyra::settings
