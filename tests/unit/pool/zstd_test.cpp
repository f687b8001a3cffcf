/*
 * Checks the zstd wrappers over the pool's buffers: EncodeZSTD appends one frame after a
 * destination's bytes, CompressInto fills a fixed span or reports that the result does not fit,
 * and DecodeZSTD returns a pooled buffer or a "zstd: " error. The helpers build inputs: textBytes
 * for data that compresses, RandomBytes for data that does not, and encodeWithoutSize for frames
 * whose header carries no content size. Every decoded result is compared byte for byte with its
 * input, and the pool's size classes show up in the capacities the tests expect. Output size is
 * bounded by kMaxDecodedSize unless the caller passes a tighter limit.
 */
#include "shared/pool/zstd.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"

namespace veyra::pool {
namespace {

using testing::RandomBytes;

std::vector<uint8_t> textBytes(size_t n) {
  static const std::string words = "GET /match/stats HTTP/1.1 Host: dota2 hero=axe kills=3 ";
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % words.size()]);
  return v;
}

std::vector<uint8_t> encode(std::span<const uint8_t> src) {
  // An empty destination means the result holds the frame and nothing else.
  Bytes out = EncodeZSTD(src, Bytes());
  return {out.begin(), out.end()};
}

// A frame that does not record its content size, as a streaming encoder makes it.
std::vector<uint8_t> encodeWithoutSize(std::span<const uint8_t> src) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // The extra 64 bytes beyond the library bound leave room for the frame's end and checksum.
  std::vector<uint8_t> out(ZSTD_compressBound(src.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{src.data(), src.size(), 0};
  // Input given before the end is announced: the header cannot carry the size.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  // A return of 0 means the frame is complete and fully flushed into out; anything else would
  // leave a partial frame.
  const size_t r = ZSTD_compressStream2(c, &o, &none, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  EXPECT_EQ(r, 0u);
  out.resize(o.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

TEST(Zstd, RoundTripsAnyByteString) {
  // The inputs run from empty to kMaxDecodedSize bytes, both compressible and not. The largest two
  // sit exactly at the decode bound, so they must still be accepted.
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0x42},
      std::vector<uint8_t>(511, 0),
      RandomBytes(1350, 1),
      textBytes(1350),
      textBytes(kMaxDecodedSize),
      RandomBytes(kMaxDecodedSize, 2),
  };
  for (const auto& in : inputs) {
    const std::vector<uint8_t> frame = encode(in);
    Result<Bytes> out = DecodeZSTD(frame);
    ASSERT_TRUE(out) << in.size() << ": " << out.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(out->begin(), out->end()), in) << in.size();
    // Output lands in a buffer of the pool class for its length: 1350 bytes get 2048, 511 get 512,
    // and an empty result has no buffer at all.
    EXPECT_EQ(out->capacity(), in.empty() ? 0u : size_t{1} << ClassOf(in.size()));
  }
}

TEST(Zstd, FrameRecordsSizeAndChecksum) {
  const std::vector<uint8_t> in = textBytes(1350);
  const std::vector<uint8_t> frame = encode(in);
  ASSERT_GE(frame.size(), 5u);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), in.size());
  // One frame that spans the whole output, with nothing after it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size()) << "one frame";
  const uint8_t descriptor = frame[4];  // after the 4-byte magic number
  EXPECT_TRUE(descriptor & 0x04) << "content checksum flag";
  EXPECT_FALSE(descriptor & 0x03) << "no dictionary id";
  // The text pattern must shrink to less than half its size, here under 675 bytes.
  EXPECT_LT(frame.size(), in.size() / 2);
}

