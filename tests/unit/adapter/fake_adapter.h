// In-memory packet service and platform for tests of the adapter front and the tunnel: the
// service queues packets and blocks in Read like a driver would; the platform records
// every call in one shared event list so tests can check the order of steps.
//
// Thread safety: the service's Read, Write and Close may run on different threads; the
// event list is guarded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/interface.h"
#include "adapter/ip_config.h"
#include "adapter/platform.h"

namespace veyra::adapter::testing {

// Ordered record of what happened, shared by fakes.
class EventLog {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Contains(const std::string& e) const {
    std::lock_guard lock(mu_);
    for (const auto& x : events_) {
      if (x == e) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

inline const Error& ErrFakeClosed() { return Sentinel<"fake service is closed">(); }

class FakeService final : public corvelService {
 public:
  explicit FakeService(std::shared_ptr<EventLog> log, std::string name = "fake0", int index = 7)
      : log_(std::move(log)), name_(std::move(name)), index_(index) {}

  std::optional<Error> close_error;

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
      closed_ = true;
    }
    cv_.notify_all();
    log_->Add("service.Close");
    if (close_error) return Fail(*close_error);
    return Ok();
  }
  Result<GUID> GetAdapterGUID() override { return GUID{0x8fc6674b, 0x4060, 0x4f19, {}}; }
  Result<int> GetAdapterIndex() override { return index_; }
  Result<LUID> GetAdapterLUID() override { return NewLUID(uint64_t{53} << 48 | 7 << 24); }
  Result<std::string> GetAdapterName() override { return name_; }
  std::optional<NativeHandle> GetFD() override { return std::nullopt; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    ++readers_waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] {
      return closed_ || !inbound_.empty() || !read_errors_.empty() || read_error_always_;
    });
    --readers_waiting_;
    return takeLocked(buf);
  }
  Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    ++try_reads_;
    if (!closed_ && !read_error_always_ && read_errors_.empty() && inbound_.empty()) {
      if (empty_try_read_hold_ > std::chrono::milliseconds(0)) {
        // Held: what the adapter is given meanwhile shows what the reader sent before
        // it asked again.
        const size_t before = written_.size();
        if (cv_.wait_for(lock, empty_try_read_hold_,
                         [&] { return closed_ || written_.size() > before; }) &&
            written_.size() > before) {
          ++answered_in_try_read_;
        }
      }
      return size_t{0};
    }
    return takeLocked(buf);
  }
  Result<size_t> Write(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrFakeClosed());
    if (write_error_) return Fail(*write_error_);
    written_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return packet.size();
  }

  // Test side: a packet the "operating system" sends into the adapter.
  void Inject(std::vector<uint8_t> p) { InjectAll({std::move(p)}); }
  // Several at once: a reader that wakes finds all of them queued.
  void InjectAll(std::vector<std::vector<uint8_t>> ps) {
    {
      std::lock_guard lock(mu_);
      for (auto& p : ps) inbound_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  // A TryRead that finds nothing waits up to `hold` for the adapter's next Write.
  void HoldEmptyTryReads(std::chrono::milliseconds hold) {
    std::lock_guard lock(mu_);
    empty_try_read_hold_ = hold;
  }
  // Held TryReads during which the adapter was written to.
  int AnsweredInTryRead() const {
    std::lock_guard lock(mu_);
    return answered_in_try_read_;
  }
  // How many TryRead calls were made.
  int TryReads() const {
    std::lock_guard lock(mu_);
    return try_reads_;
  }
  // Test side: the next Read fails with err (one failed read, as a packet too large for
  // the reader's buffer); or every Read from now on (the adapter removed from outside).
  void InjectReadError(Error err) {
    {
      std::lock_guard lock(mu_);
      read_errors_.push_back(std::move(err));
    }
    cv_.notify_all();
  }
  void FailEveryRead(Error err) {
    {
      std::lock_guard lock(mu_);
      read_error_always_ = std::move(err);
    }
    cv_.notify_all();
  }
  // Every Write fails with err (or succeeds again with nullopt).
  void FailWrites(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(err);
  }
  // Waits until a Read is blocked inside the service.
  void WaitForReader() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return readers_waiting_ > 0; });
  }
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::shared_ptr<EventLog> log_;
  const std::string name_;
  const int index_;
  // The next packet or queued failure, under mu_ (something is there).
  Result<size_t> takeLocked(std::span<uint8_t> buf) {
    if (closed_) return Fail(ErrFakeClosed());
    if (read_error_always_) return Fail(*read_error_always_);
    if (!read_errors_.empty()) {
      Error e = read_errors_.front();
      read_errors_.pop_front();
      return Fail(e);
    }
    std::vector<uint8_t> p = std::move(inbound_.front());
    inbound_.pop_front();
    const size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int readers_waiting_ = 0;
  int try_reads_ = 0;
  std::chrono::milliseconds empty_try_read_hold_{0};
  int answered_in_try_read_ = 0;
  std::deque<std::vector<uint8_t>> inbound_;
  std::deque<Error> read_errors_;
  std::optional<Error> read_error_always_;
  std::optional<Error> write_error_;
  std::vector<std::vector<uint8_t>> written_;
};

// A platform whose operations succeed unless told otherwise; every call lands in the log.
class FakePlatform final : public AdapterPlatform {
 public:
  explicit FakePlatform(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}

  std::optional<Error> create_error, address_error, mtu_error, dns_error, status_error;
  // The last service handed out (owned by the interface that received it).
  FakeService* last_service = nullptr;

  Result<std::unique_ptr<corvelService>> NewWintunService(const Config& c) override {
    log_->Add("NewWintunService " + c.AdapterName + " " + c.AdapterTypeName + " " +
              c.AdapterGUID.String());
    return make();
  }
  Result<std::unique_ptr<corvelService>> NewOpenVPNService(const Config& c) override {
    log_->Add("NewOpenVPNService " + c.AdapterName);
    return make();
  }
  Status SetUnicastIpAddressEntry(corvelService&, const UnicastConfig& u) override {
    auto prefix = PrefixLengthFromMask(u.IPNet ? u.IPNet->Mask() : std::span<const uint8_t>());
    log_->Add("SetUnicastIpAddressEntry " + u.IP.String() + "/" +
              (prefix ? std::to_string(*prefix) : "?") + " dad " +
              std::to_string(EffectiveDadState(u.DadState)));
    return result(address_error);
  }
  Status SetMTU(corvelService&, int mtu) override {
    log_->Add("SetMTU " + std::to_string(mtu));
    return result(mtu_error);
  }
  Status SetDNS(corvelService&, const DNSConfig& d) override {
    const auto plan = PlanDnsSettings(d);
    log_->Add("SetDNS " + plan.name_servers.value_or("") + " domain " + plan.domain.value_or(""));
    return result(dns_error);
  }
  Status SetStatus(corvelService&, InterfaceStatus s) override {
    log_->Add("SetStatus " + std::to_string(static_cast<int>(s)));
    return result(status_error);
  }

 private:
  Result<std::unique_ptr<corvelService>> make() {
    if (create_error) return Fail(*create_error);
    auto s = std::make_unique<FakeService>(log_);
    last_service = s.get();
    return std::unique_ptr<corvelService>(std::move(s));
  }
  static Status result(const std::optional<Error>& e) {
    if (e) return Fail(*e);
    return Ok();
  }
  std::shared_ptr<EventLog> log_;
};

}  // namespace veyra::adapter::testing
