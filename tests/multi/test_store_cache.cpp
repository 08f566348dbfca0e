// Image cache: block layout round trips through paging, lending counts, free-list reuse, growth
// and the reset of the backing store.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "image/VNSettings.h"
#include "multi/VNImageCache.h"
#include "multi/VNMD5.h"
#include "test_store_support.h"

namespace varnix {
namespace {

using test::PatternBitmap;
using test::SameImage;

// The parameters are pixel format, alpha and disk, in that order. The test unpacks them by
// position.
class CacheRoundTrip : public ::testing::TestWithParam<std::tuple<TVNPixelFormat, bool, bool>> {};

// Every format, with and without alpha, on disk and in memory: an image paged out and back in
// (and lent) has exactly its pixels, palette and alpha. Odd widths exercise the row padding.
TEST_P(CacheRoundTrip, PagedOutAndBackGivesSamePixels) {
  const auto [format, alpha, disk] = GetParam();
  TVNVirtualImageList cache("TEST", disk);
  // With room for one decoded image, each access to one of the two pages the other out, so the
  // comparisons read data that has really been through the backing store.
  cache.SetMaxImagesInMemory(1);
  auto a = PatternBitmap(13, 5, format, 1, alpha);
  auto b = PatternBitmap(7, 3, format, 2, alpha);
  TVNImageHandle ha = cache.AddImage(*a, true);
  TVNImageHandle hb = cache.AddImage(*b, true);  // pages a out (limit 1)
  EXPECT_FALSE(cache.IsDecoded(ha));
  EXPECT_TRUE(cache.IsDecoded(hb));
  EXPECT_EQ(cache.ImageBlockSize(ha), TVNVirtualImageList::BlockSize(13, 5, format, alpha));

  // Lending the first image decodes it again, and the limit of one pushes the second out in turn.
  TVNBitmap* la = cache.GetBitmap(ha);
  ASSERT_NE(la, nullptr);
  EXPECT_TRUE(SameImage(*a, *la));
  EXPECT_FALSE(cache.IsDecoded(hb));
  cache.ReleaseBitmap(ha, false);

  TVNBitmap copy;
  // The second image was paged out by the loan above, so this copy checks its way back as well.
  ASSERT_TRUE(cache.CopyToBitmap(hb, copy));
  EXPECT_TRUE(SameImage(*b, copy));
}

// Ten formats, each with and without alpha, on disk and in memory, make 40 runs.
INSTANTIATE_TEST_SUITE_P(AllFormats, CacheRoundTrip,
                         ::testing::Combine(::testing::Values(vn1g, vn8p, vn8g, vn16g, vn24RGB, vn32f, vnCMYK, vn48RGB,
                                                              vnCIELab, vn32RGB),
                                            ::testing::Bool(), ::testing::Bool()));

TEST(ImageCache, OpaqueFlagOfAlphaSurvives) {
  TVNVirtualImageList cache("TEST", false);
  auto a = PatternBitmap(4, 4, vn24RGB, 0, true);
  // Both the values and the flag are set, since the flag is kept separately and must come back
  // with the block.
  a->AlphaChannel()->Fill(255);
  a->AlphaChannel()->SetFull(true);
  TVNImageHandle h = cache.AddImage(*a);
  TVNBitmap out;
  ASSERT_TRUE(cache.CopyToBitmap(h, out));
  ASSERT_NE(out.AlphaChannelOpt(), nullptr);
  EXPECT_TRUE(out.AlphaChannelOpt()->Full());
}

TEST(ImageCache, TwoLendsShareOneBitmapFreedAfterSecondRelease) {
  TVNVirtualImageList cache("TEST", true);
  auto src = PatternBitmap(9, 9, vn24RGB, 3);
  TVNImageHandle h = cache.AddImage(*src);
  TVNBitmap* first = cache.GetBitmap(h);
  TVNBitmap* second = cache.GetBitmap(h);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // Both loans count on one shared bitmap, which may be freed when the count reaches 0 and not
  // before.
  EXPECT_EQ(cache.LendCount(h), 2);
  cache.ReleaseBitmap(h, false);
  EXPECT_EQ(cache.LendCount(h), 1);
  // Still alive for the second borrower (a use after free would show under the sanitizers).
  EXPECT_TRUE(SameImage(*src, *second));
  cache.ReleaseBitmap(h, false);
  EXPECT_EQ(cache.LendCount(h), 0);
  EXPECT_EQ(cache.LentBitmapsCount(), 0);
  // Releasing once more is ignored.
  cache.ReleaseBitmap(h, false);
  EXPECT_EQ(cache.LendCount(h), 0);
}

TEST(ImageCache, ReleaseWithChangesWritesBackAlsoWhenTheSizeChanged) {
  TVNVirtualImageList cache("TEST", true);
  auto src = PatternBitmap(8, 8, vn24RGB, 4);
  TVNImageHandle h = cache.AddImage(*src);
  // Added right after the first image, as the neighbour that a careless write of a larger image
  // would damage.
  TVNImageHandle other = cache.AddImage(*PatternBitmap(8, 8, vn24RGB, 5));

  TVNBitmap* lent = cache.GetBitmap(h);
  lent->SetPixels_vn24RGB(2, 3, CreateRGB(1, 2, 3));
  cache.ReleaseBitmap(h, true);
  TVNBitmap back;
  ASSERT_TRUE(cache.CopyToBitmap(h, back));
  EXPECT_EQ(back.Pixels_vn24RGB(2, 3), CreateRGB(1, 2, 3));

  // A larger image no longer fits its old block: it moves, its neighbour stays intact.
  lent = cache.GetBitmap(h);
  // The old block holds 8 x 8 x 3 = 192 bytes of pixels. The new image needs 200 bytes of pixels
  // and as many alpha values, plus a palette, so it cannot stay in place.
  auto bigger = PatternBitmap(20, 10, vn8p, 6, true);
  lent->Assign(bigger.get());
  cache.ReleaseBitmap(h, true);
  ASSERT_TRUE(cache.CopyToBitmap(h, back));
  EXPECT_TRUE(SameImage(*bigger, back));
  // The handle stays the same when the block moves, and it must now report the new size and
  // format.
  EXPECT_EQ(cache.ImageWidth(h), 20);
  EXPECT_EQ(cache.ImagePixelFormat(h), vn8p);
  TVNBitmap neighbour;
  ASSERT_TRUE(cache.CopyToBitmap(other, neighbour));
  EXPECT_TRUE(SameImage(*PatternBitmap(8, 8, vn24RGB, 5), neighbour));
}

TEST(ImageCache, LentBitmapOutlivesItsDeletedImage) {
  TVNVirtualImageList cache("TEST", true);
  auto src = PatternBitmap(6, 6, vn8g, 7);
  TVNImageHandle h = cache.AddImage(*src);
  TVNBitmap* lent = cache.GetBitmap(h);
  cache.Delete(h);
  EXPECT_FALSE(cache.IsValid(h));
  EXPECT_TRUE(SameImage(*src, *lent));
  // Deleting the image makes its handle invalid but does not end the loan. The borrower still has
  // to release the bitmap by its pointer.
  EXPECT_EQ(cache.LentBitmapsCount(), 1);
  EXPECT_TRUE(cache.ReleaseBitmap(lent, true));  // changes of a deleted image are dropped
  EXPECT_EQ(cache.LentBitmapsCount(), 0);
  // The loan has already ended, so a second release of the same pointer finds none and answers
  // false.
  EXPECT_FALSE(cache.ReleaseBitmap(lent, false));
}

TEST(ImageCache, FreedRegionsAreMergedAndReusedBeforeGrowing) {
  TVNVirtualImageList cache("TEST", true);
  auto img = PatternBitmap(100, 100, vn24RGB, 0);  // 30000 bytes per block
  TVNImageHandle a = cache.AddImage(*img);
  TVNImageHandle b = cache.AddImage(*img);
  cache.AddImage(*img);
  const int64_t used = cache.InsPos();
  // The insert position is the end of the used part: three equal blocks in a row, with no gaps
  // between them.
  EXPECT_EQ(used, 3 * cache.ImageBlockSize(a));
  cache.Delete(a);
  cache.Delete(b);
  EXPECT_EQ(cache.FreeBlocksCount(), 1);  // two adjacent regions became one
  // An image needing both regions goes into them.
  auto twice = PatternBitmap(100, 200, vn24RGB, 1);
  // This image has 60000 bytes of pixels, too many for either freed region of about 30000. It fits
  // only if the two were merged, and then it fills them with nothing left over.
  TVNImageHandle c = cache.AddImage(*twice);
  EXPECT_EQ(cache.InsPos(), used);
  EXPECT_EQ(cache.FreeBlocksCount(), 0);
  TVNBitmap back;
  ASSERT_TRUE(cache.CopyToBitmap(c, back));
  EXPECT_TRUE(SameImage(*twice, back));
}

TEST(ImageCache, GrowthStepFollowsLargeBlocks) {
  TVNVirtualImageList cache("TEST", true);
  auto small = PatternBitmap(10, 10, vn24RGB, 0);
  cache.AddImage(*small);
  EXPECT_EQ(cache.AllocationBlock(), VNImageCacheAllocationBlock);
  EXPECT_EQ(cache.Size(), VNImageCacheAllocationBlock);
  // Read before the big image is added, because the growth step expected below is the sum of the
  // two block sizes.
  const int64_t smallSize = cache.LastVImageSize();
  auto big = PatternBitmap(400, 300, vn24RGB, 1);  // 360000 bytes, larger than one step
  TVNImageHandle h = cache.AddImage(*big);
  const int64_t bigSize = cache.ImageBlockSize(h);
  // A block larger than the step raises the step to its own size plus that of the block added
  // before it.
  EXPECT_EQ(cache.AllocationBlock(), bigSize + smallSize);
  EXPECT_GE(cache.Size(), cache.InsPos());
  TVNBitmap back;
  ASSERT_TRUE(cache.CopyToBitmap(h, back));
  EXPECT_TRUE(SameImage(*big, back));
}

TEST(ImageCache, DeletingEveryImageResetsTheBackingStore) {
  TVNVirtualImageList cache("TEST", true);
  std::vector<TVNImageHandle> handles;
  // Twelve images of 200 x 100 x 3 = 60000 bytes come to about 720000, enough to grow the store
  // past one step so that the reset can be seen.
  for (int i = 0; i < 12; ++i) handles.push_back(cache.AddImage(*PatternBitmap(200, 100, vn24RGB, i)));
  ASSERT_GT(cache.Size(), cache.AllocationBlock());
  for (TVNImageHandle h : handles) cache.Delete(h);
  EXPECT_EQ(cache.ImageCount(), 0);
  EXPECT_EQ(cache.InsPos(), 0);
  EXPECT_EQ(cache.Size(), cache.AllocationBlock());
  EXPECT_EQ(cache.FreeBlocksCount(), 0);
  // And it works as before.
  auto again = PatternBitmap(5, 5, vn24RGB, 9);
  TVNImageHandle h = cache.AddImage(*again);
  // The new block must start at offset 0, so the insert position equals its size.
  EXPECT_EQ(cache.InsPos(), cache.ImageBlockSize(h));
}

TEST(ImageCache, LowerLimitPagesOutAtOnce) {
  TVNVirtualImageList cache("TEST", false);
  cache.SetMaxImagesInMemory(5);
  // Added with true, the images stay decoded, and all five fit within the limit. Lowering the
  // limit then has to page out three without waiting for the next access.
  for (int i = 0; i < 5; ++i) cache.AddImage(*PatternBitmap(4, 4, vn8g, i), true);
  EXPECT_EQ(cache.ImagesInMemory(), 5);
  cache.SetMaxImagesInMemory(2);
  EXPECT_EQ(cache.ImagesInMemory(), 2);
}

// The byte budget bounds the decoded blocks alongside the count: the least recently used go out
// first, a block larger than the budget is still held alone, lowering it pages out at once, and
// every image keeps its pixels through the paging.
TEST(ImageCache, ByteBudgetPagesOutLeastRecentlyUsed) {
  // The budget concerns decoded blocks, so the same numbers must come out whether paged-out images
  // go to disk or stay in memory.
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    TVNVirtualImageList cache("TEST", disk);
    cache.SetMaxImagesInMemory(100);
    const int64_t block = TVNVirtualImageList::BlockSize(16, 16, vn24RGB, false);
    cache.SetMaxBytesInMemory(3 * block);
    std::vector<std::unique_ptr<TVNBitmap>> originals;
    std::vector<TVNImageHandle> handles;
    for (int i = 0; i < 5; ++i) {
      originals.push_back(PatternBitmap(16, 16, vn24RGB, i));
      handles.push_back(cache.AddImage(*originals.back(), true));
      EXPECT_LE(cache.BytesInMemory(), 3 * block);
    }
    EXPECT_EQ(cache.ImagesInMemory(), 3);
    EXPECT_EQ(cache.BytesInMemory(), 3 * block);
    // Five images passed through a budget of three blocks: 0 and 1, the oldest, went out, and 2, 3
    // and 4 are left.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.IsDecoded(handles[i]), i >= 2) << i;
    // Mapping image 2 again makes it the most recent: image 3 goes first for image 0.
    ASSERT_NE(cache.MapImage(handles[2], vnimRead), nullptr);
    // After image 2 was mapped again the order from oldest to newest is 3, 4, 2. Making room for
    // image 0 therefore drops image 3.
    ASSERT_NE(cache.MapImage(handles[0], vnimRead), nullptr);
    EXPECT_FALSE(cache.IsDecoded(handles[3]));
    EXPECT_TRUE(cache.IsDecoded(handles[2]));
    for (int i = 0; i < 5; ++i) {
      TVNBitmap* b = cache.GetBitmap(handles[i]);
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(SameImage(*originals[i], *b)) << i;
      cache.ReleaseBitmap(handles[i], false);
    }
    EXPECT_LE(cache.BytesInMemory(), 3 * block);

    // Lowering the budget from three blocks to one takes effect within this call, with no access
    // in between.
    cache.SetMaxBytesInMemory(block);
    EXPECT_EQ(cache.ImagesInMemory(), 1);
    EXPECT_EQ(cache.BytesInMemory(), block);
    // Smaller than one block: the block mapped last stays, alone.
    cache.SetMaxBytesInMemory(block / 2);
    ASSERT_NE(cache.MapImage(handles[4], vnimRead), nullptr);
    EXPECT_EQ(cache.ImagesInMemory(), 1);
    EXPECT_TRUE(cache.IsDecoded(handles[4]));
    // Deleting a decoded image must also take its bytes off the account. If they stayed, the
    // budget would shrink for good.
    cache.Delete(handles[4]);
    EXPECT_EQ(cache.BytesInMemory(), 0);
    EXPECT_EQ(cache.ImagesInMemory(), 0);
  }
}

TEST(ImageCache, TempFileNameAndCreationFailure) {
  {
    TVNVirtualImageList cache("ILIST", true);
    // The file is created by the first image and not by the constructor, so the name is asked for
    // after this call.
    cache.AddImage(*PatternBitmap(2, 2, vn24RGB, 0));
    const std::string name = cache.TempFileName();
    EXPECT_NE(name.find("/ILIST-"), std::string::npos) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  }
  TVNGlobalSettings& gs = VNGlobalSettings();
  const std::string saved = gs.TempPath();
  gs.SetTempPath("/nonexistent-varnix-folder");
  // Constructed outside the try block: even with an unusable folder the constructor succeeds, and
  // the error comes from the first AddImage.
  TVNVirtualImageList cache("ILIST", true);
  try {
    cache.AddImage(*PatternBitmap(2, 2, vn24RGB, 0));
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    // A search from the end limited to position 0 can match at the very start only, so this checks
    // the prefix and leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Unable to create ", 0), 0u) << e.what();
  }
  // The path is a global setting, so it is put back before the checks that follow, and the retry
  // on the same cache depends on it.
  gs.SetTempPath(saved);
  EXPECT_EQ(cache.ImageCount(), 0);
  EXPECT_NE(cache.AddImage(*PatternBitmap(2, 2, vn24RGB, 0)), nullptr);  // works once the folder is fine
}

TEST(ImageCache, EmptyBitmapAndUnknownHandlesAreRefused) {
  TVNVirtualImageList cache("TEST", false);
  TVNBitmap empty;
  EXPECT_THROW(cache.AddImage(empty), EVNException);
  // A handle that no cache has issued. The calls must recognise that it is not theirs and answer
  // empty or do nothing.
  TVNVirtualImageInfo stranger;
  EXPECT_EQ(cache.GetBitmap(&stranger), nullptr);
  EXPECT_EQ(cache.ImageWidth(&stranger), 0);
  cache.Delete(&stranger);  // ignored
  cache.ReleaseBitmap(&stranger, true);
  EXPECT_EQ(cache.ImageCount(), 0);
}

// The hash is the MD5 of the pixels as they look, not of the block that holds them: rows from the
// top without padding, a palette image by its pixels' colours, alpha only where it shows.
TEST(ImageCache, HashIsThatOfThePixels) {
  TVNVirtualImageList cache("TEST", true);
  auto hashOf = [&](TVNBitmap& b) { return VNMD5Hex(cache.ImageHash(cache.AddImage(b))); };
  // Works out the expected digest independently of the cache: rows from the top, joined without
  // padding, with each palette index replaced by the three bytes of its colour.
  auto rowsDigest = [](TVNBitmap& b) {
    std::string all;
    for (int y = 0; y < b.Height(); ++y) {
      const auto* row = reinterpret_cast<const char*>(b.ScanLine(y));
      if (b.PixelFormat() == vn8p) {
        for (int x = 0; x < b.Width(); ++x) {
          const TRGB c = b.GetPalette(uint8_t(row[x]));
          all.append(reinterpret_cast<const char*>(&c), 3);
        }
      } else {
        // The row length is rounded up to whole bytes, so the padding that ScanLine rows may carry
        // stays out of the digest.
        all.append(row, size_t(VNRowLen(b.Width(), b.BitCount(), 8)));
      }
    }
    return VNMD5Hex(VNMD5(all.data(), all.size()));
  };
  // 5 pixels of 3 bytes fill 15 of a row's 16 block bytes.
  for (TVNPixelFormat f : {vn24RGB, vn8g, vn8p, vn48RGB}) {
    auto b = PatternBitmap(5, 3, f, 3);
    EXPECT_EQ(hashOf(*b), rowsDigest(*b)) << int(f);
  }

  // Each change is made to a copy, which leaves the original as the image to compare with.
  auto copyOf = [](TVNBitmap& b) {
    auto c = std::make_unique<TVNBitmap>();
    c->Assign(&b);
    return c;
  };
  struct Case {
    const char* change;
    TVNPixelFormat format;
    std::function<void(TVNBitmap&)> apply;
    bool sameHash;
  };
  // Ten pixels at 1 bit take two bytes, and the second holds pixels 8 and 9 in its top two bits.
  // The mask 0x3F touches the six unused bits and must not alter the hash, while 0x40 flips pixel
  // 9 and must.
  const Case cases[] = {
      {"unused low bits of a 1-bit row", vn1g, [](TVNBitmap& b) { b.ScanLine(1)[1] ^= 0x3F; }, true},
      {"a used bit of a 1-bit row", vn1g, [](TVNBitmap& b) { b.ScanLine(1)[1] ^= 0x40; }, false},
      {"palette entries no pixel uses", vn8p,
       [](TVNBitmap& b) {
         // Marks the indexes that occur in the image, so that only colours no pixel shows are
         // replaced.
         std::vector<bool> used(256);
         for (int y = 0; y < b.Height(); ++y)
           for (int x = 0; x < b.Width(); ++x) used[b.ScanLine(y)[x]] = true;
         for (int i = 0; i < 256; ++i)
           if (!used[size_t(i)]) b.SetPalette(i, CreateRGB(1, 2, 3));
       },
       true},
      {"a palette entry a pixel uses", vn8p,
       [](TVNBitmap& b) { b.SetPalette(b.ScanLine(0)[0], CreateRGB(1, 2, 3)); }, false},
      {"an alpha channel that is all opaque", vn24RGB,
       [](TVNBitmap& b) {
         // All values are opaque but the flag denies it. The hash must go by the values, so it has
         // to equal that of the image without alpha.
         b.AlphaChannel()->Fill(255);
         b.AlphaChannel()->SetFull(false);
       },
       true},
      {"one translucent pixel", vn24RGB,
       [](TVNBitmap& b) {
         // Filled as opaque first, so that the one value of 200 is the whole difference from the
         // original.
         b.AlphaChannel()->Fill(255);
         b.AlphaChannel()->SetPixels_vn8(4, 2, 200);
       },
       false},
      {"one pixel", vn24RGB, [](TVNBitmap& b) { b.ScanLine(2)[0] ^= 1; }, false},
  };
  for (const Case& c : cases) {
    auto a = PatternBitmap(10, 3, c.format, 5);
    auto b = copyOf(*a);
    c.apply(*b);
    // Compares whether the hashes agree with whether they should, so one loop covers changes that
    // must show and changes that must not.
    EXPECT_EQ(hashOf(*a) == hashOf(*b), c.sameHash) << c.change;
  }
}

// MD5 works on 64-byte blocks and adds at least 9 bytes of padding. The inputs cover no data at
// all, short texts in one block, 62 bytes whose padding spills into a second block, and 80 bytes
// that span two by themselves.
TEST(MD5, KnownDigests) {
  const struct {
    std::string in, hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VNMD5Hex(VNMD5(c.in.data(), c.in.size())), c.hex) << c.in;
    // Fed in uneven pieces.
    TVNMD5 md5;
    // Pieces of 7 never line up with the 64-byte block: the 80-byte input goes in as eleven pieces
    // of 7 and one of 3, and the piece starting at 63 crosses the boundary. The empty input makes
    // no Update call.
    for (size_t i = 0; i < c.in.size(); i += 7) md5.Update(c.in.data() + i, std::min<size_t>(7, c.in.size() - i));
    EXPECT_EQ(VNMD5Hex(md5.Final()), c.hex) << c.in;
  }
}

}  // namespace
}  // namespace varnix
