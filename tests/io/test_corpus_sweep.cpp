// Every corpus file of every format goes through the loader by content: a file either loads into
// a non-empty image or is refused with the abort flag; nothing crashes, hangs or raises. Under the
// sanitizer build this is the robustness sweep for every reader at once.
#include <gtest/gtest.h>

#include "VNCorpus.h"
#include "image/VNBitmap.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"

using namespace varnix;

TEST(CorpusSweep, EveryFileLoadsOrIsRefusedCleanly) {
  VARNIX_REQUIRE_CORPUS();
  const auto rows = test::ReadManifest();
  ASSERT_FALSE(rows.empty());
  int loaded = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const std::string path = (test::CorpusDir() / r.path).string();
    TVarnixIO io;
    bool ok = false;
    ASSERT_NO_THROW(ok = io.LoadFromFileAuto(path));
    if (ok) {
      ++loaded;
      ASSERT_NE(io.VNBitmap(), nullptr);
      EXPECT_FALSE(io.VNBitmap()->IsEmpty());
      EXPECT_FALSE(io.Aborting());
    } else {
      EXPECT_TRUE(io.Aborting());
    }
  }
  EXPECT_GT(loaded, 0);
}
