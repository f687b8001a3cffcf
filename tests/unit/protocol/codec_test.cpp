/*
 * Tests Packet's framing over a ScriptedStream. A frame is a 2-byte little-endian length counting
 * the type byte, the flags byte and the payload, followed by those bytes. WriteTo emits each frame
 * in one write. For payloads of 512 bytes or more it tries zstd and sets flag bit 0 only when that
 * shrinks the payload. It refuses a payload that, as sent, would exceed 3212 bytes or that decodes
 * beyond pool::kMaxDecodedSize. ReadFrom checks the length, reads however the stream splits the
 * bytes, decompresses under the pool's bound, and on any error leaves the packet empty and passes
 * stream errors through unchanged. The pool counters show that buffers are reused and returned.
 */
#include "shared/protocol/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shared/pool/zstd.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_stream.h"

namespace veyra::protocol {
namespace {

using testing::ScriptedStream;

using testing::RandomBytes;

// Compressible: a repeating IP-packet-like pattern.
std::vector<uint8_t> patternBytes(size_t n) {
  std::vector<uint8_t> v(n);
  // Within each 40-byte stretch, the first 20 bytes are 0x45 and the rest follow i % 7, so runs of
  // at least 512 bytes compress.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i % 40) < 20 ? 0x45 : i % 7);
  return v;
}

Packet makePacket(PacketType t, std::span<const uint8_t> payload) {
  return Packet(t, pool::Bytes::CopyOf(payload));
}

// Builds a frame by hand. The length is given separately from the body so that tests can declare
// lengths that do not match the body.
std::vector<uint8_t> frame(uint16_t length, uint8_t type, uint8_t flags,
                           std::span<const uint8_t> body) {
  std::vector<uint8_t> f(4 + body.size());
  f[0] = static_cast<uint8_t>(length & 0xFF);
  f[1] = static_cast<uint8_t>(length >> 8);
  f[2] = type;
  f[3] = flags;
  std::copy(body.begin(), body.end(), f.begin() + 4);
  return f;
}

std::vector<uint8_t> payloadOf(const Packet& p) { return {p.Bytes().begin(), p.Bytes().end()}; }

TEST(Codec, EmptyPayloadIsFourBytes) {
  ScriptedStream s;
  Packet p(PacketType::Handshake, {});
  ASSERT_TRUE(p.WriteTo(s));
  ASSERT_EQ(s.Writes().size(), 1u);
  // Length 2 covers just the type byte (Handshake, 1) and the flags byte 0.
  EXPECT_EQ(s.Writes()[0], (std::vector<uint8_t>{0x02, 0x00, 0x01, 0x00}));

  ScriptedStream in(s.Written());
  Packet q;
  ASSERT_TRUE(q.ReadFrom(in));
  EXPECT_EQ(q.Type, PacketType::Handshake);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_TRUE(q.Bytes().empty());
}

TEST(Codec, CompressionRule) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool compressed;
  };
  const Case cases[] = {
      {"511 compressible bytes are never offered", patternBytes(511), false},
      {"512 compressible bytes shrink", patternBytes(512), true},
      {"512 random bytes do not shrink", RandomBytes(512, 1), false},
      {"1350 random bytes", RandomBytes(1350, 2), false},
      {"1350 compressible bytes", patternBytes(1350), true},
      {"3212 random bytes, the most sent as is", RandomBytes(3212, 3), false},
      {"20000 compressible bytes fit once compressed", patternBytes(20000), true},
      {"one zero byte", std::vector<uint8_t>(1, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    Packet p = makePacket(PacketType::TunnelData, c.payload);
    ASSERT_TRUE(p.WriteTo(s));
    ASSERT_EQ(s.Writes().size(), 1u) << "one write call per frame";
    const std::vector<uint8_t>& f = s.Writes()[0];
    ASSERT_GE(f.size(), 4u);
    const size_t length = f[0] | f[1] << 8;
    // The length field excludes only its own 2 bytes.
    EXPECT_EQ(length, f.size() - 2);
    EXPECT_EQ(f[2], 3);
    EXPECT_EQ(f[3], c.compressed ? 1 : 0);
    if (c.compressed) {
      EXPECT_LT(f.size() - 4, c.payload.size());
    } else {
      EXPECT_EQ(std::vector<uint8_t>(f.begin() + 4, f.end()), c.payload);
    }
    // WriteTo leaves the packet's own payload as it was, even when it sent a compressed copy.
    EXPECT_EQ(payloadOf(p), c.payload) << "the packet is unchanged";

    ScriptedStream in(s.Written());
    Packet q;
    ASSERT_TRUE(q.ReadFrom(in));
    EXPECT_EQ(q.Type, PacketType::TunnelData);
    EXPECT_EQ(payloadOf(q), c.payload);
  }
}

TEST(Codec, WriteRefusesWhatNoReaderAccepts) {
  const std::vector<std::vector<uint8_t>> too_big = {
      RandomBytes(3213, 4),                     // as sent it would exceed 3212
      RandomBytes(60000, 5),                    // likewise
      patternBytes(pool::kMaxDecodedSize + 1),  // would shrink, but decodes beyond the bound
  };
  for (const auto& payload : too_big) {
    ScriptedStream s;
    Packet p = makePacket(PacketType::TunnelData, payload);
    Status st = p.WriteTo(s);
    ASSERT_FALSE(st) << payload.size();
    EXPECT_TRUE(Is(st.error(), ErrPacketTooLarge())) << st.error().Text();
    EXPECT_NE(st.error().Text().find("packet too large to send"), std::string::npos);
    // The size check runs before any output, so a refused packet leaves nothing half-written on
    // the stream.
    EXPECT_TRUE(s.Writes().empty()) << "nothing is written";
  }
}

TEST(Codec, ReadLimitsAndFlags) {
  const std::vector<uint8_t> max_body = RandomBytes(3212, 6);
  const std::vector<uint8_t> over_body = RandomBytes(3213, 7);
  const std::vector<uint8_t> small = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr: success
    std::vector<uint8_t> payload;
  };
  const Case cases[] = {
      {"length 0", frame(0, 3, 0, {}), "invalid packet length", {}},
      {"length 1", frame(1, 3, 0, small), "invalid packet length", {}},
      {"length 2, empty", frame(2, 4, 0, {}), nullptr, {}},
      {"length 2 with flag set, still empty", frame(2, 4, 1, {}), nullptr, {}},
      {"length 3214", frame(3214, 3, 0, max_body), nullptr, max_body},
      {"length 3215", frame(3215, 3, 0, over_body), "packet too large", {}},
      {"length 65535", frame(65535, 3, 0, small), "packet too large", {}},
      {"flags 0xFE is uncompressed", frame(7, 3, 0xFE, small), nullptr, small},
      {"flags 0x01 with plain bytes", frame(7, 3, 0x01, small), "zstd: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(c.bytes);
    Packet p;
    Status st = p.ReadFrom(s);
    if (c.error != nullptr) {
      ASSERT_FALSE(st);
      // rfind at position 0 tests that the error text starts with the expected prefix.
      EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
      // Any failed read leaves the packet with no payload.
      EXPECT_EQ(p.Size(), 0u);
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(payloadOf(p), c.payload);
    }
  }
  ScriptedStream s(frame(0, 3, 0, {}));
  Packet p;
  EXPECT_TRUE(Is(p.ReadFrom(s).error(), ErrInvalidPacketLength()));
  ScriptedStream s2(frame(3215, 3, 0, over_body));
  EXPECT_TRUE(Is(p.ReadFrom(s2).error(), ErrPacketTooLarge()));
}

TEST(Codec, LimitAppliesToThePayloadAsSent) {
  // 10000 bytes compress to far less than 3212: accepted although they decode to more.
  const std::vector<uint8_t> plain = patternBytes(10000);
  const pool::Bytes packed = pool::EncodeZSTD(plain, pool::Bytes());
  ASSERT_LE(packed.size(), kMaxWirePayload);
  // The frame's length is the compressed size plus 2 for the type and flags bytes.
  ScriptedStream s(frame(static_cast<uint16_t>(packed.size() + 2), 3, 1, packed.Span()));
  Packet p;
  ASSERT_TRUE(p.ReadFrom(s));
  EXPECT_EQ(payloadOf(p), plain);
}

TEST(Codec, CompressedFrameExpandingBeyondTheBoundIsRefused) {
  const std::vector<uint8_t> huge(1 << 20, 0);
  const pool::Bytes packed = pool::EncodeZSTD(huge, pool::Bytes());
  ASSERT_LE(packed.size(), kMaxWirePayload);
  ScriptedStream s(frame(static_cast<uint16_t>(packed.size() + 2), 3, 1, packed.Span()));
  Packet p;
  Status st = p.ReadFrom(s);
  ASSERT_FALSE(st);
  // The pool's size-limit error comes back as it is, not converted into a packet error.
  EXPECT_TRUE(Is(st.error(), pool::ErrDecodedTooLarge()));
  EXPECT_EQ(p.Size(), 0u);
}

TEST(Codec, ReadsHoweverTheStreamGroupsBytes) {
  // Several frames back to back, delivered in odd chunk sizes.
  std::vector<Packet> sent;
  sent.push_back(Packet(PacketType::Handshake, {}));
  sent.push_back(makePacket(PacketType::Ping, RandomBytes(8, 8)));
  sent.push_back(makePacket(PacketType::TunnelData, patternBytes(1350)));
  sent.push_back(makePacket(PacketType::TunnelData, RandomBytes(1350, 9)));
  // A type code that has no name still travels unchanged.
  sent.push_back(makePacket(PacketType{200}, RandomBytes(3, 10)));
  ScriptedStream out;
  for (const Packet& p : sent) ASSERT_TRUE(p.WriteTo(out));
  const std::vector<uint8_t> wire = out.Written();

  // Each schedule sets how many bytes the stream hands out per Read, so frame boundaries land
  // inside headers and payloads.
  const std::vector<std::vector<size_t>> schedules = {{1}, {2}, {3}, {7}, {1, 4096}, {4095, 1}, {}};
  for (const auto& chunks : schedules) {
    SCOPED_TRACE(chunks.empty() ? 0 : chunks[0]);
    ScriptedStream in(wire, chunks);
    for (const Packet& want : sent) {
      Packet got;
      ASSERT_TRUE(got.ReadFrom(in));
      EXPECT_EQ(got.Type, want.Type);
      EXPECT_EQ(payloadOf(got), payloadOf(want));
    }
    Packet end;
    Status st = end.ReadFrom(in);
    ASSERT_FALSE(st);
    // Once the last frame has been read, the next read ends with ErrEOF.
    EXPECT_TRUE(Is(st.error(), ErrEOF()));
  }
  ScriptedStream bytewise(wire, {1});
  Packet first;
  ASSERT_TRUE(first.ReadFrom(bytewise));
  // The first packet has an empty payload, so with one byte per Read all 4 reads go to the header,
  // with no extra read for the payload.
  EXPECT_EQ(bytewise.Reads(), 4u) << "the header read one byte at a time";
}

TEST(Codec, StreamErrorsComeBackUnchanged) {
  ScriptedStream out;
  ASSERT_TRUE(makePacket(PacketType::TunnelData, patternBytes(1350)).WriteTo(out));
  const std::vector<uint8_t> wire = out.Written();
  const Error broken("connection reset by peer");
  struct Case {
    const char* name;
    size_t at;
    bool fail;  // false: the stream ends there
  };
  const Case cases[] = {
      {"ends before the header", 0, false},   {"ends inside the header", 3, false},
      {"ends inside the payload", 10, false}, {"ends one byte short", wire.size() - 1, false},
      {"fails inside the header", 1, true},   {"fails inside the payload", wire.size() - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wire is cut at the case's offset and handed out 5 bytes per Read.
    ScriptedStream in(std::vector<uint8_t>(wire.begin(), wire.begin() + c.at), {5});
    if (c.fail) in.FailAt(c.at, broken);
    // The packet starts with a payload, to show that a failed read discards it.
    Packet p = makePacket(PacketType::Pong, RandomBytes(8, 11));
    Status st = p.ReadFrom(in);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), c.fail ? broken : ErrEOF())) << st.error().Text();
    EXPECT_EQ(st.error().Text(), c.fail ? "connection reset by peer" : "EOF");
    EXPECT_EQ(p.Size(), 0u) << "the old payload is gone, no new one";
  }
}

