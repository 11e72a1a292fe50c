#include "util/error.hpp"

#include <gtest/gtest.h>

namespace u = kelvarin::util;

TEST(Error, WrapKeepsTextAndCause) {
  u::Error root("connection refused", "exchange");
  u::Error wrapped = u::wrapf(root, "GET {}: {}", "/listaMesaje?zile=30", root.text());
  u::Error outer = u::wrapf(wrapped, "opening token (slot {}): {} (is the PIN correct?)", 3,
                            wrapped.text());
  EXPECT_EQ(wrapped.text(), "GET /listaMesaje?zile=30: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), wrapped.text());
  EXPECT_TRUE(outer.is("exchange"));
  EXPECT_FALSE(outer.is("timeout"));
  EXPECT_EQ(outer.find("exchange")->text(), "connection refused");
  EXPECT_EQ(fmt::format("✗ {}", root), "✗ connection refused");
}

TEST(Result, HoldsValueOrError) {
  u::Result<int> good = 7;
  u::Result<int> bad = u::errorf("bad {}", 1);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad 1");
  u::Result<void> done;
  EXPECT_TRUE(done.ok());
  u::Result<void> failed = u::Error("x");
  EXPECT_EQ(failed.error().text(), "x");
}
