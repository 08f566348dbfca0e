// Readers under the global limits: a JPEG header claiming a huge picture is refused before
// anything is allocated, reduced-size decodes count the reduced size, and progressive files with
// more scans than allowed are refused.
#include <gtest/gtest.h>

#include <string>

#include "codecs/jpegfilt/jpegfilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "test_jpeg_util.h"

namespace varnix::test {
namespace {

class ReaderLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPixels_ = VNGlobalSettings().MaxPixels();
    savedScans_ = VNGlobalSettings().JPEGMaxScans();
  }
  void TearDown() override {
    VNGlobalSettings().SetMaxPixels(savedPixels_);
    VNGlobalSettings().SetJPEGMaxScans(savedScans_);
  }
  int64_t savedPixels_ = 0;
  int savedScans_ = 0;
};

std::vector<uint8_t> Encode(int W, int H, bool Progressive, bool Gray = false) {
  auto bmp = MakeGradient(W, H);
  TIOParams p;
  p.SetJPEG_Progressive(Progressive);
  if (Gray) p.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  return EncodeJpeg(*bmp, p);
}

// Offset of the first marker FF Code at or after From (segment starts only), or npos.
size_t FindMarker(const std::vector<uint8_t>& D, uint8_t Code, size_t From = 2) {
  for (size_t i = From; i + 1 < D.size(); ++i)
    if (D[i] == 0xFF && D[i + 1] == Code) return i;
  return std::string::npos;
}

// The baseline or progressive frame header rewritten to claim W x H.
std::vector<uint8_t> ClaimSize(std::vector<uint8_t> D, int W, int H) {
  size_t sof = FindMarker(D, 0xC0);
  if (sof == std::string::npos) sof = FindMarker(D, 0xC2);
  EXPECT_NE(sof, std::string::npos);
  if (sof == std::string::npos) return D;
  D[sof + 5] = uint8_t(H >> 8), D[sof + 6] = uint8_t(H);
  D[sof + 7] = uint8_t(W >> 8), D[sof + 8] = uint8_t(W);
  return D;
}

// A progressive file whose last scan is repeated until the file holds Scans scans. The repeats
// carry (almost) no new information, like the scans of files made to stall decoders.
std::vector<uint8_t> WithScans(const std::vector<uint8_t>& D, int Scans) {
  std::vector<size_t> sos;
  for (size_t i = FindMarker(D, 0xDA); i != std::string::npos; i = FindMarker(D, 0xDA, i + 2)) sos.push_back(i);
  const size_t eoi = D.size() - 2;
  EXPECT_GE(int(sos.size()), 2);
  EXPECT_LT(int(sos.size()), Scans);
  std::vector<uint8_t> out(D.begin(), D.begin() + eoi);
  const std::vector<uint8_t> last(D.begin() + sos.back(), D.begin() + eoi);
  for (int n = int(sos.size()); n < Scans; ++n) out.insert(out.end(), last.begin(), last.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

TEST_F(ReaderLimits, HugeClaimedSizeIsRefusedWithTheLimitInTheMessage) {
  const std::vector<uint8_t> data = ClaimSize(Encode(16, 16, false), 65500, 65500);
  ASSERT_LT(data.size(), 1000u);
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    const std::vector<uint8_t> d = progressive ? ClaimSize(Encode(16, 16, true), 65500, 65500) : data;
    TVNBitmap bmp;
    TIOParams p;
    try {
      DecodeJpeg(d, bmp, p);
      FAIL() << "no exception";
    } catch (const EVNPixelLimit& e) {
      EXPECT_STREQ(e.what(), "image of 65500 x 65500 pixels exceeds the limit of 268435456 pixels");
    }
    EXPECT_TRUE(bmp.IsEmpty());
    // A parameters-only read allocates nothing and tells the size.
    TIOParams q;
    EXPECT_TRUE(DecodeJpeg(d, bmp, q, true));
    EXPECT_EQ(q.Width(), 65500);
    EXPECT_EQ(q.Height(), 65500);
    EXPECT_TRUE(bmp.IsEmpty());
  }
}

TEST_F(ReaderLimits, ReducedDecodeCountsTheReducedSize) {
  const std::vector<uint8_t> data = Encode(64, 48, false);
  VNGlobalSettings().SetMaxPixels(40 * 30);
  struct Case {
    TIOJPEGScale Scale;
    bool Allowed;
  };
  const Case cases[] = {{ioJPEG_FULLSIZE, false}, {ioJPEG_HALF, true}, {ioJPEG_QUARTER, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Scale));
    TVNBitmap bmp;
    TIOParams p;
    p.SetJPEG_Scale(c.Scale);
    if (c.Allowed) {
      EXPECT_TRUE(DecodeJpeg(data, bmp, p));
      EXPECT_EQ(bmp.Width(), 64 / (c.Scale == ioJPEG_HALF ? 2 : 4));
    } else {
      EXPECT_THROW(DecodeJpeg(data, bmp, p), EVNPixelLimit);
    }
  }
  VNGlobalSettings().SetMaxPixels(0);
  TVNBitmap bmp;
  TIOParams p;
  EXPECT_TRUE(DecodeJpeg(data, bmp, p));
  EXPECT_EQ(bmp.Width(), 64);
}

