// The multi-image store: inserting and appending, lending through entries, obtaining images with
// and without an owning view, change notification, parameter slots and whole-list operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VNTestUtil.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMultiBitmap.h"
#include "platform/VNSystem.h"
#include "test_store_support.h"

namespace varnix {
namespace {

using test::PatternBitmap;
using test::SameImage;

// Writes a small BMP file and answers its name.
std::string WriteBmp(const test::TempDir& Dir, const std::string& Name, int W, int H, int Seed) {
  auto bmp = PatternBitmap(W, H, vn24RGB, Seed);
  auto io = TVarnixIO::CreateFromBitmap(*bmp);
  const std::string path = Dir.file(Name);
  io->SaveToFile(path, ioBMP);
  // A non-fatal check, because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string. A failed save marks the test, and the path is still answered.
  EXPECT_FALSE(io->Aborting());
  return path;
}

// Fills entries with tags 0..n-1 and images whose seed is the tag.
void FillTagged(TVNMultiBitmap& Store, int n) {
  for (int i = 0; i < n; ++i) {
    // The temporary bitmap dies at the end of this statement, so the entry can only keep its
    // pixels if the store has taken its own copy by then.
    const int idx = Store.AppendImage(PatternBitmap(4, 3, vn24RGB, i).get());
    // Tag, file name and pixel seed carry the same number. ExpectConsistent relies on that to tell
    // whether the three still belong together after entries have moved.
    Store.SetImageTag(idx, i);
    Store.GetParams(idx)->SetFilename("p" + std::to_string(i));
  }
}

// Answers the tags in list order, which for a store made by FillTagged shows where each original
// entry has gone.
std::vector<int> Tags(TVNMultiBitmap& Store) {
  std::vector<int> out;
  for (int i = 0; i < Store.Count(); ++i) out.push_back(Store.ImageTag(i));
  return out;
}

// Entries and parameter slots stay paired, and each entry still has its own pixels.
void ExpectConsistent(TVNMultiBitmap& Store) {
  // A failed ASSERT leaves this helper only, and the calling test goes on. The counts come first
  // because the loop reads both lists by the same index.
  ASSERT_EQ(Store.ParamsList().Count(), Store.Count());
  for (int i = 0; i < Store.Count(); ++i) {
    // The expected name and pixels follow from the entry's tag and not from its position, so the
    // check also holds after moves, swaps and deletions. With tag 3 at position 2, the name must
    // be "p3" and the pixels those of seed 3.
    const int tag = Store.ImageTag(i);
    EXPECT_EQ(Store.GetParams(i)->Filename(), "p" + std::to_string(tag)) << "at " << i;
    TVNBitmap copy;
    ASSERT_TRUE(Store.CopyToTVNBitmap(i, copy));
    EXPECT_TRUE(SameImage(*PatternBitmap(4, 3, vn24RGB, tag), copy)) << "at " << i;
  }
}

TEST(Store, NewEntryDefaults) {
  TVNMultiBitmap store;
  EXPECT_EQ(store.ImageCacheSize(), 100);
  EXPECT_TRUE(store.ImageCacheUseDisk());
  EXPECT_EQ(store.ImageList().MaxImagesInMemory(), 100);
  EXPECT_EQ(store.ImageList().Descriptor(), "ILIST");
  // Set before the insertion, since the new entry takes its background from the store at that
  // moment. An entry made on its own, as in the last check, starts with white.
  store.SetBackground(0x123456);
  store.InsertImage(0);
  TVNImageInfo* e = store.GetImageInfo(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->parent, &store);
  EXPECT_EQ(e->image, nullptr);
  EXPECT_EQ(e->Background, TColor(0x123456));
  EXPECT_EQ(e->ID, -1);
  EXPECT_EQ(e->DTime, 100);
  EXPECT_EQ(e->SourceType, vnstDefault);
  EXPECT_FALSE(e->OnDemand);
  EXPECT_EQ(e->userDict, nullptr);
  EXPECT_EQ(TVNImageInfo().Background, clWhite);
}

TEST(Store, InsertAtOrPastTheEndAppends) {
  // With two entries present, 2 is exactly the end, 3 is one past it and 1000 is far beyond. Each
  // must give index 2 and leave no gap.
  for (int where : {2, 3, 1000}) {
    TVNMultiBitmap store;
    FillTagged(store, 2);
    store.InsertImage(where);
    ASSERT_EQ(store.Count(), 3) << where;
    EXPECT_EQ(store.ImageTag(2), 0) << where;  // the new, empty entry
    EXPECT_EQ(store.ImageTag(0), 0);
    EXPECT_EQ(store.ImageTag(1), 1);
    EXPECT_FALSE(store.HasImage(2));
    store.SetImageTag(2, 2);
    store.GetParams(2)->SetFilename("p2");
    EXPECT_EQ(store.ParamsList().Count(), 3);
  }
  TVNMultiBitmap store;
  FillTagged(store, 2);
  auto bmp = PatternBitmap(4, 3, vn24RGB, 7);
  // The same rule for the overload that takes a bitmap: asked for index 50, the image lands at 2,
  // and the next append therefore answers 3.
  store.InsertImage(50, bmp.get());
  EXPECT_EQ(store.Count(), 3);
  EXPECT_EQ(store.ImageWidth(2), 4);
  EXPECT_EQ(store.AppendImage(), 3);
}

TEST(Store, IndexOutOfRangeAnswersEmpty) {
  TVNMultiBitmap store;
  FillTagged(store, 1);
  // With one entry, -1 lies below the range, 1 equals the count and 99 is far past it. Queries
  // answer null, 0, -1 or an empty string.
  for (int idx : {-1, 1, 99}) {
    EXPECT_EQ(store.GetImageInfo(idx), nullptr);
    EXPECT_EQ(store.GetTVNBitmap(idx), nullptr);
    EXPECT_EQ(store.GetParams(idx), nullptr);
    EXPECT_EQ(store.ImageWidth(idx), 0);
    EXPECT_EQ(store.ImageTag(idx), -1);
    EXPECT_EQ(store.ImageFileName(idx), "");
    EXPECT_EQ(store.ImageDictionary(idx), nullptr);
    EXPECT_EQ(store.ImageHash(idx), "");
    // The calls that change something must ignore a bad index as well. The count checked after the
    // loop shows that the one real entry was not deleted in its place.
    store.DeleteImage(idx);
    store.SetImageTag(idx, 5);
    store.ReleaseBitmap(idx, true);
  }
  EXPECT_EQ(store.Count(), 1);
}

// The byte budget: a quarter of physical memory, at most 1 GB, by default; a smaller one holds
// fewer decoded images than the count allows, survives Clear, and lends every image unchanged.
TEST(Store, ByteBudgetBoundsDecodedImages) {
  // The same formula as the default, worked out from this machine's memory: 2 GB gives a budget of
  // 512 MB, while 16 GB would give 4 GB and is cut to 1 GB.
  const int64_t expected = std::min<int64_t>(VNPhysicalMemory() / 4, int64_t(1) << 30);
  EXPECT_EQ(VNDefaultImageCacheBytes(), expected);
  TVNMultiBitmap store;
  EXPECT_EQ(store.ImageCacheBytes(), expected);
  EXPECT_EQ(store.ImageList().MaxBytesInMemory(), expected);

  // The budget is counted in whole stored blocks, so it is built from BlockSize and not from width
  // times height. Twice that leaves room for two of the six images below.
  const int64_t block = TVNVirtualImageList::BlockSize(32, 32, vn24RGB, false);
  store.SetImageCacheBytes(2 * block);
  store.Clear();
  EXPECT_EQ(store.ImageList().MaxBytesInMemory(), 2 * block);
  std::vector<std::unique_ptr<TVNBitmap>> originals;
  for (int i = 0; i < 6; ++i) {
    originals.push_back(PatternBitmap(32, 32, vn24RGB, i));
    store.AppendImage(originals.back().get());
  }
  // Walking through six images with room for two forces paging. Each must come back with its own
  // pixels, and no more than two may be decoded after each release.
  for (int i = 0; i < 6; ++i) {
    TVNBitmap* b = store.GetTVNBitmap(i);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(SameImage(*originals[i], *b)) << i;
    store.ReleaseBitmap(i, false);
    EXPECT_LE(store.ImageList().ImagesInMemory(), 2);
  }
  // Lowering the budget pages out at once. At zero no decoded block may remain, although no image
  // has been accessed since.
  store.SetImageCacheBytes(0);
  EXPECT_LE(store.ImageList().ImagesInMemory(), 0);
}

TEST(Store, CacheSizeOneLendingTwoImages) {
  TVNMultiBitmap store;
  store.SetImageCacheSize(1);
  EXPECT_EQ(store.ImageList().MaxImagesInMemory(), 1);
  // The two images differ in size, format and alpha, so lending one in place of the other, or
  // reading one block with the other's layout, fails the comparison.
  auto a = PatternBitmap(10, 6, vn8p, 1, true);
  auto b = PatternBitmap(6, 10, vn32RGB, 2);
  store.AppendImage(a.get());
  store.AppendImage(b.get());
  TVNBitmap* la = store.GetTVNBitmap(0);
  TVNBitmap* lb = store.GetTVNBitmap(1);
  ASSERT_NE(la, nullptr);
  ASSERT_NE(lb, nullptr);
  // Lent bitmaps are separate from the decoded blocks. Both images are on loan here, yet the cache
  // holds one block, that of the image lent last.
  EXPECT_EQ(store.ImageList().ImagesInMemory(), 1);
  EXPECT_FALSE(store.ImageList().IsDecoded(store.GetImageInfo(0)->image));
  EXPECT_TRUE(store.ImageList().IsDecoded(store.GetImageInfo(1)->image));
  // Compared after the second loan has paged out the first image's block, so the first bitmap must
  // not depend on that block.
  EXPECT_TRUE(SameImage(*a, *la));
  EXPECT_TRUE(SameImage(*b, *lb));
  store.ReleaseBitmap(0, false);
  store.ReleaseBitmap(1, false);
  EXPECT_EQ(store.ImageList().LentBitmapsCount(), 0);
}

TEST(Store, TwoLendsOneIndexNeedTwoReleases) {
  TVNMultiBitmap store;
  store.AppendImage(PatternBitmap(5, 5, vn24RGB, 1).get());
  // Set before the first loan, because the lent bitmap carries a copy of the record and the value
  // has to be in the record when that copy is made.
  store.GetParams(0)->SetJPEG_Quality(42);
  TVNBitmap* first = store.GetTVNBitmap(0);
  TVNBitmap* second = store.GetTVNBitmap(0);
  ASSERT_NE(first, nullptr);
  // A second loan of the same index hands out the same bitmap and raises its count to 2. Changes
  // by one borrower are therefore seen by the other.
  EXPECT_EQ(first, second);
  ASSERT_TRUE(first->ParamsEnabled());
  EXPECT_EQ(first->Params().JPEG_Quality(), 42);  // its own copy of the entry's record
  // The first release takes the count from 2 to 1 and must not free the bitmap, which is still
  // read through the second pointer below.
  store.ReleaseBitmap(0, false);
  EXPECT_EQ(store.ImageList().LendCount(store.GetImageInfo(0)->image), 1);
  EXPECT_EQ(second->Width(), 5);
  store.ReleaseBitmap(0, false);
  EXPECT_EQ(store.ImageList().LentBitmapsCount(), 0);
}

TEST(Store, ReleaseWithChangesNotifiesAndClearsHash) {
  TVNMultiBitmap store;
  store.AppendImage(PatternBitmap(5, 5, vn24RGB, 1).get());
  // The same pattern as entry 0, so equal pixels must give equal hashes although the two entries
  // have separate blocks.
  store.AppendImage(PatternBitmap(5, 5, vn24RGB, 1).get());
  const std::string hash = store.ImageHash(0);
  // The hash is the raw 16-byte digest, not its text of 32 hexadecimal digits.
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(store.ImageHash(1), hash);
  std::vector<int> changed;
  // Installed after both appends, so the list receives just what the release reports.
  store.OnChanged = [&](TObject* Sender, int idx) {
    EXPECT_EQ(Sender, &store);
    changed.push_back(idx);
  };
  // Cleared here so that the check further down can credit the flag to the release.
  store.SetModified(false);
  TVNBitmap* b = store.GetTVNBitmap(0);
  b->SetPixels_vn24RGB(0, 0, CreateRGB(9, 9, 9));
  store.ReleaseBitmap(0, true);
  EXPECT_EQ(changed, std::vector<int>{0});
  EXPECT_TRUE(store.Modified());
  // The field is read directly, because ImageHash works out a missing hash on demand and would
  // hide whether the release had cleared it. The stale value would otherwise still describe the
  // old pixels.
  EXPECT_TRUE(store.GetImageInfo(0)->Hash.empty());
  EXPECT_NE(store.ImageHash(0), hash);
  TVNBitmap back;
  ASSERT_TRUE(store.CopyToTVNBitmap(0, back));
  EXPECT_EQ(back.Pixels_vn24RGB(0, 0), CreateRGB(9, 9, 9));
}

TEST(Store, DeleteAllResetsBackingStoreAndClearStartsAnew) {
  TVNMultiBitmap store;
  // Each image has 300 x 100 x 3 = 90000 bytes of pixels, about 900000 for the ten. The backing
  // store must grow past one allocation step, or the reset below would prove nothing.
  for (int i = 0; i < 10; ++i) store.AppendImage(PatternBitmap(300, 100, vn24RGB, i).get());
  // This reference is used again after Clear, so Clear has to keep the same cache object.
  TVNVirtualImageList& cache = store.ImageList();
  ASSERT_GT(cache.Size(), cache.AllocationBlock());
  while (store.Count() > 0) store.DeleteImage(store.Count() - 1);
  EXPECT_EQ(store.ParamsList().Count(), 0);
  EXPECT_EQ(cache.ImageCount(), 0);
  EXPECT_EQ(cache.InsPos(), 0);
  // Deleting the last image shrinks the backing store to one allocation step, whereas Clear below
  // brings it down to 0.
  EXPECT_EQ(cache.Size(), cache.AllocationBlock());

  FillTagged(store, 3);
  store.Clear();
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.ParamsList().Count(), 0);
  EXPECT_EQ(cache.Size(), 0);
  // Clear drops the contents but must keep the limits, and the store has to accept new entries
  // afterwards.
  EXPECT_EQ(cache.MaxImagesInMemory(), 100);
  FillTagged(store, 2);
  ExpectConsistent(store);
}

TEST(Store, BitmapLentBeforeClearStaysValid) {
  TVNMultiBitmap store;
  auto src = PatternBitmap(7, 7, vn24RGB, 3);
  store.AppendImage(src.get());
  TVNBitmap* lent = store.GetTVNBitmap(0);
  store.Clear();
  EXPECT_TRUE(SameImage(*src, *lent));
  // The entry is gone and there is no index left to name, so the loan is given back by the
  // bitmap's pointer.
  store.ReleaseBitmap(lent, false);
  EXPECT_EQ(store.ImageList().LentBitmapsCount(), 0);
}

TEST(Store, SetImageReplacesBlockAndOriginalSize) {
  TVNMultiBitmap store;
  store.AppendImage(PatternBitmap(4, 4, vn24RGB, 0).get());
  // The original size is kept apart from the stored size: the image is 4 wide and reports an
  // original width of 4000 until a new image replaces it.
  store.SetImageOriginalWidth(0, 4000);
  EXPECT_EQ(store.ImageOriginalWidth(0), 4000);
  auto other = PatternBitmap(9, 2, vn8g, 1);
  store.SetImage(0, other.get());
  EXPECT_EQ(store.ImageOriginalWidth(0), 9);
  EXPECT_EQ(store.ImageOriginalHeight(0), 2);
  // One image in the cache after the replacement means that the old block was given up and not
  // left behind.
  EXPECT_EQ(store.ImageList().ImageCount(), 1);
  // This overload takes a size and a format instead of a bitmap and makes a blank white image.
  store.SetImage(0, 3, 3, vn24RGB);
  TVNBitmap white;
  ASSERT_TRUE(store.CopyToTVNBitmap(0, white));
  EXPECT_EQ(white.Pixels_vn24RGB(2, 2), CreateRGB(255, 255, 255));
  // An original size never set is the stored image's.
  store.GetImageInfo(0)->ImageOriginalWidth = 0;
  // Zero stands for "not set", and the answer falls back to the stored image, which is 3 pixels
  // wide since the last SetImage.
  EXPECT_EQ(store.ImageOriginalWidth(0), 3);
}

TEST(Store, FileNamesFramesAndOnDemand) {
  TVNMultiBitmap store;
  store.AppendImage();
  // Given a value first, so that the next call can be seen to reset it to -1 along with the new
  // name.
  store.SetImageID(0, 7);
  store.SetImageFileName(0, "/pics/anim.gif::3");
  EXPECT_EQ(store.ImageID(0), -1);
  // The "::3" after the path names a frame, and a name with a frame makes the entry load on
  // demand. The plain name below does not.
  EXPECT_TRUE(store.GetImageInfo(0)->OnDemand);
  store.AppendImage();
  store.SetImageFileName(1, "/pics/plain.jpg");
  EXPECT_FALSE(store.GetImageInfo(1)->OnDemand);
  // Path and frame number given separately are joined into the same form, here
  // "/pics/multi.tif::2".
  const int idx = store.AppendImage("/pics/multi.tif", 2);
  EXPECT_EQ(store.ImageFileName(idx), "/pics/multi.tif::2");
  EXPECT_TRUE(store.GetImageInfo(idx)->OnDemand);
}

TEST(Store, ObtainsImagesFromFilesWithoutAView) {
  test::TempDir dir;
  const std::string good = WriteBmp(dir, "good.bmp", 12, 8, 4);
  const std::string bad = dir.file("bad.bmp");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the store reads it.
  std::ofstream(bad) << "this is not a picture";

  TVNMultiBitmap store;
  std::vector<int> loaded;
  store.OnImageLoaded = [&](TObject*, int idx) { loaded.push_back(idx); };
  store.AppendImage();
  store.SetImageFileName(0, good);
  store.AppendImage();
  store.SetImageFileName(1, bad);
  store.AppendImage();
  store.SetImageFileName(2, dir.file("missing.bmp"));

  // Setting a name does not load anything. The file is read by the first query that needs the
  // image, here the width.
  EXPECT_FALSE(store.HasImage(0));
  EXPECT_EQ(store.ImageWidth(0), 12);  // obtained on first access
  EXPECT_EQ(store.ImageOriginalHeight(0), 8);
  EXPECT_EQ(store.GetParams(0)->FileType(), ioBMP);
  // Width, height and record have been asked for by now, yet the event came once: the first query
  // stored the image and the others found it.
  EXPECT_EQ(loaded, std::vector<int>{0});
  TVNBitmap* b = store.GetTVNBitmap(0);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(SameImage(*PatternBitmap(12, 8, vn24RGB, 4), *b));
  store.ReleaseBitmap(0, false);

  // Entry 1 names a file that is no picture and entry 2 one that does not exist. Both must answer
  // like an entry without an image, and no exception may reach the caller.
  for (int idx : {1, 2}) {
    EXPECT_EQ(store.ImageWidth(idx), 0) << idx;
    EXPECT_EQ(store.GetTVNBitmap(idx), nullptr) << idx;
    EXPECT_FALSE(store.HasImage(idx)) << idx;
  }

  // Loading at once: an unreadable file leaves the entry, empty and without the name.
  EXPECT_TRUE(store.InsertImage(0, good));
  EXPECT_EQ(store.ImageFileName(0), good);
  EXPECT_FALSE(store.InsertImage(0, bad));
  // Three entries plus two insertions. The failed insertion answers false but still leaves its
  // entry at index 0, which moves the good one to index 1.
  EXPECT_EQ(store.Count(), 5);
  EXPECT_FALSE(store.HasImage(0));
  EXPECT_EQ(store.ImageFileName(0), "");
  EXPECT_TRUE(store.HasImage(1));
}

// An entry whose insertion from a file failed stays empty: later queries do not go back to the file
// (which here has become readable meanwhile), whatever made the load fail.
TEST(Store, FailedInsertFromAFileLeavesAnEmptyEntry) {
  test::TempDir dir;
  // The setting is global to the process, so the old value is kept and put back after the load.
  // Otherwise later tests would run with this one's value.
  auto savedMin = VNGlobalSettings().DefMinFileSize();
  struct Case {
    const char* what;
    std::function<void(const std::string&)> prepare;  // makes the file unreadable
    bool limitFiles;                                   // files of this process may not grow
  };
  const Case cases[] = {
      {"not a picture", [](const std::string& f) { std::ofstream(f) << "this is not a picture"; }, false},
      {"missing", [](const std::string&) {}, false},
      {"temporary files refused by the file system",
       [&](const std::string& f) {
         // The picture has 1024 x 256 x 3 = 786432 bytes of pixels, far above the 65536 bytes that
         // files may reach during the load. The file itself is valid, so the failure comes from
         // the limit.
         WriteBmp(dir, "big.bmp", 1024, 256, 2);
         std::filesystem::rename(dir.file("big.bmp"), f);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointer difference is the index of the case, which gives p0.bmp, p1.bmp and p2.bmp and
    // keeps the cases apart in the shared folder.
    const std::string name = dir.file(std::string("p") + std::to_string(&c - cases) + ".bmp");
    c.prepare(name);
    TVNMultiBitmap store;
    std::vector<int> loaded;
    store.OnImageLoaded = [&](TObject*, int idx) { loaded.push_back(idx); };
    bool ok = true;
    if (c.limitFiles) {
      VNGlobalSettings().SetDefMinFileSize(0);
      // Declared inside this branch so that it covers the load but not the files written before
      // and after it.
      test::FileSizeLimit limit(64 * 1024);
      ok = store.InsertImage(0, name);
      VNGlobalSettings().SetDefMinFileSize(savedMin);
    } else {
      ok = store.InsertImage(0, name);
    }
    EXPECT_FALSE(ok);
    ASSERT_EQ(store.Count(), 1);
    EXPECT_EQ(store.ImageFileName(0), "");
    WriteBmp(dir, "now-good.bmp", 5, 4, 1);
    std::filesystem::copy_file(dir.file("now-good.bmp"), name, std::filesystem::copy_options::overwrite_existing);
    // The file can be read now. A width of 0 shows that the failed entry, left without a name,
    // does not go back to it.
    EXPECT_EQ(store.ImageWidth(0), 0);
    EXPECT_EQ(store.GetTVNBitmap(0), nullptr);
    EXPECT_FALSE(store.HasImage(0));
    EXPECT_TRUE(loaded.empty());
  }
}

// An owner that records what the store asks of it. It delivers an image by handing it back through
// StoreImage, or throws when told to fail, and the call counts let the test see when the store
// turned to it.
class FakeView : public TVNMultiBitmapOwner {
 public:
  void ObtainImage(TVNCustomMultiBitmap& Store, int idx) override {
    // Counted before the possible throw, so failed attempts are included.
    ++obtained;
    if (fail) throw EVNException("Read Error");
    Store.StoreImage(idx, *PatternBitmap(3, 3, vn24RGB, idx), nullptr);
  }
  void StoreChanged(TVNCustomMultiBitmap&, int idx) override { changes.push_back(idx); }
  void StoreUpdate(TVNCustomMultiBitmap&, bool Full) override { updates.push_back(Full); }
  void FreeDisplayCopy(TVNCustomMultiBitmap&, TVNImageInfo&) override { ++freed; }
  int obtained = 0, freed = 0;
  bool fail = false;
  std::vector<int> changes;
  std::vector<bool> updates;
};

TEST(Store, OwningViewObtainsImagesAndHearsChanges) {
  // Declared outside the inner block so that it outlives the store, which still calls its owner
  // while being destroyed, as the last check shows.
  FakeView view;
  {
    TVNMultiBitmap store;
    store.SetOwner(&view);
    store.AppendImage();
    store.AppendImage();
    EXPECT_EQ(view.changes, (std::vector<int>{0, 1}));
    TVNBitmap* b = store.GetTVNBitmap(1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(view.obtained, 1);
    store.ReleaseBitmap(1, false);
    EXPECT_EQ(store.ImageWidth(1), 3);
    EXPECT_EQ(view.obtained, 1);  // already there

    view.fail = true;  // a failing view leaves the entry empty, nothing escapes
    // The exception thrown by the view must end inside the store, and the caller sees an empty
    // entry with width 0.
    EXPECT_EQ(store.ImageWidth(0), 0);
    EXPECT_EQ(store.GetTVNBitmap(0), nullptr);

    // Locks nest. With two held, Update is only noted, the first unlock leaves the count at 1 and
    // runs nothing, and the second brings it to 0 and runs the noted update once, as a full one.
    store.LockUpdate();
    store.LockUpdate();
    store.Update();
    store.UnlockUpdate();
    EXPECT_TRUE(view.updates.empty());
    store.UnlockUpdate();
    EXPECT_EQ(view.updates, std::vector<bool>{true});  // the pending update runs
    store.UnlockUpdate();                               // not below 0
    EXPECT_EQ(store.LockUpdateCount(), 0);
    store.DeleteImage(0);
    EXPECT_EQ(view.freed, 1);
  }
  EXPECT_EQ(view.freed, 2);  // the last entry went with the store
}

TEST(Store, ParameterSlotsFollowEntries) {
  TVNMultiBitmap store;
  FillTagged(store, 5);
  // The entry is taken out and put back at its final index: 0 1 2 3 4 becomes 1 2 3 0 4. The
  // records must make the same move.
  store.MoveImage(0, 3);
  EXPECT_EQ(Tags(store), (std::vector<int>{1, 2, 3, 0, 4}));
  ExpectConsistent(store);
  store.SwapImages(0, 4);
  EXPECT_EQ(Tags(store), (std::vector<int>{4, 2, 3, 0, 1}));
  ExpectConsistent(store);
  // Deleting index 1 removes tag 2 and leaves 4 3 0 1. The insertion then pushes 3 0 1 back by
  // one, and the new entry must not inherit the deleted one's record.
  store.DeleteImage(1);
  store.InsertImage(1, PatternBitmap(4, 3, vn24RGB, 9).get());
  store.SetImageTag(1, 9);
  store.GetParams(1)->SetFilename("p9");
  EXPECT_EQ(Tags(store), (std::vector<int>{4, 9, 3, 0, 1}));
  ExpectConsistent(store);
}

TEST(Store, NewRecordTakesCompressionOfTheOneBefore) {
  TVNMultiBitmap store;
  for (int i = 0; i < 4; ++i) store.AppendImage();
  store.GetParams(0)->SetTIFF_Compression(ioTIFF_LZW);
  store.GetParams(0)->SetJPEG_Quality(33);
  store.GetParams(0)->SetFilename("first");
  TIOParams* third = store.GetParams(2);  // nearest existing record before it is the first
  EXPECT_EQ(third->TIFF_Compression(), ioTIFF_LZW);
  EXPECT_EQ(third->JPEG_Quality(), 33);
  EXPECT_EQ(third->Filename(), "");  // only the compression settings
  third->SetJPEG_Quality(77);
  // Entry 3 takes its settings from entry 2, the nearest record before it, hence 77 and not the 33
  // of entry 0.
  EXPECT_EQ(store.GetParams(3)->JPEG_Quality(), 77);
  store.SetParamsEnabled(false);
  EXPECT_EQ(store.GetParams(0), nullptr);
}

TEST(Store, CacheUseDiskChangeClearsTheStore) {
  TVNMultiBitmap store;
  FillTagged(store, 2);
  // Changing where the images are kept empties the store, so callers must set this before adding
  // entries.
  store.SetImageCacheUseDisk(false);
  EXPECT_EQ(store.Count(), 0);
  EXPECT_FALSE(store.ImageList().UseDisk());
  FillTagged(store, 3);
  ExpectConsistent(store);
  EXPECT_EQ(store.ImageList().TempFileName(), "");
}

TEST(Store, VirtualModeAsksEveryImage) {
  TVNMultiBitmap store;
  store.SetIsVirtual(true);
  store.SetVirtualCount(3);
  EXPECT_EQ(store.Count(), 3);
  std::vector<int> asked;
  // The handler makes the width depend on the index, so index 2 must report a width of 3. An
  // answer for the wrong index would show.
  store.OnGetVirtual = [&](TObject*, int idx, int&, int&, TVNBitmap& Image, TIOParams& Params) {
    asked.push_back(idx);
    Image.Assign(PatternBitmap(idx + 1, 2, vn24RGB, idx).get());
    Params.SetFilename("v" + std::to_string(idx));
  };
  EXPECT_EQ(store.ImageWidth(2), 3);
  EXPECT_EQ(store.GetParams(1)->Filename(), "v1");
  EXPECT_NE(store.GetImageInfo(0), nullptr);
  // In virtual mode the images belong to the handler, so storing one is refused with an exception.
  EXPECT_THROW(store.SetImage(0, PatternBitmap(2, 2, vn24RGB, 0).get()), EVNException);
  try {
    store.Flip(0, true);
  } catch (const EVNException& e) {
    EXPECT_STREQ(e.what(), "Unsupported operation for virtual multi-bitmap");
  }
  // Inserting and deleting remain allowed and move the virtual count, from 3 to 4 and back.
  store.InsertImage(0);
  EXPECT_EQ(store.Count(), 4);
  store.DeleteImage(3);
  EXPECT_EQ(store.Count(), 3);
}

TEST(MultiBitmap, WholeListOperationsKeepEntriesRecordsAndCacheInStep) {
  TVNMultiBitmap a;
  FillTagged(a, 4);
  a.GetImageInfo(1)->Dict().Insert("k", "v");

  TVNMultiBitmap b;
  b.Assign(&a);
  ExpectConsistent(b);
  EXPECT_TRUE(b.Equals(&a));
  EXPECT_EQ(b.ImageDictionary(1)->Get("k"), "v");

  b.AppendImage(PatternBitmap(4, 3, vn24RGB, 2).get());  // a duplicate of entry 2
  b.SetImageTag(4, 2);
  b.GetParams(4)->SetFilename("p2");
  EXPECT_FALSE(b.Equals(&a));
  EXPECT_EQ(b.RemoveDuplicates(), 1);
  EXPECT_EQ(Tags(b), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(b.Equals(&a));

  // An all-white page placed between real ones, so its removal must close the gap and keep the
  // order of the rest.
  TVNBitmap blank(4, 3, vn24RGB);
  blank.Fill(double(clWhite));
  b.InsertImage(1, &blank);
  b.SetImageTag(1, 99);
  EXPECT_EQ(b.RemoveBlankPages(), 1);
  EXPECT_EQ(Tags(b), (std::vector<int>{0, 1, 2, 3}));
  ExpectConsistent(b);
  EXPECT_EQ(b.ImageList().ImageCount(), 4);

  // Three columns by two rows make six tiles, stored row by row: entries 4 to 6 are the upper row
  // and 7 to 9 the lower. As 10 does not divide by 3 nor 7 by 2, the sums below check that no
  // pixel column or row is lost.
  const int first = b.AppendSplit(PatternBitmap(10, 7, vn8g, 5).get(), 3, 2);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(b.Count(), 10);
  int totalWidth = 0;
  for (int c = 0; c < 3; ++c) totalWidth += b.ImageWidth(4 + c);
  EXPECT_EQ(totalWidth, 10);
  EXPECT_EQ(b.ImageHeight(4) + b.ImageHeight(7), 7);
  EXPECT_EQ(b.ParamsList().Count(), 10);
}

TEST(MultiBitmap, TransformsKeepPixelsAndAlpha) {
  TVNMultiBitmap store;
  auto src = PatternBitmap(5, 3, vn24RGB, 1, true);
  store.AppendImage(src.get());
  store.Rotate(0, 90);
  EXPECT_EQ(store.ImageWidth(0), 3);
  EXPECT_EQ(store.ImageHeight(0), 5);
  TVNBitmap r;
  ASSERT_TRUE(store.CopyToTVNBitmap(0, r));
  // Counter-clockwise: the top-right pixel goes to the top-left corner.
  EXPECT_EQ(r.Pixels_vn24RGB(0, 0), src->Pixels_vn24RGB(4, 0));
  EXPECT_EQ(r.AlphaChannelOpt()->Pixels_vn8(0, 0), src->AlphaChannelOpt()->Pixels_vn8(4, 0));
  store.Rotate(0, -90);
  ASSERT_TRUE(store.CopyToTVNBitmap(0, r));
  EXPECT_TRUE(SameImage(*src, r));
  // Two equal flips cancel out, so the result must match the source exactly, alpha included.
  store.Flip(0, true);
  store.Flip(0, true);
  ASSERT_TRUE(store.CopyToTVNBitmap(0, r));
  EXPECT_TRUE(SameImage(*src, r));
  // Doubling 5 x 3 to 10 x 6 maps the last pixel (9,5) back to the source's last pixel (4,2).
  store.Resample(0, 10, 6);
  EXPECT_EQ(store.ImageWidth(0), 10);
  ASSERT_TRUE(store.CopyToTVNBitmap(0, r));
  EXPECT_EQ(r.Pixels_vn24RGB(9, 5), src->Pixels_vn24RGB(4, 2));
  EXPECT_EQ(store.ImageList().ImageCount(), 1);
}

}  // namespace
}  // namespace varnix
