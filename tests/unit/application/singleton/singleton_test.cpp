// The single-instance guard over real loopback sockets (Linux, and Windows under Wine).
// Every test listens on a port the system chooses, so that tests running side by side
// (and a client the developer runs) never meet on the product's fixed port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/application/singleton/singleton.h"
#include "client/box/box.h"
#include "shared/base/sync.h"
#include "shared/net/tcp.h"
#include "tests/support/capture.h"

namespace veyra::app {
namespace {

using namespace std::chrono_literals;

// Counts show calls and lets a test wait for the next one.
class ShowProbe {
 public:
  std::function<void()> Action() {
    return [this] {
      calls_.fetch_add(1);
      std::lock_guard lock(mu_);
      cv_.notify_all();
    };
  }
  bool WaitFor(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.load() >= n; });
  }
  int Calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

SingletonOptions onPort(uint16_t port) {
  SingletonOptions o;
  o.port = port;
  return o;
}

// A raw peer: connects, sends the given pieces, then waits until the guard closes the
// connection (so the guard has finished with it when this returns).
void sendAndWaitClosed(uint16_t port, const std::vector<std::string>& pieces,
                       std::chrono::milliseconds gap = 0ms) {
  auto conn = net::tcp::Dial("127.0.0.1", port, 10s);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& p = pieces[i];
    const Status wrote =
        (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    // Later pieces may meet a connection the guard has already closed.
    if (i == 0) {
      ASSERT_TRUE(wrote) << wrote.error().Text();
    }
    if (gap > 0ms) std::this_thread::sleep_for(gap);
  }
  (*conn)->CloseWrite();
  uint8_t b[16];
  Result<size_t> r = (*conn)->Read(b, net::tcp::Clock::now() + 20s);
  ASSERT_FALSE(r.has_value()) << "the guard wrote back " << *r << " bytes";
  EXPECT_TRUE(Is(r.error(), ErrEOF()) || r.error().Text().find("reset") != std::string::npos ||
              r.error().Text().find("forcibly closed") != std::string::npos)
      << r.error().Text();
}

size_t position(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  EXPECT_NE(at, std::string::npos) << "missing \"" << text << "\" in:\n" << log;
  return at;
}

TEST(Singleton, FirstInstanceListensAndASecondOneSignalsItAndGivesWay) {
  ShowProbe firstShow, secondShow;
  testing::StdoutCapture cap;
  SingletonCheck first = CheckSingleton(firstShow.Action(), onPort(0));
  ASSERT_TRUE(first.first);
  ASSERT_NE(first.listener, nullptr);
  const uint16_t port = first.listener->Port();

  SingletonCheck second = CheckSingleton(secondShow.Action(), onPort(port));
  EXPECT_FALSE(second.first);
  EXPECT_EQ(second.listener, nullptr);
  ASSERT_TRUE(firstShow.WaitFor(1));
  first.listener.reset();  // waits for the connection thread
  const std::string log = cap.Take();

  EXPECT_EQ(firstShow.Calls(), 1);
  EXPECT_EQ(secondShow.Calls(), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Both instances announce the address they check (the first asked for port 0).
  EXPECT_NE(log.find("] [DEBUG] [singleton.cpp:"), std::string::npos) << log;
  position(log, "[SINGLETON] Checking for existing instance on 127.0.0.1:0\r\n");
  position(log, "[SINGLETON] Checking for existing instance on " + addr + "\r\n");
  const size_t listening =
      position(log, "[SINGLETON] This is the first instance. Listening for signals.");
  const size_t inUse =
      position(log, "[SINGLETON] Port is already in use. Another instance is likely running.");
  const size_t sending = position(log, "[SINGLETON] Sending 'SHOW' signal to existing instance.");
  const size_t received = position(log, "[SINGLETON] Received connection from another instance.");
  const size_t opening = position(log, "[SINGLETON] Received 'SHOW' signal. Opening window.");
  EXPECT_LT(listening, inUse);
  EXPECT_LT(inUse, sending);
  EXPECT_LT(received, opening);
  EXPECT_EQ(log.find("Failed to send"), std::string::npos) << log;
}

TEST(Singleton, OnlyOneReadOfExactlySHOWOpensTheWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
    bool opens;
    bool warns;  // "Error reading signal"
  };
  const std::vector<Case> cases = {
      {"SHOW", {"SHOW"}, 0ms, true, false},
      {"SHOW and more in one packet", {"SHOWSHOWxyz"}, 0ms, true, false},
      {"SHO then close", {"SHO"}, 0ms, false, false},
      {"lower case", {"show"}, 0ms, false, false},
      {"other bytes", {"HELLO"}, 0ms, false, false},
      {"SHOW split over two packets", {"SH", "OW"}, 300ms, false, false},
      {"nothing, then close", {}, 0ms, false, true},
  };
  ShowProbe show;
  SingletonCheck first = CheckSingleton(show.Action(), onPort(0));
  ASSERT_TRUE(first.first);
  const uint16_t port = first.listener->Port();
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StdoutCapture cap;
    sendAndWaitClosed(port, c.pieces, c.gap);
    if (c.opens) {
      ++expected;
      ASSERT_TRUE(show.WaitFor(expected));
    }
    const std::string log = cap.Take();
    EXPECT_EQ(show.Calls(), expected);
    EXPECT_EQ(log.find("Received 'SHOW' signal") != std::string::npos, c.opens) << log;
    EXPECT_EQ(log.find("[WARN]") != std::string::npos, c.warns) << log;
    if (c.warns) {
      EXPECT_NE(log.find("[SINGLETON] Error reading signal: EOF\r\n"), std::string::npos) << log;
    }
  }
}

