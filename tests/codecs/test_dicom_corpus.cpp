// DICOM files written by other programs, each compared with dcmtk's decode of it (dcm2pnm, or
// dcmj2pnm for JPEG data) with the same grey mapping: the frame's range for more than 8 bits, the
// values as stored otherwise. Files that depart are listed with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include "VNCorpus.h"
#include "VNTestUtil.h"
#include "codecs/vndicom/vndicom.h"
#include "codecs/test_peer_decode.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;
using varnix::test::ReadManifest;
using varnix::test::RunForOutput;

// Valid files this reader refuses, each with a message that names the transfer syntax.
struct TRefused {
  std::string uid, reason;
};
const std::map<std::string, TRefused> kRefused = {
    {"dicom/JPEG-lossy.dcm", {"1.2.840.10008.1.2.4.51", "12-bit JPEG extended data (the JPEG codec decodes 8 bits)"}},
    {"dicom/MR_small_jp2klossless.dcm", {"1.2.840.10008.1.2.4.90", "JPEG 2000: no JPEG 2000 engine in this build"}},
    {"dicom/MR_small_jpeg_ls_lossless.dcm", {"1.2.840.10008.1.2.4.80", "JPEG-LS is not a decoded transfer syntax"}},
    {"dicom/image_dfl.dcm", {"1.2.840.10008.1.2.1.99", "deflated data sets are not a decoded transfer syntax"}},
};

// Valid files that load but do not match dcmtk exactly, with the largest difference allowed.
struct TDiffer {
  std::string rule;
  int tolerance;
};
const std::string kTop = "dcmtk maps the largest value to 254 (its floating-point window), this reader to 255";
const std::map<std::string, TDiffer> kDiffers = {
    {"dicom/MR_small.dcm", {kTop, 1}},
    {"dicom/MR_small_RLE.dcm", {kTop, 1}},
    {"dicom/MR_small_bigendian.dcm", {kTop, 1}},
    {"dicom/MR_small_implicit.dcm", {kTop, 1}},
    {"dicom/SC_ybr_full_uncompressed.dcm", {"YCbCr to RGB in floating point, dcmtk in integers", 2}},
    {"dicom/SC_ybr_full_422_uncompressed.dcm", {"YCbCr to RGB in floating point, dcmtk in integers", 2}},
};

// Files that dcmtk decodes differently on purpose of this reader, compared with another file.
const std::map<std::string, std::string> kTwins = {
    // dcmtk takes the 16-bit words of 32-bit big-endian word data in little-endian order.
    {"dicom/rtdose_expb.dcm", "dicom/rtdose.dcm"},
};

// Valid files that are not read at all, with the reason.
const std::map<std::string, std::string> kUnreadable = {
    // Its first byte is stray: neither a preamble nor a data element starts it (dcmtk refuses it too).
    {"dicom/no_meta.dcm", "starts one byte into an element"},
};

struct TLoad {
  bool ok = false;
  bool aborting = false;
  std::string message;
  std::string rgba;
  int width = 0, height = 0;
};

TLoad Load(const std::filesystem::path& File) {
  TLoad r;
  TVarnixIO io;
  TMemoryStream data;
  data.LoadFromFile(File.string());
  data.SetPosition(0);
  r.ok = io.LoadFromStream(data, ioDICOM);
  r.aborting = io.Aborting();
  r.message = io.Params().Dict().Get(kDicomRefusalKey);
  if (r.ok) {
    r.rgba = varnix::test::BitmapRGBA(*io.VNBitmap());
    r.width = io.VNBitmap()->Width();
    r.height = io.VNBitmap()->Height();
  }
  return r;
}

// A temporary file of this process alone (other test runs on the machine use the same folder).
std::string TempName(const std::string& Name) {
  return (std::filesystem::path(testing::TempDir()) / (std::to_string(::getpid()) + "-" + Name)).string();
}

std::string Tag(const std::string& File, const char* Tag) {
  return RunForOutput("dcmdump -s +P " + std::string(Tag) + " '" + File + "' | head -1 | sed 's/.*\\[//;s/\\].*//'")
      .value_or("");
}

// dcmtk's picture of the file as RGBA, with the mapping this reader uses by default.
std::optional<std::string> DcmtkRGBA(const std::string& File) {
  const std::string out = TempName("dcmtk.pnm");
  std::filesystem::remove(out);
  const std::string bitsText = RunForOutput("dcmdump -s +P 0028,0101 '" + File + "' | head -1 | awk '{print $3}'").value_or("");
  const std::string spp = RunForOutput("dcmdump -s +P 0028,0002 '" + File + "' | head -1 | awk '{print $3}'").value_or("");
  const int bits = std::atoi(bitsText.c_str());
  const std::string window = (std::atoi(spp.c_str()) == 1 && bits > 8) ? " +Wm" : "";
  const bool jpeg = Tag(File, "0002,0010").find("JPEG") != std::string::npos;
  if (!RunForOutput(std::string(jpeg ? "dcmj2pnm" : "dcm2pnm") + " --no-overlays" + window + " '" + File + "' '" + out + "'"))
    return std::nullopt;
  auto rgba = varnix::test::PillowRGBA(out);
  if (rgba && bits == 1)  // dcmtk shows 1-bit data as 0 and 128; this reader spreads it to 0 and 255
    for (char& c : *rgba)
      if (uint8_t(c) == 128) c = char(255);
  return rgba;
}

