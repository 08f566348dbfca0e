// Damaged copies of every valid corpus file: truncated at 16 points and with 16 single-byte
// changes, each loaded the way a caller that knows nothing about the bytes would (format by
// content, then TVarnixIO.LoadFromStream). Every load must end, refused or with what the data
// holds, without a crash (the sanitizer build runs this too) and within a time bound. One test per
// corpus folder, so that ctest spreads the folders over the cores; every registered reader is
// covered as soon as it exists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "VNCorpus.h"
#include "VNTestUtil.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"
#include "io/VNDetect.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace varnix::test {
namespace {

constexpr int kCuts = 16;
constexpr int kFlips = 16;
// Claims above this are left to the pixel-limit tests: a damaged header may honestly ask for a
// large picture, and allocating it is not a fault.
constexpr int64_t kMaxProbePixels = int64_t(1) << 24;
constexpr double kSecondsPerLoad = 30;  // generous: the sanitizer build is slow

uint32_t Fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Loads Data as an unknown file; answers the seconds it took.
double LoadDamaged(const std::vector<uint8_t>& Data) {
  const auto start = std::chrono::steady_clock::now();
  TReadOnlyMemoryStream stream(Data.data(), int64_t(Data.size()));
  const TIOFileType type = VNDetectStreamType(stream);
  const TVNCodecEntry codec = VNCodecFor(type);
  if (type != ioUnknown && codec.Read) {
    TVarnixIO io;
    TVNBitmap probe;
    TIOParams params;
    std::atomic<bool> abort{false};
    TProgressRec progress = NullProgressRec(abort);
    bool load = true;
    try {
      stream.SetPosition(0);
      TVNCodecCall call{io, stream, probe, params, progress, true};
      codec.Read(call);
      load = !abort.load() && int64_t(params.Width()) * params.Height() <= kMaxProbePixels;
    } catch (...) {
      load = false;  // a refusal by exception is as good as one by the abort flag
    }
    if (load) {
      stream.SetPosition(0);
      try {
        io.LoadFromStream(stream, type);
      } catch (...) {
      }
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class HostileCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileCorpus, DamagedCopiesLoadOrAreRefused) {
  VARNIX_REQUIRE_CORPUS();
  int files = 0;
  for (const ManifestRow& row : ReadManifest(GetParam())) {
    if (row.expect != "valid") continue;
    std::ifstream f(CorpusDir() / row.path, std::ios::binary);
    const std::vector<uint8_t> original{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (original.size() < 2) continue;
    ++files;
    std::mt19937 rng(Fnv1a(row.path));
    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    for (int i = 1; i <= kCuts; ++i) {
      const size_t at = original.size() * i / (kCuts + 1);
      damaged.emplace_back("cut at " + std::to_string(at),
                           std::vector<uint8_t>(original.begin(), original.begin() + std::max<size_t>(at, 1)));
    }
    for (int i = 0; i < kFlips; ++i) {
      // Half the changes fall in the first 512 bytes, where the headers are.
      const size_t span = i % 2 ? original.size() : std::min<size_t>(original.size(), 512);
      const size_t at = rng() % span;
      std::vector<uint8_t> copy = original;
      copy[at] = uint8_t(copy[at] ^ (1 + rng() % 255));
      damaged.emplace_back("byte " + std::to_string(at) + " changed", std::move(copy));
    }
    for (const auto& [what, data] : damaged) {
      const double seconds = LoadDamaged(data);
      EXPECT_LT(seconds, kSecondsPerLoad) << row.path << ", " << what;
    }
  }
  RecordProperty("files", files);
}

INSTANTIATE_TEST_SUITE_P(Folders, HostileCorpus,
                         ::testing::Values("bmp", "cur", "dcx", "dicom", "gif", "ico", "jpeg", "pcx", "png",
                                           "pnm", "psd", "tga", "tiff", "wbmp"),
                         [](const auto& Info) { return Info.param; });

}  // namespace
}  // namespace varnix::test