TEST(Singleton, ASilentConnectionIsClosedAfterTwoSecondsWithoutHoldingUpOthers) {
  ShowProbe show;
  SingletonCheck first = CheckSingleton(show.Action(), onPort(0));
  ASSERT_TRUE(first.first);
  const uint16_t port = first.listener->Port();
  testing::StdoutCapture cap;
  const auto start = net::tcp::Clock::now();
  auto silent = net::tcp::Dial("127.0.0.1", port, 10s);
  ASSERT_TRUE(silent.has_value());
  // A signal while the silent peer is still connected is served at once.
  SingletonCheck second = CheckSingleton(nullptr, onPort(port));
  EXPECT_FALSE(second.first);
  ASSERT_TRUE(show.WaitFor(1));
  uint8_t b[4];
  Result<size_t> r = (*silent)->Read(b, net::tcp::Clock::now() + 20s);
  const auto elapsed = net::tcp::Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrEOF())) << r.error().Text();
  EXPECT_GE(elapsed, 1900ms);
  first.listener.reset();
  const std::string log = cap.Take();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[WARN\] \[singleton\.cpp:[0-9]+\] \[SINGLETON\] Error reading signal: )"
                      R"(read tcp 127\.0\.0\.1:[0-9]+->127\.0\.0\.1:[0-9]+: i/o timeout\r\n)")))
      << log;
}