int CountDicomFramesOf(TStream& S) {
  S.SetPosition(0);
  return CountDicomFrames(S);
}

int MaxDifference(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return 256;
  int m = 0;
  for (size_t i = 0; i < A.size(); ++i) m = std::max(m, std::abs(int(uint8_t(A[i])) - int(uint8_t(B[i]))));
  return m;
}

TEST(DicomCorpus, ValidFilesMatchDcmtk) {
  VARNIX_REQUIRE_CORPUS();
  if (!RunForOutput("dcm2pnm --version") || !varnix::test::HavePillow()) GTEST_SKIP() << "dcmtk or Pillow not installed";
  int compared = 0;
  for (const auto& row : ReadManifest("dicom")) {
    if (row.expect != "valid") continue;
    SCOPED_TRACE(row.path);
    const std::filesystem::path file = varnix::test::CorpusDir() / row.path;
    const TLoad r = Load(file);
    if (auto it = kRefused.find(row.path); it != kRefused.end()) {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.aborting) << it->second.reason;
      EXPECT_NE(r.message.find(it->second.uid), std::string::npos) << r.message;
      continue;
    }
    if (kUnreadable.count(row.path)) {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.aborting);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.message;
    if (auto twin = kTwins.find(row.path); twin != kTwins.end()) {
      EXPECT_EQ(r.rgba, Load(varnix::test::CorpusDir() / twin->second).rgba);
      continue;
    }
    const auto peer = DcmtkRGBA(file.string());
    ASSERT_TRUE(peer.has_value()) << "dcmtk could not decode it";
    ++compared;
    auto d = kDiffers.find(row.path);
    const int diff = MaxDifference(r.rgba, *peer);
    if (d == kDiffers.end()) {
      EXPECT_EQ(diff, 0);
    } else {
      EXPECT_GT(diff, 0) << "listed as differing (" << d->second.rule << ") but matches";
      EXPECT_LE(diff, d->second.tolerance) << d->second.rule;
    }
  }
  EXPECT_GT(compared, 20);
  std::filesystem::remove(TempName("dcmtk.pnm"));
}

// Run-length and lossless JPEG files made by dcmtk from the uncompressed ones decode to the same
// pixels, every frame.
TEST(DicomCorpus, EncodedCopiesDecodeLikeTheirSources) {
  VARNIX_REQUIRE_CORPUS();
  if (!RunForOutput("dcmcrle --version") || !RunForOutput("dcmcjpeg --version")) GTEST_SKIP() << "dcmtk not installed";
  const std::string tmp = TempName("encoded.dcm");
  for (const char* name : {"CT_small.dcm", "emri_small.dcm", "SC_rgb_2frame.dcm", "SC_rgb_16bit.dcm", "OT-PAL-8-face.dcm"}) {
    const std::string src = (varnix::test::CorpusDir() / "dicom" / name).string();
    for (const char* tool : {"dcmcrle", "dcmcjpeg +e1", "dcmcjpeg +el"}) {
      SCOPED_TRACE(std::string(name) + " by " + tool);
      std::filesystem::remove(tmp);
      ASSERT_TRUE(RunForOutput(std::string(tool) + " '" + src + "' '" + tmp + "'"));
      TMemoryStream a, b;
      a.LoadFromFile(src);
      b.LoadFromFile(tmp);
      const int frames = CountDicomFramesOf(a);
      ASSERT_GT(frames, 0);
      EXPECT_EQ(CountDicomFramesOf(b), frames);
      for (int i = 0; i < frames; ++i) {
        TVarnixIO x, y;
        x.Params().SetImageIndex(i);
        y.Params().SetImageIndex(i);
        a.SetPosition(0);
        b.SetPosition(0);
        ASSERT_TRUE(x.LoadFromStream(a, ioDICOM));
        ASSERT_TRUE(y.LoadFromStream(b, ioDICOM)) << "frame " << i;
        EXPECT_EQ(varnix::test::BitmapRGBA(*x.VNBitmap()), varnix::test::BitmapRGBA(*y.VNBitmap())) << "frame " << i;
      }
    }
  }
  std::filesystem::remove(tmp);
}

TEST(DicomCorpus, InvalidFilesAreRefusedCleanly) {
  VARNIX_REQUIRE_CORPUS();
  for (const auto& row : ReadManifest("dicom")) {
    if (row.expect != "invalid") continue;
    SCOPED_TRACE(row.path);
    const TLoad r = Load(varnix::test::CorpusDir() / row.path);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.aborting);
  }
}

}  // namespace
