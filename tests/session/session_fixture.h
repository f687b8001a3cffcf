// What the session tests share: the reference server as a child process, a scripted server
// built on the transport's listener in this process (for answers the real server never
// gives), a tunnel factory that brings up real VeyraTunnels over in-memory adapters, IPv4
// packets, and log-line helpers.
//
// Thread safety: as stated per class; the fixtures are driven by the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/client.h"
#include "client/tun/tunnel.h"
#include "shared/base/ip.h"
#include "shared/kcp/listener.h"
#include "shared/net/net.h"
#include "shared/protocol/codec.h"
#include "tests/support/log_lines.h"
#include "tests/tools/child/child.h"
#include "tests/unit/adapter/fake_adapter.h"

namespace veyra::sessiontest {

using namespace std::chrono_literals;
using adapter::testing::EventLog;
using adapter::testing::FakePlatform;
using adapter::testing::FakeService;
using protocol::Packet;
using protocol::PacketType;
using testing::LogMessages;

// Polls pred every 10 ms until it holds or the time is up; returns its last answer.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(10ms);
  }
}

// Messages that contain part.
inline std::vector<std::string> Matching(const std::string& out, const std::string& part) {
  std::vector<std::string> r;
  for (auto& m : LogMessages(out)) {
    if (m.find(part) != std::string::npos) r.push_back(m);
  }
  return r;
}

inline size_t Count(const std::string& out, const std::string& part) {
  return Matching(out, part).size();
}

