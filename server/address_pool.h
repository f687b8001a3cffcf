// The server's pool of client addresses: the hosts of one IPv4 subnet, without the network
// and broadcast addresses and without the server's own (the first host, ".1").
//
// Thread safety: every member may be called from any thread (one lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/ip.h"

namespace veyra::server {

// An IPv4 address as a host-order number.
uint32_t ToU32(const IP& ip);
IP FromU32(uint32_t v);

class AddressPool {
 public:
  // subnet: IPv4, prefix length 1..30 (any host bits are cleared).
  static Result<AddressPool> New(const IPNet& subnet);

  // The next free address after the last one handed out (wrapping), or nullopt when
  // every address is taken.
  std::optional<uint32_t> Allocate();
  // Gives an address back; unknown or free addresses are ignored.
  void Release(uint32_t addr);

  uint32_t Network() const { return network_; }
  int PrefixLength() const { return prefix_; }
  uint32_t ServerAddress() const { return network_ + 1; }
  bool Contains(uint32_t addr) const { return (addr & mask_) == network_; }
  size_t Capacity() const { return used_.size(); }
  size_t InUse() const;

  AddressPool(AddressPool&& o) noexcept;
  AddressPool& operator=(AddressPool&&) = delete;

 private:
  AddressPool(uint32_t network, int prefix);

  uint32_t network_;
  uint32_t mask_;
  int prefix_;
  mutable std::mutex mu_;
  // Index i is the address network + 2 + i.
  std::vector<bool> used_;
  size_t next_ = 0;
  size_t inUse_ = 0;
};

}  // namespace veyra::server
