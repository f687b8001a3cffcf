/*
 * Hands out client addresses from one IPv4 subnet as host-order numbers. New checks and normalizes
 * the subnet, and the private constructor sizes a bitmap of hosts. Allocate and Release flip its
 * bits under one mutex, while a cursor moves allocations round the subnet.
 */
#include "server/address_pool.h"
#include "shared/base/endian.h"

namespace veyra::server {

uint32_t ToU32(const IP& ip) {
  const IP v4 = ip.To4();
  // Anything without an IPv4 form maps to 0.
  if (v4.Empty()) return 0;
  auto b = v4.Bytes();
  return LoadBE32(b.data());
}

IP FromU32(uint32_t v) {
  return IP::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

Result<AddressPool> AddressPool::New(const IPNet& subnet) {
  if (!subnet.ip.IsV4()) return Fail(NewError("subnet {}: not an IPv4 network", subnet));
  IPNet n = subnet;
  // A 16-byte mask is taken as its last four bytes, so an IPv4-mapped mask passes the 4-byte check
  // below.
  if (n.mask_len == 16) SetMask(n, std::span<const uint8_t>(subnet.mask.data() + 12, 4));
  auto prefix = n.PrefixLength();
  if (n.mask_len != 4 || !prefix) return Fail(NewError("subnet {}: invalid mask", subnet));
  if (*prefix < 8 || *prefix > 30) {
    return Fail(NewError("subnet {}: prefix length must be between 8 and 30", subnet));
  }
  const uint32_t mask = ~uint32_t{0} << (32 - *prefix);
  return AddressPool(ToU32(n.ip) & mask, *prefix);
}

AddressPool::AddressPool(uint32_t network, int prefix)
    : network_(network), mask_(~uint32_t{0} << (32 - prefix)), prefix_(prefix) {
  // Hosts are network+1 .. broadcast-1; the first is the server's.
  const uint64_t hosts = (uint64_t{1} << (32 - prefix)) - 2;
  used_.assign(static_cast<size_t>(hosts - 1), false);
}

AddressPool::AddressPool(AddressPool&& o) noexcept
    : network_(o.network_), mask_(o.mask_), prefix_(o.prefix_) {
  std::lock_guard lock(o.mu_);
  used_ = std::move(o.used_);
  next_ = o.next_;
  inUse_ = o.inUse_;
}

std::optional<uint32_t> AddressPool::Allocate() {
  std::lock_guard lock(mu_);
  const size_t n = used_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (next_ + k) % n;
    if (!used_[i]) {
      used_[i] = true;
      ++inUse_;
      next_ = (i + 1) % n;
      return network_ + 2 + static_cast<uint32_t>(i);
    }
  }
  return std::nullopt;
}

void AddressPool::Release(uint32_t addr) {
  std::lock_guard lock(mu_);
  // Addresses below network+2 (the network and the server) hold no slot; the next line drops those
  // past the last slot and repeated releases.
  if (addr < network_ + 2) return;
  const size_t i = addr - network_ - 2;
  if (i >= used_.size() || !used_[i]) return;
  used_[i] = false;
  --inUse_;
}

size_t AddressPool::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

}  // namespace veyra::server
