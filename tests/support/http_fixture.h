// A small HTTP server for tests, over the loopback TCP layer (so it runs under Wine as
// well): answers each request with what a handler returns for its head, then closes the
// connection, or holds it open without another byte until the server goes away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shared/base/sync.h"
#include "shared/net/tcp.h"

namespace veyra::app::testing {

struct HttpAnswer {
  std::string bytes;    // written as they stand (head and body)
  bool stall = false;   // after the bytes, keep the connection open and silent
  bool silent = false;  // write nothing at all, keep the connection open
};

// "HTTP/1.1 <status> <reason>" with Content-Length, the extra header lines and the body.
inline std::string HttpResponse(int status, const std::string& body,
                                const std::string& extraHeaders = "",
                                size_t contentLength = std::string::npos) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Status";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n{}\r\n{}",
      status, reason, contentLength == std::string::npos ? body.size() : contentLength,
      extraHeaders, body);
}

class TestHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const std::string& requestHead)>;

  explicit TestHttpServer(Handler handler) : handler_(std::move(handler)) {
    auto l = net::tcp::Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TestHttpServer() {
    release_.Close();
    listener_->Shutdown();
    thread_.join();
    std::lock_guard lock(mu_);
    for (std::thread& t : conns_) t.join();
  }

  uint16_t Port() const { return listener_->Port(); }
  std::string Url(const std::string& path = "/version") const {
    return fmt::format("http://127.0.0.1:{}{}", Port(), path);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back(
          [this, conn = std::shared_ptr<net::tcp::Conn>(std::move(*c))] { serve(*conn); });
    }
  }

  void serve(net::tcp::Conn& conn) {
    std::string head;
    uint8_t buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = conn.Read(buf, net::tcp::Clock::now() + std::chrono::seconds(20));
      if (!n || *n == 0) return;
      head.append(reinterpret_cast<const char*>(buf), *n);
    }
    head.resize(head.find("\r\n\r\n") + 4);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    const HttpAnswer a = handler_(head);
    if (!a.silent) {
      (void)conn.Write(std::span(reinterpret_cast<const uint8_t*>(a.bytes.data()), a.bytes.size()));
    }
    if (a.stall || a.silent) release_.Wait();
  }

  Handler handler_;
  std::unique_ptr<net::tcp::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> requests_;
  Signal release_;
};

}  // namespace veyra::app::testing
