// GIF files written by other programs: the first composed frame matches Pillow's pixels (the
// manifest hashes), every composed frame of the animations matches Pillow's frame iterator, and
// broken files are refused or load what their data holds, without a crash.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "VNCorpus.h"
#include "VNPixelHash.h"
#include "VNTestUtil.h"
#include "image/VNBitmap.h"
#include "codecs/giffilter/giffilter.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace varnix::test {
namespace {

// Runs the GIF reader over the corpus and compares hashes of the decoded pixels with recorded
// references. The first-frame and invalid-file tests walk the manifest and load frame 0 through
// LoadFrame; the animation test walks its own table and hashes whole sequences through
// ComposedHash, while the summary test compares frame counts, loops and delays without decoding a
// picture here. Known departures sit in tables beside their reasons, and a listed file must both
// differ from the reference and equal its recorded hash. Each test calls VARNIX_REQUIRE_CORPUS
// before it builds a corpus path.
struct TKnownDifference {
  const char* Reason;
  const char* Hash;  // what this reader gives instead
};

// Two entries of FirstFrameDifferences share this reason; the text is printed when a recorded hash
// no longer matches.
const char* const kFrameSize =
    "a file of one frame loads as that frame at its own size and position fields, not placed on the larger screen";
const char* const kScreenBackground =
    "the screen outside the first frame is the background colour (entry 1, red), as ImageMagick's coalesce gives; "
    "Pillow fills it with entry 0";
// This matters for first-frame hashes only. AddVisible zeroes the colour under alpha 0, so the
// same file, transparent_dispose.gif, agrees with both references in AnimReferences.
const char* const kHiddenColour =
    "fully transparent pixels carry the background colour (entry 0) rather than the transparent entry's colour";

// The table is built on the first call and the same object is returned each time, which is what
// lets a caller compare an iterator from one call with end() from another.
const std::map<std::string, TKnownDifference>& FirstFrameDifferences() {
  static const std::map<std::string, TKnownDifference> table = {
      {"gif/first_frame_transparency.gif", {kFrameSize, "2697fd86004cdc46a053691f6fc6c027d2485b545f7d861f6c613eee05f7c193"}},
      {"gif/small_frame_big_canvas.gif", {kFrameSize, "fec0f57de0b19bc7dacb5b0fc3de7b56fc68dfdbeeebc8f9f4c506bf6e821c77"}},
      {"gif/issue_1455_undersized.gif",
       {kScreenBackground, "869ed904c16375f570ddac4b544936b94dca27dda7f31eaaab814c09606a2e34"}},
      {"gif/transparent_dispose.gif", {kHiddenColour, "c1393ebb97ddd109f0dd1c4f8f8237f4004489aa1637c1365bf6889840972248"}},
  };
  return table;
}

// Valid files this reader refuses, with the rule.
const std::map<std::string, const char*> kRefused = {
    {"gif/issue_2811.gif", "LZW root code size 11: sizes outside 2..9 are refused"},
};

// Hash and size are copied from the bitmap even when the load failed, so Ok has to be looked at
// first. Frames is the loader's return value: the frame count of the file, not the number of
// frames decoded.
struct TLoaded {
  bool Ok = false;
  int Frames = 0;
  std::string Hash;
  int Width = 0, Height = 0;
};

TLoaded LoadFrame(const std::string& Path, int Index) {
  TLoaded r;
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  // The frame is chosen through Params rather than by an argument, so the index has to be set
  // before the load.
  io->Params().SetImageIndex(Index);
  r.Frames = io->LoadFromFileGIF(Path);
  // Both parts are needed: a load that returns no frames counts as refused even if the abort flag
  // stayed clear.
  r.Ok = !io->Aborting() && r.Frames > 0;
  r.Hash = RGBAHash(bmp);
  r.Width = bmp.Width();
  r.Height = bmp.Height();
  return r;
}

TEST(GifCorpus, FirstFramesMatchTheReference) {
  VARNIX_REQUIRE_CORPUS();
  int checked = 0;
  for (const auto& row : ReadManifest("gif")) {
    if (row.expect != "valid") continue;
    SCOPED_TRACE(row.path);
    const TLoaded r = LoadFrame((CorpusDir() / row.path).string(), 0);
    // A refused file has no frame count or pixels to compare, so the loop moves on here and leaves
    // it out of checked.
    if (kRefused.count(row.path)) {
      EXPECT_FALSE(r.Ok) << kRefused.at(row.path);
      continue;
    }
    EXPECT_TRUE(r.Ok);
    // The frame count must agree for files in the difference table too, since their reasons
    // concern only the size or pixels of the first frame.
    EXPECT_EQ(r.Frames, row.frames);
    if (auto it = FirstFrameDifferences().find(row.path); it != FirstFrameDifferences().end()) {
      // The first check catches an entry that is no longer needed, the second a change to some
      // third result. Width and height are left out of this branch because the kFrameSize entries
      // differ from the reference in size by design.
      EXPECT_NE(r.Hash, row.rgba_sha256) << "now equal to the reference; drop it from the table";
      EXPECT_EQ(r.Hash, it->second.Hash) << it->second.Reason;
    } else {
      EXPECT_EQ(r.Width, row.width);
      EXPECT_EQ(r.Height, row.height);
      EXPECT_EQ(r.Hash, row.rgba_sha256);
    }
    ++checked;
  }
  // Without this the test would pass on a manifest that has no valid GIF rows.
  EXPECT_GT(checked, 0);
}


// The quick walk behind `varnix info`: frames, loop count and delays as gifsicle --info reports them.
TEST(GifCorpus, SummariesMatchGifsicle) {
  VARNIX_REQUIRE_CORPUS();
  // Loop is -1 for the file without a looping block, which keeps it apart from 0, an endless loop.
  // Delays holds one value per frame, so {10, 50, 100, 200} goes with Frames = 4.
  struct TCase {
    const char* Path;
    int Frames, Loop;
    std::vector<int> Delays;
  };
  for (const TCase& c : {TCase{"gif/loop_3.gif", 2, 3, {50, 50}}, TCase{"gif/loop_once.gif", 2, 1, {50, 50}},
                         TCase{"gif/loop_infinite.gif", 2, 0, {50, 50}}, TCase{"gif/no_loop_ext.gif", 2, -1, {50, 50}},
                         TCase{"gif/variable_delay.gif", 4, 0, {10, 50, 100, 200}}}) {
    SCOPED_TRACE(c.Path);
    TFileStream f((CorpusDir() / c.Path).string(), fmOpenRead);
    const TGifSummary s = SummarizeGif(f);
    EXPECT_TRUE(s.Valid);
    EXPECT_EQ(s.Frames, c.Frames);
    EXPECT_EQ(s.LoopCount, c.Loop);
    EXPECT_EQ(s.Delays, c.Delays);
  }
}

// Broken files: refused with the abort flag, or loaded as far as their data goes; never a crash
// or an exception. Those whose frames are whole up to a missing trailer or a harmless defect load.
const std::map<std::string, const char*> kLoadsAnyway = {
    {"gif/no_trailer.gif", "everything but the trailer is there"},
    {"gif/oob.gif", "a frame reaching past the screen is clipped to the canvas"},
    {"gif/truncated_lzw.gif", "the code data ends early: the pixels decoded so far are kept"},
    {"gif/bad_magic.gif", "only the letters GIF are checked; the version text \"GIF90a\" is kept as it stands"},
    {"gif/php_bug_75571.gif", "the huge screen is never allocated: a single frame loads at its own 64 x 64"},
};

TEST(GifCorpus, InvalidFilesAreRefusedOrKeptAsFarAsDecoded) {
  VARNIX_REQUIRE_CORPUS();
  for (const auto& row : ReadManifest("gif")) {
    if (row.expect != "invalid") continue;
    SCOPED_TRACE(row.path);
    TLoaded r;
    // The assignment sits inside the macro, so r is declared before it. A throw ends the whole
    // test at this file, because r would still hold its default values and the checks below would
    // say nothing about the reader.
    ASSERT_NO_THROW(r = LoadFrame((CorpusDir() / row.path).string(), 0));
    // The comparison works in both directions: a file in kLoadsAnyway that is refused fails, and
    // so does a broken file outside the table that loads.
    EXPECT_EQ(r.Ok, kLoadsAnyway.count(row.path) == 1);
    if (r.Ok) EXPECT_FALSE(r.Hash.empty());
  }
}

// Every composed frame of the animations against a reference: the frames of Pillow's iterator
// (seek and convert to RGBA) where Pillow and ImageMagick (convert -coalesce) give the same
// frames. Where they differ, ImageMagick is the reference: Pillow fills the screen outside the
// first frame and disposed areas with entry 0 rather than the background colour, and fails on a
// background index outside the table. The hash covers every frame's RGBA in turn, with fully
// transparent pixels counted as 0, 0, 0, 0 (their colour is not part of the picture).
enum TSource { kBoth, kMagick };
// Frames is both the number of frames hashed and the count the loader has to return. Source has no
// effect on the comparison; it only picks the name shown on a failure.
struct TAnimReference {
  int Frames;
  TSource Source;
  const char* Hash;
};

// Equal hashes on several rows are expected, because delays and loop counts do not enter the hash:
// loop_3.gif and no_loop_ext.gif share one although their loop counts are 3 and -1.
const std::map<std::string, TAnimReference>& AnimReferences() {
  static const std::map<std::string, TAnimReference> table = {
      {"gif/anim_10frame.gif", {10, kBoth, "8185b42f64eeb20f9a17bd01a37dd21fec4042540d2c6bb451e65dac0fc35a78"}},
      {"gif/anim_2frame.gif", {2, kBoth, "a0c194589ac142dd0e230f70a0fc44cb23d6dcb67853818f9812fb9f4fbc3d31"}},
      {"gif/anim_3frame_rgb.gif", {3, kBoth, "851365d00c0b871e91dff9d1680c97133d97bfc1f11d58e9c68db01274d869d8"}},
      {"gif/any-disposal.gif", {5, kBoth, "b6b41f2014239eaf7b4a1bbc60c5898b7985e125685af57f8e1465c888d32519"}},
      {"gif/background_outside_palette.gif", {2, kMagick, "e31729dcb74a56e5f0e6a69a73d2ef3ac785af083eac1abc0e64f381e7211c19"}},
      {"gif/border_touching_layers.gif", {2, kBoth, "7714e5da316159d2ac9386e005153bcefa1e0961f55a554e3a87d5a59b87652d"}},
      {"gif/chi.gif", {31, kBoth, "faf4bfda35d4e27e52459996c162e1b20d6c2e2cacbdfd09ccebb07f7ae616a4"}},
      {"gif/comment_after_last_frame.gif", {2, kBoth, "e097e88ee75383277821868db6db327349de2b0b38ad725cc446b37fd7490c27"}},
      {"gif/delay_0.gif", {2, kBoth, "440aaf7f76c3b6325ea3bdfe07ee6c93bf8805c8790d5392f57ee2f7309f917e"}},
      {"gif/delay_10ms.gif", {2, kBoth, "440aaf7f76c3b6325ea3bdfe07ee6c93bf8805c8790d5392f57ee2f7309f917e"}},
      {"gif/delay_1s.gif", {2, kBoth, "440aaf7f76c3b6325ea3bdfe07ee6c93bf8805c8790d5392f57ee2f7309f917e"}},
      {"gif/different_transparency.gif", {2, kBoth, "8861bf2f11d4c4f0e68023a32c97edd467b6c3c8004489680e9cbe018fe521df"}},
      {"gif/dispose_background.gif", {2, kMagick, "3cc66f9ccddcb1c39970de0eb3513b4e03239441e1e03aa1e492cf6ec0ed0586"}},
      {"gif/dispose_bgnd.gif", {5, kMagick, "f5467f6cbeac350f04bb38d1110a3426219d6326e91e8efabda570703fba8112"}},
      {"gif/dispose_bgnd_transparency.gif", {10, kBoth, "c48b2bebf336346a476a642097b84cf0e4cac275ed5e00b8458efd8d06bb70bc"}},
      {"gif/dispose_none.gif", {5, kBoth, "8713033cac7eb14e0f0b28cbcf761ec269fe13b2d113ac27062b19f5c71b6e7c"}},
      {"gif/dispose_none_load_end.gif", {2, kBoth, "210a67a4c430b6877995bee09af94819020ad9bbe09c30c3ec4219d187b84836"}},
      {"gif/dispose_prev.gif", {5, kBoth, "bb5e1d5a38da72cd89793800e3a9d800f04f5324dcfca9dd163fb83146c4d477"}},
      {"gif/dispose_prev_first_frame.gif", {2, kBoth, "62468c60e58b1dd23a366df6c5de76b66124a11da38c2a8a93ab32b7f864e072"}},
      {"gif/dispose_previous.gif", {2, kMagick, "17168b7441065b29ff1ab8d069c881fc36c0585a461e568b99c1ddf87b7ce7ac"}},
      {"gif/dispose_unspecified.gif", {2, kBoth, "9929e1661796929d781a652509bbf6a9042bf8baf853d9b3aaa40fb15eb857ca"}},
      {"gif/duplicate_number_of_loops.gif", {2, kBoth, "e31729dcb74a56e5f0e6a69a73d2ef3ac785af083eac1abc0e64f381e7211c19"}},
      {"gif/fire.gif", {33, kBoth, "5ce696bb57f2c9f30099c70d3f18321304ef364b20b9d6bf08aebe93c1cf05c1"}},
      {"gif/global_ct_only.gif", {2, kBoth, "e1dfe34396b8d8e0429a9c55007fd833d5431e4eff81915b9b26674a6b8a638d"}},
      {"gif/iss634.gif", {42, kBoth, "9f98875e42d784e00437d61c04bac9d922f9278be81113b2722a3b1b8470f1bf"}},
      {"gif/issue_1455_undersized.gif", {2, kMagick, "a01654a53a59f6e8347e984af2110cd3cd63ee375958af13126e53951de9ac82"}},
      {"gif/large-gif-anim-combine.gif", {2, kBoth, "cc0f3839ae0accee8935bfd9feb982d72e55cf6b7fa78c2f0146ba4f841529f2"}},
      {"gif/large-gif-anim-full-frame-replace.gif", {2, kBoth, "09b010c94928b1030340a1f8e99e2c1e3e56d0ddd7daf2d1f7849d6da72209ee"}},
      {"gif/libgd_dispose_none.gif", {2, kBoth, "9929e1661796929d781a652509bbf6a9042bf8baf853d9b3aaa40fb15eb857ca"}},
      {"gif/local_ct.gif", {2, kBoth, "38886e7a06625ac2e483da9f569e22e4895bc68eb5adcab8ae780e3f55d89b1a"}},
      {"gif/loop_3.gif", {2, kBoth, "440aaf7f76c3b6325ea3bdfe07ee6c93bf8805c8790d5392f57ee2f7309f917e"}},
      {"gif/loop_infinite.gif", {2, kBoth, "440aaf7f76c3b6325ea3bdfe07ee6c93bf8805c8790d5392f57ee2f7309f917e"}},
      {"gif/loop_once.gif", {2, kBoth, "440aaf7f76c3b6325ea3bdfe07ee6c93bf8805c8790d5392f57ee2f7309f917e"}},
      {"gif/missing_background.gif", {4, kBoth, "8eaa9f0612f796bf4e45661974a94deadd7bae34950f9766c45f48758881de81"}},
      {"gif/mixed-disposal.gif", {5, kBoth, "227eea47f33618ad3d0da3585096a943abcc80ba8585c78070c71201db58e908"}},
      {"gif/mixed_ct.gif", {3, kBoth, "59a8fb8373d665e88a858fc3f2bccde8159308d59d1ac8df2601f11fd7e8f62b"}},
      {"gif/multiple_comments.gif", {5, kBoth, "bb5e1d5a38da72cd89793800e3a9d800f04f5324dcfca9dd163fb83146c4d477"}},
      {"gif/no_loop_ext.gif", {2, kBoth, "440aaf7f76c3b6325ea3bdfe07ee6c93bf8805c8790d5392f57ee2f7309f917e"}},
      {"gif/no_palette.gif", {2, kBoth, "d5953f0c4e8f8c1510a9c0b37278a3b3855b97c5cf8155f2f4efe96b63da630b"}},
      {"gif/no_palette_after_rgb.gif", {3, kBoth, "e50b3480d76d8d57476c4485e10f134f916f60ff6ef4a8be7c49e387b79fd82c"}},
      {"gif/no_palette_with_background.gif", {2, kBoth, "d5953f0c4e8f8c1510a9c0b37278a3b3855b97c5cf8155f2f4efe96b63da630b"}},
      {"gif/no_palette_with_transparency.gif", {2, kBoth, "a66e9a8d37aa4b6321765e6aeac6a2931e6ff807e21e57332568ae7616598776"}},
      {"gif/overlapping_frames.gif", {2, kBoth, "8070384b44720d8a2246d7a482cd2ee5961a88bbe84811f6fd900a9729813d2a"}},
      {"gif/palette_not_needed_for_second_frame.gif", {2, kBoth, "98b7fbe145fb478ff94bb46576950ad6ea0fe1b8fec1d5c832e003b7a06af2cb"}},
      {"gif/test_extents.gif", {2, kBoth, "8e1e682e8338157535747fff70ee785d00c97f310221dcabe430440d5e94dc1b"}},
      {"gif/test_extents_transparency.gif", {2, kBoth, "8e1e682e8338157535747fff70ee785d00c97f310221dcabe430440d5e94dc1b"}},
      {"gif/transparent_dispose.gif", {3, kBoth, "e5aa260fe2be67c8731aa7c4fc2c90d8a262b5fe9fd04581560745dee7055dd0"}},
      {"gif/transparent_frame.gif", {2, kBoth, "1e63aa0db03a96f5bfe6d93f64673ca519080f2abaf6a77a59b34b7071f6b47a"}},
      {"gif/variable_delay.gif", {4, kBoth, "3d3ad5af1560ea114937a9ced7b8dfa3eb03d30a4e3ec5a37201913194891505"}},
      {"gif/welcome2.gif", {6, kBoth, "bc80622c549eebd07aa227783cf763c83c96bb146d1355de7c6df27e64b5aef1"}},
  };
  return table;
}

// Files whose composed frames depart from the reference, with the rule behind it and this
// reader's hash.
const std::map<std::string, TKnownDifference>& AnimDifferences() {
  // While this is empty, every animation has to equal its reference. An entry added here is held
  // to the same two checks as one in FirstFrameDifferences.
  static const std::map<std::string, TKnownDifference> table = {
  };
  return table;
}

// Feeds one frame into the running hash, row by row from the top. Only pixel bytes go in, with no
// size or separator, so the order of the calls is part of the result. The function returns void
// because ASSERT_TRUE needs that; a failure there leaves this function but not its caller, which
// carries on with the next frame.
void AddVisible(Sha256& H, TVNBitmap& Bmp) {
  std::vector<uint8_t> row;
  TVNBitmap* alpha = Bmp.AlphaChannelOpt();
  for (int y = 0; y < Bmp.Height(); ++y) {
    ASSERT_TRUE(RowToRGBA(Bmp, y, row));
    for (int x = 0; x < Bmp.Width(); ++x) {
      // Each pixel takes four bytes: x = 3 starts at byte 12 and has its alpha at byte 15.
      uint8_t* p = &row[4 * size_t(x)];
      // The bitmap's own alpha channel, where there is one, replaces the value from RowToRGBA.
      // This has to come before the zero test below, which decides by the final alpha.
      if (alpha) p[3] = alpha->ScanLine(y)[x];
      if (p[3] == 0) p[0] = p[1] = p[2] = 0;
    }
    H.Update(row.data(), row.size());
  }
}

// All frames in turn: by index on one component with the frame cache on (each frame continues
// from the canvas of the one before), and each frame alone from a fresh component.
std::string ComposedHash(const std::string& Path, int Frames, bool Cached) {
  Sha256 h;
  TVNBitmap bmp;
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  // Only the shared component gets this setting; the fresh ones of the uncached mode keep their
  // default.
  io->SetGIFFrameCaching(vnfcAlways);
  for (int k = 0; k < Frames; ++k) {
    std::unique_ptr<TVarnixIO> fresh;
    TVNBitmap alone;
    TVarnixIO* use = io.get();
    if (!Cached) {
      fresh = TVarnixIO::CreateFromBitmap(alone);
      use = fresh.get();
    }
    // In cached mode the same bitmap receives frame after frame, so each one must be hashed before
    // the next load overwrites it.
    use->Params().SetImageIndex(k);
    // The loader returns the file's total whatever the index, hence the comparison with Frames and
    // not with k + 1. The text takes the place of a digest, so the caller fails with a readable
    // message. If both modes stop at the same frame their texts are equal, but the check against
    // the reference hash still fails.
    if (use->LoadFromFileGIF(Path) != Frames) return "frame " + std::to_string(k) + " did not load";
    AddVisible(h, Cached ? bmp : alone);
  }
  return h.HexDigest();
}

TEST(GifCorpus, AnimationFramesMatchTheReference) {
  VARNIX_REQUIRE_CORPUS();
  for (const auto& [path, ref] : AnimReferences()) {
    SCOPED_TRACE(path);
    const std::string file = (CorpusDir() / path).string();
    const std::string cached = ComposedHash(file, ref.Frames, true);
    // Comparing the two modes with each other first separates a fault of the cache from one of the
    // composition: if only the reference check below fails, both modes agree on the same wrong
    // picture.
    EXPECT_EQ(cached, ComposedHash(file, ref.Frames, false)) << "the frame cache changes the result";
    if (auto it = AnimDifferences().find(path); it != AnimDifferences().end()) {
      EXPECT_NE(cached, ref.Hash) << "now equal to the reference; drop it from the table";
      EXPECT_EQ(cached, it->second.Hash) << it->second.Reason;
    } else {
      EXPECT_EQ(cached, ref.Hash) << (ref.Source == kBoth ? "Pillow and ImageMagick" : "ImageMagick");
    }
  }
}

}  // namespace
}  // namespace varnix::test