// An IPv4 packet of `size` bytes (at least 20) from src to dst; the payload bytes are
// `fill` (zeros compress well, so large packets travel compressed).
inline std::vector<uint8_t> IPv4Packet(const IP& src, const IP& dst, size_t size,
                                       uint8_t fill = 0) {
  std::vector<uint8_t> p(std::max<size_t>(size, 20), fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const IP s4 = src.To4(), d4 = dst.To4();
  std::copy(s4.Bytes().begin(), s4.Bytes().end(), p.begin() + 12);
  std::copy(d4.Bytes().begin(), d4.Bytes().end(), p.begin() + 16);
  return p;
}

// Brings up real VeyraTunnels over in-memory adapters and keeps every one it made, so that
// tests can inject packets into them and read what the session wrote.
class FakeTunnels {
 public:
  // When set, bring-up fails with this error (as the adapter library would).
  std::optional<Error> fail_with;
  // When set, runs at the start of every bring-up (outside the fixture's lock).
  std::function<void()> before_bring_up;
  // The default gateway the bring-up (and a later re-discovery) finds.
  std::atomic<uint32_t> gateway{0xC0A80101};  // 192.168.1.1

  core::TunnelFactory Factory() {
    return
        [this](const IP& address, const std::optional<IPNet>& subnet,
               const std::optional<UDPAddr>& server) -> Result<std::shared_ptr<tun::VeyraTunnel>> {
          if (before_bring_up) before_bring_up();
          std::lock_guard lock(mu_);
          if (fail_with) return Fail(*fail_with);
          auto platform = std::make_shared<FakePlatform>(events_);
          tun::TunnelDeps d;
          d.new_interface = [platform](const adapter::Config& c) {
            return adapter::NewCorvelInterface(&c, *platform);
          };
          d.run_command = [ev = events_](std::string_view program,
                                         const std::vector<std::string>& args) {
            std::string text(program);
            for (const auto& a : args) text += " " + a;
            ev->Add("run " + text);
            return Ok();
          };
          d.discover_gateway = [this]() -> Result<IP> {
            const uint32_t g = gateway.load();
            return IP::V4(uint8_t(g >> 24), uint8_t(g >> 16), uint8_t(g >> 8), uint8_t(g));
          };
          d.flush_dns = []() { return Ok(); };
          d.route_flavor = tun::RouteFlavor::LinuxIp;
          auto t = tun::NewVeyraTunnel(address, subnet, server, std::move(d));
          if (!t) return t;
          made_.push_back(Made{*t, platform, platform->last_service, address, subnet});
          return t;
        };
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return made_.size();
  }
  FakeService& Service(size_t i) {
    std::lock_guard lock(mu_);
    return *made_.at(i).service;
  }
  std::optional<IPNet> Subnet(size_t i) {
    std::lock_guard lock(mu_);
    return made_.at(i).subnet;
  }
  IP Address(size_t i) {
    std::lock_guard lock(mu_);
    return made_.at(i).address;
  }
  std::shared_ptr<EventLog> Events() { return events_; }

 private:
  struct Made {
    std::shared_ptr<tun::VeyraTunnel> tunnel;  // keeps the service alive for the test
    std::shared_ptr<FakePlatform> platform;
    FakeService* service;
    IP address;
    std::optional<IPNet> subnet;
  };
  std::mutex mu_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::vector<Made> made_;
};

// The reference server (veyra-server) as a child process on loopback, with any free port.
// Its output is read by a thread of its own and kept.
class ServerProcess {
 public:
  static std::unique_ptr<ServerProcess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VEYRA_SERVER_BIN, "--listen", "127.0.0.1:0",
                                     "--version-port", "0",        "--no-tun"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = testing::Child::Spawn(argv);
    if (!child) {
      ADD_FAILURE() << child.error().Text();
      return nullptr;
    }
    std::unique_ptr<ServerProcess> s(new ServerProcess(std::move(*child)));
    static const std::regex listening(R"(\[SERVER\] Listening on ([0-9.]+:[0-9]+))");
    static const std::regex version(R"(\[SERVER\] Version service on ([0-9.]+:[0-9]+))");
    std::smatch m;
    for (;;) {
      auto line = s->child_->ReadLine(20s);
      if (!line) {
        ADD_FAILURE() << "veyra-server did not start: " << line.error().Text();
        return nullptr;
      }
      s->keep(*line);
      if (std::regex_search(*line, m, listening)) {
        s->addr_ = *net::ResolveUDPAddr(m[1].str());
      } else if (std::regex_search(*line, m, version)) {
        s->version_ = *net::ResolveUDPAddr(m[1].str());
      }
      if (s->addr_.port != 0 && s->version_.port != 0) break;
    }
    s->reader_ = std::thread([p = s.get()] {
      for (;;) {
        auto line = p->child_->ReadLine(3600s);
        if (!line) return;
        p->keep(*line);
      }
    });
    return s;
  }

  ~ServerProcess() {
    if (stopped_) (void)::kill(pid(), SIGCONT);
    child_->Kill();
    if (reader_.joinable()) reader_.join();
  }

  const UDPAddr& Addr() const { return addr_; }
  const UDPAddr& VersionAddr() const { return version_; }
  std::string Endpoint() const { return addr_.String(); }

  // Sends a signal (SIGTERM, SIGSTOP, SIGCONT ...).
  void Signal(int sig) {
    if (sig == SIGSTOP) stopped_ = true;
    if (sig == SIGCONT) stopped_ = false;
    (void)::kill(pid(), sig);
  }
  Result<int> Wait(std::chrono::milliseconds timeout) { return child_->Wait(timeout); }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Waits until a line of the server's output matches re.
  bool WaitForLine(const std::string& re, std::chrono::milliseconds timeout) {
    const std::regex r(re);
    return WaitFor([&] { return std::regex_search(Output(), r); }, timeout);
  }

 private:
  explicit ServerProcess(std::unique_ptr<testing::Child> c) : child_(std::move(c)) {}
  int pid() const { return child_->Pid(); }
  void keep(const std::string& line) {
    std::lock_guard lock(mu_);
    out_ += line + "\n";
  }

  std::unique_ptr<testing::Child> child_;
  UDPAddr addr_, version_;
  bool stopped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

// A server scripted by the test, on the transport's own listener in this process. Every
// session it accepts is handed to `handler` on a thread of its own; the handler reads and
// answers frames through Peer. The destructor closes the listener and every session and
// waits for the handlers.
class ScriptedServer {
 public:
  class Peer {
   public:
    explicit Peer(std::shared_ptr<kcp::UDPSession> s) : s_(std::move(s)) {}
    // The next frame; nullopt when the session ended.
    std::optional<Packet> Next() {
      Packet p;
      if (!p.ReadFrom(*s_)) return std::nullopt;
      return p;
    }
    bool Send(PacketType type, std::span<const uint8_t> payload = {}) {
      Packet p(type, pool::Bytes::CopyOf(payload));
      return p.WriteTo(*s_).has_value();
    }
    bool SendRaw(std::span<const uint8_t> bytes) { return s_->Write(bytes).has_value(); }
    void Close() { (void)s_->Close(); }

   private:
    std::shared_ptr<kcp::UDPSession> s_;
  };
  using Handler = std::function<void(Peer&)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    auto l = kcp::Listener::ListenWithOptions("127.0.0.1:0", 10, 3);
    EXPECT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] {
      for (;;) {
        auto s = listener_->Accept();
        if (!s) return;
        (*s)->SetNoDelay(1, 10, 2, 1);
        (*s)->SetWindowSize(4096, 4096);
        (*s)->SetACKNoDelay(true);
        sessions_.fetch_add(1);
        std::lock_guard lock(mu_);
        peers_.push_back(std::make_shared<Peer>(*s));
        threads_.emplace_back([this, p = peers_.back()] { handler_(*p); });
      }
    });
  }
  ~ScriptedServer() {
    (void)listener_->Close();
    acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      for (auto& p : peers_) p->Close();
      ts = std::move(threads_);
    }
    for (auto& t : ts) t.join();
  }

  UDPAddr Addr() const { return listener_->LocalAddr(); }
  int Sessions() const { return sessions_.load(); }
  // The latest session's peer (null before the first).
  std::shared_ptr<Peer> Latest() {
    std::lock_guard lock(mu_);
    return peers_.empty() ? nullptr : peers_.back();
  }

 private:
  Handler handler_;
  std::unique_ptr<kcp::Listener> listener_;
  std::thread acceptor_;
  std::atomic<int> sessions_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::thread> threads_;
};

// The Accept payload for addr/prefix (IPv4).
inline std::vector<uint8_t> AcceptPayload(const IP& addr, int prefix) {
  const IP a4 = addr.To4();
  auto b = a4.Bytes();
  return {4, b[0], b[1], b[2], b[3], static_cast<uint8_t>(prefix), 32};
}

// Answers every Handshake with an Accept for addr/prefix and every Ping with a Pong.
inline ScriptedServer::Handler Accepting(IP addr = IP::V4(10, 8, 0, 2), int prefix = 24) {
  return [addr, prefix](ScriptedServer::Peer& peer) {
    while (auto p = peer.Next()) {
      if (p->Type == PacketType::Handshake) {
        peer.Send(PacketType::Accept, AcceptPayload(addr, prefix));
      } else if (p->Type == PacketType::Ping) {
        peer.Send(PacketType::Pong, p->Bytes());
      }
    }
  };
}

}  // namespace veyra::sessiontest
