// The global pixel limit: the check's answer at and around the limit, its message, and bitmaps
// that refuse to allocate beyond it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"

using namespace varnix;

namespace {

// Sets the global pixel limit to chosen values and checks which sizes the limit check and a
// bitmap's Allocate accept. The limit is shared by the whole process, so the fixture saves it
// before each test and restores it afterwards, even when an assertion has failed.
class PixelLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = VNGlobalSettings().MaxPixels(); }
  void TearDown() override { VNGlobalSettings().SetMaxPixels(saved_); }
  int64_t saved_ = 0;
};

TEST_F(PixelLimitTest, DefaultIsTwoToThe28) {
  // Asks a newly built settings object rather than the global one, so the answer does not depend
  // on what other code has set.
  EXPECT_EQ(TVNGlobalSettings().MaxPixels(), int64_t(1) << 28);
}

TEST_F(PixelLimitTest, ChecksWidthTimesHeightAgainstTheLimit) {
  struct Case {
    int64_t Limit, W, H;
    bool Allowed;
  };
  const Case cases[] = {
      {100, 10, 10, true},
      {100, 10, 11, false},
      {100, 101, 1, false},
      {100, 1, 100, true},
      {100, 0, 1000000, true},                    // nothing to allocate
      {100, -5, 1000000, true},                   // negative counts as 0
      {0, 65500, 65500, true},                    // 0 = no limit
      {int64_t(1) << 28, 16384, 16384, true},     // exactly the default limit
      {int64_t(1) << 28, 16384, 16385, false},
      {int64_t(1) << 28, 65500, 65500, false},
      {int64_t(1) << 28, INT64_MAX / 2, 4, false},  // the product would overflow
      {INT64_MAX, INT64_MAX, INT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Limit) + ": " + std::to_string(c.W) + " x " + std::to_string(c.H));
    VNGlobalSettings().SetMaxPixels(c.Limit);
    if (c.Allowed) EXPECT_NO_THROW(VNCheckPixelLimit(c.W, c.H));
    else EXPECT_THROW(VNCheckPixelLimit(c.W, c.H), EVNPixelLimit);
  }
}

TEST_F(PixelLimitTest, MessageNamesSizeAndLimit) {
  VNGlobalSettings().SetMaxPixels(int64_t(1) << 28);
  try {
    VNCheckPixelLimit(65500, 65500);
    FAIL() << "no exception";
  } catch (const EVNException& e) {  // the project's error class catches it
    EXPECT_STREQ(e.what(), "image of 65500 x 65500 pixels exceeds the limit of 268435456 pixels");
  }
}

TEST_F(PixelLimitTest, NegativeLimitMeansNoLimit) {
  VNGlobalSettings().SetMaxPixels(-1);
  EXPECT_EQ(VNGlobalSettings().MaxPixels(), 0);
  // The product is 2 to the 60, far above the default limit, so a negative value that left the
  // default in force would throw here.
  EXPECT_NO_THROW(VNCheckPixelLimit(1 << 30, 1 << 30));
}

TEST_F(PixelLimitTest, BitmapRefusesToAllocateBeyondTheLimit) {
  VNGlobalSettings().SetMaxPixels(1000);
  TVNBitmap bmp;
  // 40 x 25 is exactly 1000 and still allowed; 40 x 26 is 1040. The refused call also drops the
  // earlier image, leaving the bitmap empty.
  EXPECT_TRUE(bmp.Allocate(40, 25, vn24RGB));
  EXPECT_EQ(bmp.Width(), 40);
  EXPECT_FALSE(bmp.Allocate(40, 26, vn24RGB));
  EXPECT_TRUE(bmp.IsEmpty());
  VNGlobalSettings().SetMaxPixels(0);
  EXPECT_TRUE(bmp.Allocate(40, 26, vn8g));
}

}  // namespace