TEST(Zstd, EncodeAppendsAfterTheDestination) {
  const std::vector<uint8_t> in = textBytes(1000);
  const uint8_t prefix[] = {9, 8, 7};

  // Room enough: the frame goes into the destination's own memory.
  Bytes roomy = GetBytes(4096);
  std::memcpy(roomy.data(), prefix, 3);
  roomy.Resize(3);
  const uint8_t* p = roomy.data();
  // 3 bytes used out of 4096 leave room for the frame, so the same memory comes back with the
  // frame after the prefix.
  Bytes a = EncodeZSTD(in, std::move(roomy));
  EXPECT_EQ(a.data(), p);

  // Too little room: a new buffer holding the old bytes and the frame.
  Bytes tight = GetBytes(3);
  std::memcpy(tight.data(), prefix, 3);
  Bytes b = EncodeZSTD(in, std::move(tight));
  // With no room left, the new buffer is sized from the worst-case bound plus the 3 bytes already
  // held.
  EXPECT_GE(b.capacity(), 3 + ZSTD_compressBound(in.size()));

  for (Bytes* r : {&a, &b}) {
    ASSERT_GT(r->size(), 3u);
    const std::span<const uint8_t> head = r->Span().first(3);
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.end()),
              std::vector<uint8_t>(prefix, prefix + 3));
    // The frame starts right after the 3-byte prefix and must decode on its own.
    Result<Bytes> out = DecodeZSTD(r->Span().subspan(3));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(out->begin(), out->end()), in);
  }
}

TEST(Zstd, CompressIntoReportsWhenItDoesNotFit) {
  const std::vector<uint8_t> noise = RandomBytes(1350, 3);
  std::vector<uint8_t> out(1349);
  // 1350 random bytes cannot fit in 1349, so the result is empty instead of a partial frame.
  EXPECT_FALSE(CompressInto(noise, out)) << "random data cannot shrink";
  const std::vector<uint8_t> text = textBytes(1350);
  // On success the count says how much of out holds the frame.
  const std::optional<size_t> n = CompressInto(text, out);
  ASSERT_TRUE(n);
  Result<Bytes> back = DecodeZSTD(std::span<const uint8_t>(out.data(), *n));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), text);
}

TEST(Zstd, MalformedInputIsAnError) {
  const std::vector<uint8_t> good = encode(textBytes(2000));
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    ZSTD_ErrorCode error;  // the error is "zstd: " and the library's text for it
  };
  std::vector<Case> cases;
  cases.push_back({"not zstd",
                   {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
                   ZSTD_error_srcSize_wrong});  // too short for any frame
  // Cutting 5 bytes off the end, or keeping only the first 6 bytes, leaves the frame incomplete,
  // which the library reports as a wrong source size.
  cases.push_back({"truncated", {good.begin(), good.end() - 5}, ZSTD_error_srcSize_wrong});
  cases.push_back({"header only", {good.begin(), good.begin() + 6}, ZSTD_error_srcSize_wrong});
  {
    std::vector<uint8_t> c(good.begin(), good.end());
    // The final bytes of a frame are its content checksum, so flipping the last byte leaves the
    // blocks intact but fails the check.
    c[c.size() - 1] = static_cast<uint8_t>(c[c.size() - 1] ^ 0xFF);
    cases.push_back({"checksum", c, ZSTD_error_checksum_wrong});
  }
  {
    auto c = good;
    // A flipped byte in the middle falls inside a compressed block.
    c[c.size() / 2] ^= 0x55;
    cases.push_back({"damaged block", c, ZSTD_error_corruption_detected});
  }
  {
    auto c = good;
    // One byte after a complete frame is too short to begin another frame, so it is a size error
    // and is not ignored.
    c.push_back(0x00);
    cases.push_back({"trailing byte", c, ZSTD_error_srcSize_wrong});
  }
  for (const Case& c : cases) {
    Result<Bytes> r = DecodeZSTD(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), std::string("zstd: ") + ZSTD_getErrorString(c.error)) << c.name;
    // Malformed data must not be reported as the size-limit error, so callers can tell the two
    // apart.
    EXPECT_FALSE(Is(r.error(), ErrDecodedTooLarge())) << c.name;
  }
}

