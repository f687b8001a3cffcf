#include <algorithm>
#include <cstring>

#include "shared/base/endian.h"
#include "shared/kcp/fec/fec.h"

namespace veyra::fec {

Decoder::Decoder(int data_shards, int parity_shards) : rs_(data_shards, parity_shards) {
  SetShape(rs_.DataShards(), rs_.ParityShards());
}

void Decoder::SetShape(int data_shards, int parity_shards) {
  if (data_shards != rs_.DataShards() || parity_shards != rs_.ParityShards()) {
    rs_ = ReedSolomon(data_shards, parity_shards);
  }
  group_size_ = rs_.DataShards() + rs_.ParityShards();
  modulus_ = SequenceModulus(group_size_);
  groups_ = modulus_ / static_cast<uint32_t>(group_size_);
  for (int s = 0; s < kSlots; s++) {
    slots_[s] = Slot{};
    storage_[s].reset();  // sized for the old shape
  }
  shard_ptrs_.assign(static_cast<size_t>(group_size_), nullptr);
  out_.assign(static_cast<size_t>(rs_.DataShards()), {});
  have_newest_ = false;
}

int64_t Decoder::GroupDistance(uint32_t a, uint32_t b) const {
  // Group numbers run from 0 to groups_-1 and then start again at 0 (the sequence wraps
  // at a multiple of the group size), so distances are taken on that circle.
  const uint32_t forward = b >= a ? b - a : groups_ - (a - b);
  return forward <= groups_ / 2 ? int64_t{forward} : int64_t{forward} - int64_t{groups_};
}

std::span<const std::span<const uint8_t>> Decoder::Decode(std::span<const uint8_t> dgram) {
  stats_.shards_in++;
  if (dgram.size() < kHeaderSize || dgram.size() > kMaxDatagram) {
    stats_.malformed++;
    return {};
  }
  const uint32_t seq = LoadLE32(dgram.data());
  const uint16_t kind = LoadLE16(dgram.data() + 4);
  if (kind != kTypeData && kind != kTypeParity) {
    stats_.malformed++;
    return {};
  }
  if (seq >= modulus_) {
    stats_.out_of_range++;
    return {};
  }
  const bool parity = kind == kTypeParity;
  history_[seq % kShapeHistory] = Header{seq, parity, true};

  int pos = static_cast<int>(seq % static_cast<uint32_t>(group_size_));
  if ((pos >= rs_.DataShards()) != parity) adapting_ = true;
  if (adapting_) {
    TryAdapt();
    if (adapting_) return {};
    // The shape is settled again: this datagram counts if it fits it.
    pos = static_cast<int>(seq % static_cast<uint32_t>(group_size_));
    if ((pos >= rs_.DataShards()) != parity) return {};
  }

  const uint32_t group = seq / static_cast<uint32_t>(group_size_);
  if (!have_newest_) {
    have_newest_ = true;
    newest_ = group;
  }
  const int64_t ahead = GroupDistance(newest_, group);
  if (ahead > 0) {
    newest_ = group;
    for (Slot& s : slots_) {
      if (s.state == SlotState::kFree) continue;
      // A group that now seems ahead lies more than half the circle behind.
      const int64_t age = GroupDistance(s.group, newest_);
      if (age < 0 || age > int64_t{kKeptOlderGroups}) {
        if (s.state == SlotState::kCollecting) stats_.stale_groups++;
        s.state = SlotState::kFree;
      }
    }
  } else if (-ahead > int64_t{kKeptOlderGroups}) {
    stats_.late++;
    return {};
  }

  Slot* slot = nullptr;
  Slot* free_slot = nullptr;
  for (Slot& s : slots_) {
    if (s.state == SlotState::kFree) {
      if (!free_slot) free_slot = &s;
    } else if (s.group == group) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    // The kept groups lie within kKeptOlderGroups of the newest, so one slot is free.
    if (!free_slot) return {};
    slot = free_slot;
    slot->state = SlotState::kCollecting;
    slot->group = group;
    slot->held = 0;
    slot->data_held = 0;
    std::fill_n(slot->present.begin(), group_size_, false);
  }
  if (slot->present[pos]) {
    stats_.duplicates++;
    return {};
  }
  if (slot->state == SlotState::kDone) {
    // The group was rebuilt (or was whole) already: late shards of it add nothing.
    return {};
  }
  if (slot->buffer == nullptr) {
    auto& mem = storage_[static_cast<size_t>(slot - slots_.data())];
    mem.reset(new uint8_t[static_cast<size_t>(group_size_) * kMaxDatagram]);
    slot->buffer = mem.get();
  }
  std::memcpy(slot->buffer + static_cast<size_t>(pos) * kMaxDatagram, dgram.data(), dgram.size());
  slot->present[pos] = true;
  slot->length[pos] = static_cast<uint16_t>(dgram.size());
  slot->held++;
  if (!parity) slot->data_held++;
  if (slot->held < rs_.DataShards()) return {};
  return Attempt(*slot);
}

std::span<const std::span<const uint8_t>> Decoder::Attempt(Slot& slot) {
  slot.state = SlotState::kDone;
  const int data = rs_.DataShards();
  if (slot.data_held == data) return {};

  size_t longest = 0;
  for (int i = 0; i < group_size_; i++) {
    if (slot.present[i]) longest = std::max<size_t>(longest, slot.length[i]);
  }
  for (int i = 0; i < group_size_; i++) {
    uint8_t* shard = slot.buffer + static_cast<size_t>(i) * kMaxDatagram;
    if (slot.present[i]) std::memset(shard + slot.length[i], 0, longest - slot.length[i]);
    shard_ptrs_[i] = shard + kHeaderSize;
  }
  const size_t len = longest - kHeaderSize;
  if (!rs_.ReconstructData(shard_ptrs_.data(), slot.present.data(), len)) {
    stats_.rebuild_failed++;
    return {};
  }
  size_t n = 0;
  for (int i = 0; i < data; i++) {
    if (slot.present[i]) continue;
    out_[n++] = std::span<const uint8_t>(shard_ptrs_[i], len);
  }
  stats_.rebuilt += n;
  return std::span<const std::span<const uint8_t>>(out_.data(), n);
}

void Decoder::TryAdapt() {
  size_t n = 0;
  for (const Header& h : history_) {
    if (h.valid) sorted_[n++] = h;
  }
  std::sort(sorted_.begin(), sorted_.begin() + static_cast<ptrdiff_t>(n),
            [](const Header& a, const Header& b) { return a.seq < b.seq; });

  // A complete run is a maximal stretch of one kind with consecutive sequence numbers,
  // bordered on both sides by the other kind at the neighbouring numbers: its length is
  // the peer's count of that kind. Stretches are only measured where no header is
  // missing, so a lost datagram elsewhere does not stop the measurement.
  int runs[2] = {0, 0};  // data, parity
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j + 1 < n && sorted_[j + 1].seq == sorted_[j].seq + 1 &&
           sorted_[j + 1].parity == sorted_[i].parity) {
      j++;
    }
    const bool bordered_before =
        i > 0 && sorted_[i - 1].seq + 1 == sorted_[i].seq;  // kinds differ by maximality
    const bool bordered_after = j + 1 < n && sorted_[j].seq + 1 == sorted_[j + 1].seq;
    const int kind = sorted_[i].parity ? 1 : 0;
    if (bordered_before && bordered_after && runs[kind] == 0) {
      runs[kind] = static_cast<int>(j - i + 1);
    }
    i = j + 1;
  }

  const int data = runs[0], parity = runs[1];
  if (data > 0 && parity > 0 && data + parity < 256 &&
      (data != rs_.DataShards() || parity != rs_.ParityShards())) {
    SetShape(data, parity);
    stats_.adaptations++;
    adapting_ = false;
    return;
  }
  // Every remembered header fits the shape we have: the stray datagram that started the
  // adaptation is gone from the history, so the shape never changed.
  for (size_t k = 0; k < n; k++) {
    const bool parity_pos =
        static_cast<int>(sorted_[k].seq % static_cast<uint32_t>(group_size_)) >= rs_.DataShards();
    if (parity_pos != sorted_[k].parity) return;
  }
  adapting_ = false;
}

}  // namespace veyra::fec