TEST(Codec, StreamWithoutProgressIsAnErrorNotAHang) {
  ScriptedStream in(frame(7, 3, 0, std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // From byte 6 on, the stream's Reads return neither data nor an error. ReadFrom gives up after
  // repeated empty reads instead of waiting forever.
  in.StallAt(6);
  Packet p;
  Status st = p.ReadFrom(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "multiple Read calls return no data or error");
}

TEST(Codec, WriteErrorIsReturnedAndBuffersGoBack) {
  const Error broken("use of closed network connection");
  Packet p = makePacket(PacketType::TunnelData, patternBytes(1350));
  ScriptedStream s;
  s.FailWrites(broken);
  // The first failures warm the pool, so the later allocation count measures only reuse.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(p.WriteTo(s));  // warm
  const uint64_t before = pool::ReadCounters().allocated;
  for (int i = 0; i < 200; ++i) {
    Status st = p.WriteTo(s);
    ASSERT_FALSE(st);
    ASSERT_TRUE(Is(st.error(), broken));
  }
  // The counter stays flat across 200 failed writes, so each frame buffer went back to the pool
  // even on error.
  EXPECT_EQ(pool::ReadCounters().allocated, before) << "every frame buffer went back";
  EXPECT_EQ(payloadOf(p), patternBytes(1350));
}

TEST(Codec, WarmRoundTripsTakeEverythingFromThePool) {
  const std::vector<uint8_t> small = RandomBytes(100, 12);
  const std::vector<uint8_t> big = patternBytes(1350);
  const std::vector<uint8_t> noise = RandomBytes(1350, 13);
  auto round = [&] {
    // The rounds mix a raw small payload, a compressed 1350-byte payload and a raw 1350-byte one,
    // so both the compress and decompress paths reuse pooled buffers once warm.
    for (int i = 0; i < 50; ++i) {
      for (const auto* payload : {&small, &big, &noise}) {
        ScriptedStream s;
        Packet p = makePacket(PacketType::TunnelData, *payload);
        ASSERT_TRUE(p.WriteTo(s));
        ScriptedStream in(s.Written());
        Packet q;
        ASSERT_TRUE(q.ReadFrom(in));
        ASSERT_EQ(q.Size(), payload->size());
      }
    }
  };
  round();
  const uint64_t before = pool::ReadCounters().allocated;
  round();
  EXPECT_EQ(pool::ReadCounters().allocated, before);
}

TEST(Codec, RandomRoundTrips) {
  std::mt19937 rng(20240601);
  ScriptedStream out;
  std::vector<std::pair<PacketType, std::vector<uint8_t>>> sent;
  for (int i = 0; i < 400; ++i) {
    // One packet in three may be up to 3212 bytes, the most a raw payload can be; the rest are
    // under 1400. Any of the 256 type codes may be used.
    const size_t n = rng() % 3 == 0 ? rng() % 3213 : rng() % 1400;
    std::vector<uint8_t> payload = (rng() % 2) ? RandomBytes(n, rng()) : patternBytes(n);
    // Flipping a random byte breaks the uniform pattern, so compression still has to round-trip
    // irregular data.
    if (!payload.empty() && rng() % 4 == 0) payload[rng() % n] ^= 0xFF;
    const auto type = static_cast<PacketType>(rng() % 256);
    Packet p = makePacket(type, payload);
    ASSERT_TRUE(p.WriteTo(out)) << n;
    sent.emplace_back(type, std::move(payload));
  }
  ASSERT_EQ(out.Writes().size(), sent.size());
  std::vector<size_t> chunks;
  for (int i = 0; i < 16; ++i) chunks.push_back(1 + rng() % 2000);
  ScriptedStream in(out.Written(), chunks);
  // One Packet is reused for every read, so each ReadFrom must replace the previous payload.
  Packet q;
  for (const auto& [type, payload] : sent) {
    ASSERT_TRUE(q.ReadFrom(in));
    ASSERT_EQ(q.Type, type);
    ASSERT_EQ(payloadOf(q), payload);
  }
}

TEST(Codec, ReleaseIsIdempotent) {
  Packet p = makePacket(PacketType::TunnelData, RandomBytes(64, 14));
  p.Release();
  // Release resets the type to 0 and drops the payload, and calling it again changes nothing.
  EXPECT_EQ(p.Type, PacketType{0});
  EXPECT_EQ(p.Size(), 0u);
  EXPECT_TRUE(p.Bytes().empty());
  p.Release();
  EXPECT_EQ(p.Type, PacketType{0});
  EXPECT_EQ(p.Size(), 0u);

  // A released packet can be filled again.
  ScriptedStream in(frame(5, 5, 0, std::vector<uint8_t>{7, 8, 9}));
  ASSERT_TRUE(p.ReadFrom(in));
  EXPECT_EQ(p.Type, PacketType::Pong);
  EXPECT_EQ(payloadOf(p), (std::vector<uint8_t>{7, 8, 9}));
}

// These are the type byte values carried on the wire, so they must not change.
TEST(Codec, TypeCodes) {
  EXPECT_EQ(static_cast<int>(PacketType::Handshake), 1);
  EXPECT_EQ(static_cast<int>(PacketType::Accept), 2);
  EXPECT_EQ(static_cast<int>(PacketType::TunnelData), 3);
  EXPECT_EQ(static_cast<int>(PacketType::Ping), 4);
  EXPECT_EQ(static_cast<int>(PacketType::Pong), 5);
  EXPECT_EQ(static_cast<int>(PacketType::Disconnect), 6);
}

}  // namespace
}  // namespace veyra::protocol
