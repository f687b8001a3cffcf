// The Linux platform's DNS step, against a stand-in `resolvectl` of ours on PATH that
// records its arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "adapter/platform.h"
#include "tests/unit/adapter/fake_adapter.h"

namespace veyra::adapter {
namespace {

class LinuxDnsTest : public ::testing::Test {
 protected:
  // Each process gets its own directory under the temp path, keyed by pid, and PATH is saved so
  // TearDown can put it back.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("adp-resolvectl-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  // Restores PATH and removes the log variable and the directory, so later tests no longer run
  // this script.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ADP_RESOLVECTL_LOG");
    std::filesystem::remove_all(dir_);
  }
  // Puts a resolvectl on PATH that appends one line per call: its arguments, blank-joined.
  void installResolvectl(int exit_code) {
    const auto script = dir_ / "resolvectl";
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> \"$ADP_RESOLVECTL_LOG\"\nexit " << exit_code
                          << "\n";
    // owner_all includes execute permission, which the shell needs to run the script found through
    // PATH.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("ADP_RESOLVECTL_LOG", (dir_ / "calls").c_str(), 1);
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  // When no call was made the log file does not exist, the stream reads nothing, and the result is
  // an empty string.
  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string old_path_;
  // The service's adapter name is the link name passed to resolvectl.
  testing::FakeService service{std::make_shared<testing::EventLog>(), "VeyraConnect"};
};

TEST_F(LinuxDnsTest, ServersThenDomainGoToTheLink) {
  installResolvectl(0);
  DNSConfig d{"corp.example", {IP::V4(8, 8, 8, 8).To16(), IP::V4(1, 1, 1, 1).To16()}};
  auto st = NativePlatform().SetDNS(service, d);
  ASSERT_TRUE(st) << st.error().Text();
  // Servers go in one call and the domain in a second, with mapped addresses printed in dotted
  // IPv4 form.
  EXPECT_EQ(calls(), "dns VeyraConnect 8.8.8.8 1.1.1.1\ndomain VeyraConnect corp.example\n");
}

TEST_F(LinuxDnsTest, NothingToSetRunsNothing) {
  installResolvectl(0);
  EXPECT_TRUE(NativePlatform().SetDNS(service, DNSConfig{}));
  EXPECT_EQ(calls(), "");
}

TEST_F(LinuxDnsTest, ToolFailureAndAbsenceAreErrors) {
  installResolvectl(1);
  auto failed = NativePlatform().SetDNS(service, DNSConfig{"", {IP::V4(8, 8, 8, 8)}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "failed to set DNS settings: exit status 1");

  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now holds only the test directory, so with the script removed no resolvectl can be found.
  // This gives the not-found error instead of an exit status.
  std::filesystem::remove(dir_ / "resolvectl");
  auto absent = NativePlatform().SetDNS(service, DNSConfig{"", {IP::V4(8, 8, 8, 8)}});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(),
            "failed to set DNS settings: resolvectl not found (systemd-resolved is needed)");
}

// NativePlatform here is the Linux platform, so asking for the OpenVPN TAP service fails with a
// creation error.
TEST(LinuxPlatform, OpenVPNIsRefusedClearly) {
  Config c;
  auto r = NativePlatform().NewOpenVPNService(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to create openvpn adapter: the TAP-Windows driver does not exist on Linux");
}

}  // namespace
}  // namespace veyra::adapter