TEST_F(ReaderLimits, ScanLimitRefusesFilesWithMoreScans) {
  for (const bool gray : {true, false}) {
    SCOPED_TRACE(gray ? "gray" : "colour");
    const std::vector<uint8_t> base = Encode(16, 8, true, gray);
    const std::vector<uint8_t> atLimit = WithScans(base, 1000), beyond = WithScans(base, 1001);
    EXPECT_LT(beyond.size(), 64000u);
    TVNBitmap bmp;
    TIOParams p;
    EXPECT_TRUE(DecodeJpeg(atLimit, bmp, p));
    EXPECT_EQ(bmp.Width(), 16);
    try {
      TVNBitmap b;
      TIOParams q;
      DecodeJpeg(beyond, b, q);
      FAIL() << "no exception";
    } catch (const EVNException& e) {
      EXPECT_STREQ(e.what(), "JPEG file has more than 1000 scans (the limit of scans a file may have)");
    }
    // The setting moves the limit; 0 lifts it.
    VNGlobalSettings().SetJPEGMaxScans(3);
    EXPECT_THROW(DecodeJpeg(base, bmp, p), EVNException);
    VNGlobalSettings().SetJPEGMaxScans(0);
    EXPECT_TRUE(DecodeJpeg(beyond, bmp, p));
    VNGlobalSettings().SetJPEGMaxScans(1000);
  }
}

// Every reader of the core formats checks the limit before allocating, and the load component
// hands the refusal on to its caller.
TEST_F(ReaderLimits, EveryCoreReaderRefusesImagesBeyondTheLimit) {
  for (const TIOFileType type : {ioJPEG, ioPNG, ioBMP}) {
    SCOPED_TRACE(int(type));
    TVarnixIO writer;
    writer.VNBitmap()->Assign(MakeGradient(20, 10).get());
    TMemoryStream s;
    writer.SaveToStream(s, type);
    ASSERT_FALSE(writer.Aborting());
    struct Case {
      int64_t Limit;
      bool Allowed;
    };
    for (const Case c : {Case{200, true}, Case{199, false}, Case{0, true}}) {
      SCOPED_TRACE(c.Limit);
      VNGlobalSettings().SetMaxPixels(c.Limit);
      TVarnixIO io;
      s.SetPosition(0);
      if (c.Allowed) {
        EXPECT_TRUE(io.LoadFromStream(s, type));
        EXPECT_EQ(io.VNBitmap()->Width(), 20);
      } else {
        EXPECT_THROW(io.LoadFromStream(s, type), EVNPixelLimit);
        EXPECT_TRUE(io.Aborting());
      }
    }
  }
}

}  // namespace
}  // namespace varnix::test