TEST(Zstd, DecodedSizeIsBounded) {
  // Small frames that would expand far beyond the limit, with and without a recorded
  // size, fail without producing the output.
  const std::vector<uint8_t> big(1 << 20, 0);
  const std::vector<uint8_t> sized = encode(big);
  const std::vector<uint8_t> unsized = encodeWithoutSize(big);
  // 1 MiB of zeros compresses to under 3000 bytes either way, so the limit has to be enforced
  // while decoding and not from the input's size.
  EXPECT_LT(sized.size(), 3000u);
  EXPECT_LT(unsized.size(), 3000u);
  for (const auto* frame : {&sized, &unsized}) {
    Result<Bytes> r = DecodeZSTD(*frame);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDecodedTooLarge())) << r.error().Text();
    // The text carries the bound, kMaxDecodedSize, which is 65536.
    EXPECT_EQ(r.error().Text(), "zstd: decoded data exceeds 65536 bytes");
  }

  // Exactly at the limit is fine, one byte more is not, whichever way it is framed.
  const std::vector<uint8_t> at(kMaxDecodedSize, 1);
  const std::vector<uint8_t> over(kMaxDecodedSize + 1, 1);
  // Both framings have to agree at the edge: 65536 bytes pass and 65537 fail, whether or not the
  // header records the size.
  EXPECT_TRUE(DecodeZSTD(encode(at)));
  EXPECT_TRUE(DecodeZSTD(encodeWithoutSize(at)));
  EXPECT_FALSE(DecodeZSTD(encode(over)));
  EXPECT_FALSE(DecodeZSTD(encodeWithoutSize(over)));

  // A caller may ask for a tighter bound.
  const std::vector<uint8_t> small = encode(textBytes(1000));
  // The second argument replaces the default bound: 1000 decoded bytes pass a limit of 1000 and
  // fail at 999.
  EXPECT_TRUE(DecodeZSTD(small, 1000));
  EXPECT_FALSE(DecodeZSTD(small, 999));
}

TEST(Zstd, AcceptsWhatTheDecoderAccepts) {
  const std::vector<uint8_t> a = textBytes(700);
  const std::vector<uint8_t> b = RandomBytes(300, 4);

  // A frame without a recorded size.
  Result<Bytes> unsized = DecodeZSTD(encodeWithoutSize(a));
  ASSERT_TRUE(unsized) << unsized.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(unsized->begin(), unsized->end()), a);
  // 700 decoded bytes go into the 1024-byte class even though no size was recorded up front.
  EXPECT_EQ(unsized->capacity(), 1024u) << "small results get a right-sized buffer";

  // Two frames back to back decode to both contents; a skippable frame contributes
  // nothing.
  std::vector<uint8_t> two = encode(a);
  const std::vector<uint8_t> second = encode(b);
  two.insert(two.end(), second.begin(), second.end());
  // The skippable frame is placed first, so the decoder has to step over it before the first real
  // frame; its bytes add nothing to the output.
  std::vector<uint8_t> skip = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 0xDE, 0xAD, 0xBE};
  two.insert(two.begin(), skip.begin(), skip.end());
  Result<Bytes> both = DecodeZSTD(two);
  ASSERT_TRUE(both) << both.error().Text();
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(std::vector<uint8_t>(both->begin(), both->end()), want);

  // Empty input decodes to nothing, as the decoder has it.
  Result<Bytes> empty = DecodeZSTD({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Zstd, TwoThreadsEncodeAndDecodeAtOnce) {
  // Each thread counts into its own failure counter, so the only sharing between the threads is
  // inside the pool and codec code.
  auto work = [](uint32_t seed, int* failures) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 300; ++i) {
      // Sizes below 3000 alternate between random and text inputs.
      const size_t n = rng() % 3000;
      std::vector<uint8_t> in = (i % 2) ? RandomBytes(n, rng()) : textBytes(n);
      Result<Bytes> out = DecodeZSTD(encode(in));
      if (!out || std::vector<uint8_t>(out->begin(), out->end()) != in) ++*failures;
    }
  };
  int f1 = 0, f2 = 0;
  std::thread t([&] { work(11, &f1); });
  work(12, &f2);
  t.join();
  EXPECT_EQ(f1 + f2, 0);
}

}  // namespace
}  // namespace veyra::pool
