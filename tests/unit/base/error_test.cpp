/*
 * Checks the error type: Wrap prefixes text with ": " and keeps the wrapped error reachable
 * through Cause, Is matches by identity along that cause chain rather than by text, Sentinel gives
 * one shared value per text, and errors format through fmt and travel inside Result.
 */
#include "shared/base/error.h"

#include <gtest/gtest.h>

#include "shared/constant/constant.h"

namespace veyra {
namespace {

TEST(Error, WrapPutsWordsInFrontAndKeepsCauseReachable) {
  const Error root("Access is denied.");
  const Error mid = Error::Wrap(root, "failed to create adapter");
  const Error top = Error::Wrap(mid, "interface create failed");
  EXPECT_EQ(top.Text(), "interface create failed: failed to create adapter: Access is denied.");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), "failed to create adapter: Access is denied.");
  // Is walks down from its first argument through the causes, so it finds both lower layers but
  // does not look upward from root.
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(root, top));
}

TEST(Error, IdentityIsNotText) {
  const Error a("EOF");
  EXPECT_FALSE(Is(a, ErrEOF())) << "same text, different value";
  const Error copy = ErrEOF();
  EXPECT_TRUE(Is(copy, ErrEOF()));
  // WrapText replaces the words yet still keeps ErrEOF as the cause, so identity survives text
  // that no longer mentions it.
  EXPECT_TRUE(Is(Error::WrapText(ErrEOF(), "odd text without the cause"), ErrEOF()));
}

TEST(Error, SentinelIsMadeOnceAndKnownByItsText) {
  const Error& a = Sentinel<"test sentinel a">();
  EXPECT_EQ(a.Text(), "test sentinel a");
  // The same address on each call is what lets Is match a sentinel by identity from anywhere.
  EXPECT_EQ(&Sentinel<"test sentinel a">(), &a) << "one value for every call";
  EXPECT_TRUE(Is(Error::Wrap(Sentinel<"test sentinel a">(), "layer"), a));
  EXPECT_FALSE(Is(Sentinel<"test sentinel b">(), a));
  EXPECT_FALSE(Is(Error("test sentinel a"), a)) << "a new error of the same text is another value";
  EXPECT_EQ(ErrDeadlineExceeded().Text(), "context deadline exceeded");
  EXPECT_FALSE(Is(ErrCanceled(), ErrDeadlineExceeded()));
}

TEST(Error, FormatsAsItsText) {
  const Error e = NewError("bad {} of {}", "value", 3);
  EXPECT_EQ(fmt::format("x: {}", e), "x: bad value of 3");
}

TEST(Error, SessionSentinelTextAndIdentity) {
  const Error& e = constant::ErrSessionRetriesExhausted();
  EXPECT_EQ(e.Text(), "failed to establish session, after 3 retries");
  EXPECT_TRUE(Is(constant::ErrSessionRetriesExhausted(), e));
  EXPECT_FALSE(Is(Error("failed to establish session, after 3 retries"), e));
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_EQ(f(false).error().Text(), "nope");
}

}  // namespace
}  // namespace veyra