TEST(Singleton, AHolderThatDoesNotTakeConnectionsUpCostsTheConnectTimeoutAndAWarning) {
  // A listener with the smallest queue that never accepts: once its queue is full the
  // system stops answering connection requests.
  auto holder = net::tcp::Listen("127.0.0.1", 0, 0);
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  const uint16_t port = (*holder)->Port();
  std::vector<std::unique_ptr<net::tcp::Conn>> queued;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    auto c = net::tcp::Dial("127.0.0.1", port, 300ms);
    if (c) {
      queued.push_back(std::move(*c));
    } else {
      full = c.error().Text().ends_with("i/o timeout");
      ASSERT_TRUE(full) << c.error().Text();
    }
  }
  ASSERT_TRUE(full) << "the system took 64 connections into a queue of length 0";

  std::vector<std::string> boxes;
  box::SetPresenter([&boxes](const std::string& text, const std::string& title, uint32_t) {
    boxes.push_back(title + "|" + text);
    return Ok();
  });
  testing::StdoutCapture cap;
  const auto start = net::tcp::Clock::now();
  SingletonCheck second = CheckSingleton(nullptr, onPort(port));
  const auto elapsed = net::tcp::Clock::now() - start;
  const std::string log = cap.Take();
  box::SetPresenter(nullptr);
  EXPECT_FALSE(second.first);
  EXPECT_GE(elapsed, 1900ms);
  // The process ends without a window: the user is told why, and the guard returned only
  // once the box was closed (it was shown on this thread).
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(
      boxes[0].starts_with("Warning!|Another instance of VeyraConnect seems to be "
                           "running (127.0.0.1:" +
                           std::to_string(port) + " is in use)"))
      << boxes[0];
  EXPECT_NE(boxes[0].find(": i/o timeout"), std::string::npos) << boxes[0];
  EXPECT_NE(log.find("[SINGLETON] Port is already in use. Another instance is likely running."),
            std::string::npos);
  const std::string warn = "[WARN] [singleton.cpp:";
  EXPECT_NE(log.find(warn), std::string::npos) << log;
  EXPECT_NE(log.find("[SINGLETON] Failed to send 'SHOW' signal: dial tcp 127.0.0.1:" +
                     std::to_string(port) + ": i/o timeout\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Sending 'SHOW'"), std::string::npos) << log;
}

TEST(Singleton, ARestartRightAfterASignalledInstanceEndedRunsAsTheFirstInstance) {
#ifdef _WIN32
  GTEST_SKIP() << "TIME_WAIT reuse is the Linux listener's; Windows binds exclusively";
#endif
  int shown = 0;
  box::SetPresenter([&shown](const std::string&, const std::string&, uint32_t) {
    ++shown;
    return Ok();
  });
  ShowProbe show;
  SingletonCheck first = CheckSingleton(show.Action(), onPort(0));
  ASSERT_TRUE(first.first);
  const uint16_t port = first.listener->Port();
  {
    // The peer sends "SHOW" and keeps its end open until the instance has closed the
    // connection: the instance's side of it is then left in TIME_WAIT on the port.
    auto peer = net::tcp::Dial("127.0.0.1", port, 10s);
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    ASSERT_TRUE((*peer)->Write(std::span(reinterpret_cast<const uint8_t*>("SHOW"), 4)));
    ASSERT_TRUE(show.WaitFor(1));
    uint8_t b[4];
    Result<size_t> r = (*peer)->Read(b, net::tcp::Clock::now() + 20s);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(Is(r.error(), ErrEOF())) << r.error().Text();
    std::this_thread::sleep_for(100ms);
    first.listener.reset();  // the instance ends
  }
  SingletonCheck again = CheckSingleton(nullptr, onPort(port));
  box::SetPresenter(nullptr);
  EXPECT_TRUE(again.first);
  EXPECT_NE(again.listener, nullptr);
  EXPECT_EQ(shown, 0);
}

TEST(Singleton, TheAddressBelongsToOneListeningSocket) {
  auto a = net::tcp::Listen("127.0.0.1", 0);
  ASSERT_TRUE(a.has_value());
  auto b = net::tcp::Listen("127.0.0.1", (*a)->Port());
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(
      b.error().Text().find("listen tcp 127.0.0.1:" + std::to_string((*a)->Port()) + ": bind: "),
      std::string::npos)
      << b.error().Text();
  // Once it is gone the address is free again.
  const uint16_t port = (*a)->Port();
  a->reset();
  auto c = net::tcp::Listen("127.0.0.1", port);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
}

}  // namespace
}  // namespace veyra::app
