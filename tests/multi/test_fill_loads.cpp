// Background loading of the thumbnail list: the request queue, the pool, completion, paints
// that queue and bound memory, and cancelling while loads run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "multi/VNMIO.h"
#include "test_fill_support.h"

namespace varnix::test {
namespace {

// A folder of Count small BMP files ("f000.bmp" ...).
class LoadFolder {
 public:
  explicit LoadFolder(int Count, int Width = 16, int Height = 12, TIOFileType Type = ioBMP) {
    const char* ext = Type == ioJPEG ? ".jpg" : ".bmp";
    for (int i = 0; i < Count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d%s", i, ext);
      ok = WriteImage(dir.file(name), Width, Height, Type, i) && ok;
    }
  }
  std::string path() const { return dir.path().string(); }
  TempDir dir;
  bool ok = true;
};

// Records OnImageLoaded from whatever thread raises it.
struct LoadedLog {
  std::mutex lock;
  std::multiset<int> indexes;
  void Attach(TVNCustomMView& View) {
    View.OnImageLoaded = [this](TObject*, int idx) {
      std::lock_guard<std::mutex> g(lock);
      indexes.insert(idx);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return indexes.size();
  }
};

TEST(FillLoads, EveryEntryLoadsInTheBackground) {
  LoadFolder folder(200);
  ASSERT_TRUE(folder.ok);
  for (int pool : {10, 1}) {
    SCOPED_TRACE(pool);
    LoadedLog log;  // outlives the list
    TVNCustomMView view;
    view.SetThreadPoolSize(pool);
    log.Attach(view);
    WindowFill(view, folder.path(), true);
    ASSERT_EQ(view.ImageCount(), 200);
    for (int i = 0; i < view.ImageCount(); ++i) ASSERT_TRUE(view.RequestImage(i));
    ASSERT_TRUE(view.WaitForLoads(60000));
    EXPECT_EQ(view.JobsRunning(), 0);
    EXPECT_EQ(view.JobsWaiting(), 0);
    std::set<int> once;
    for (int i = 0; i < view.ImageCount(); ++i) {
      EXPECT_TRUE(view.HasImage(i)) << i;
      EXPECT_EQ(view.ImageOriginalWidth(i), 16);
      EXPECT_EQ(view.MIO()->Params(i)->FileType(), ioBMP);
      once.insert(i);
    }
    std::lock_guard<std::mutex> g(log.lock);
    EXPECT_EQ(std::set<int>(log.indexes.begin(), log.indexes.end()), once);
    EXPECT_EQ(log.indexes.size(), 200u);  // each entry once
    // The right file went into each entry: the number of the file sits in the red channel.
    const auto names = EntryNames(view);
    for (int i : {0, 77, 199}) {
      const int seed = std::stoi(names[i].substr(1, 3));
      TVNBitmap* b = view.GetTVNBitmap(i);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Pixels(0, 0).r, uint8_t(seed * 37));
      view.ReleaseBitmap(i, false);
    }
  }
}

TEST(FillLoads, FailedBackgroundLoadCompletesWithAPicture) {
  TempDir dir;
  WriteText(dir.file("broken.jpg"), "this is text");
  ASSERT_TRUE(WriteImage(dir.file("good.bmp"), 4, 4, ioBMP));
  LoadedLog log;
  TVNCustomMView view;
  log.Attach(view);
  WindowFill(view, dir.path().string(), true);
  ASSERT_EQ(view.ImageCount(), 2);
  for (int i = 0; i < 2; ++i) view.RequestImage(i);
  ASSERT_TRUE(view.WaitForLoads(30000));
  const auto names = EntryNames(view);
  const int bad = names[0] == "broken.jpg" ? 0 : 1;
  EXPECT_TRUE(view.HasImage(bad)) << "the failure picture is stored in the entry";
  EXPECT_TRUE(view.HasDisplayCopy(bad));
  EXPECT_EQ(view.ImageSourceType(bad), vnstFileIcon);
  EXPECT_TRUE(view.HasImage(1 - bad));
  EXPECT_EQ(log.Count(), 1u);
  // A file that vanished before its load started fails the same way.
  TVNCustomMView gone;
  WindowFill(gone, dir.path().string(), false);
  std::filesystem::remove(dir.file("good.bmp"));
  for (int i = 0; i < gone.ImageCount(); ++i) gone.RequestImage(i);
  ASSERT_TRUE(gone.WaitForLoads(30000));
  for (int i = 0; i < gone.ImageCount(); ++i) {
    EXPECT_EQ(gone.ImageSourceType(i), vnstFileIcon);
    EXPECT_TRUE(gone.HasDisplayCopy(i));
  }
}

TEST(FillLoads, PaintQueuesVisibleEntriesAndReportsAllDisplayed) {
  LoadFolder folder(40);
  ASSERT_TRUE(folder.ok);
  TVNCustomMView view;
  WindowFill(view, folder.path(), true);
  view.SetSelectedImage(-1);
  view.SetLookAhead(3);
  int allDisplayed = 0;
  view.OnAllDisplayed = [&](TObject*) { ++allDisplayed; };
  EXPECT_FALSE(view.DisplayRange(0, 3));
  ASSERT_TRUE(view.WaitForLoads(30000));
  for (int i = 0; i <= 6; ++i) EXPECT_TRUE(view.HasImage(i)) << i;  // visible and look-ahead
  EXPECT_FALSE(view.HasImage(7));
  EXPECT_EQ(allDisplayed, 0);
  EXPECT_TRUE(view.DisplayRange(0, 3));
  EXPECT_EQ(allDisplayed, 1);
  EXPECT_TRUE(view.DisplayRange(0, 3));
  EXPECT_EQ(allDisplayed, 1);  // only when the state was clear before
}

TEST(FillLoads, SelectedAndPoolZeroLoadSynchronously) {
  LoadFolder folder(10);
  ASSERT_TRUE(folder.ok);
  TVNCustomMView view;
  WindowFill(view, folder.path(), true);
  view.SetSelectedImage(2);
  EXPECT_FALSE(view.DisplayRange(0, 3));  // 0, 1, 3 queued
  EXPECT_TRUE(view.HasImage(2));          // loaded during the paint
  ASSERT_TRUE(view.WaitForLoads(30000));

  TVNCustomMView sync;
  sync.SetThreadPoolSize(0);
  WindowFill(sync, folder.path(), true);
  EXPECT_TRUE(sync.DisplayRange(0, 4));
  for (int i = 0; i <= 4; ++i) EXPECT_TRUE(sync.HasImage(i));
  EXPECT_EQ(sync.JobsRunning(), 0);
}

TEST(FillLoads, InvisibleEntriesLoseTheirImages) {
  LoadFolder folder(40);
  ASSERT_TRUE(folder.ok);
  TVNCustomMView view;
  WindowFill(view, folder.path(), true);
  view.SetSelectedImage(-1);
  view.SetMaintainInvisibleImages(2);
  for (int i = 0; i < 40; ++i) view.RequestImage(i);
  ASSERT_TRUE(view.WaitForLoads(30000));
  view.DisplayRange(20, 23);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(view.HasImage(i), i >= 18 && i <= 26) << i;
  // They come back on demand.
  TVNBitmap* b = view.GetTVNBitmap(0);
  ASSERT_NE(b, nullptr);
  view.ReleaseBitmap(0, false);

  TVNCustomMView keep;
  WindowFill(keep, folder.path(), true);
  keep.SetMaintainInvisibleImages(-1);
  for (int i = 0; i < 40; ++i) keep.RequestImage(i);
  ASSERT_TRUE(keep.WaitForLoads(30000));
  keep.DisplayRange(20, 23);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(keep.HasImage(i)) << i;
}

TEST(FillLoads, FramesFoldersAndEmptyNamesAreNotQueued) {
  TempDir dir;
  ASSERT_TRUE(WriteImage(dir.file("a.bmp"), 2, 2, ioBMP));
  std::filesystem::create_directory(dir.path() / "sub");
  TVNCustomMView view;
  view.FillFromDirectory(dir.path().string(), -1, false, "", false, "", false, true, vndtNone, vndtNone,
                         vndtFilename, false, true, "");
  ASSERT_EQ(view.ImageCount(), 2);
  const int folder = view.ImageSourceType(0) == vnstFolderIcon ? 0 : 1;
  EXPECT_FALSE(view.RequestImage(folder));
  EXPECT_TRUE(view.RequestImage(1 - folder));
  {
    TVNLock lock(view.ThreadCS());  // the store is shared with the running load
    view.MBitmap()->AppendImage(dir.file("a.bmp"), 0);  // "a.bmp::0"
  }
  EXPECT_FALSE(view.RequestImage(2));
  EXPECT_TRUE(view.ObtainImageNow(2, false, false));
  EXPECT_FALSE(view.RequestImage(99));
  ASSERT_TRUE(view.WaitForLoads(30000));
}

// Cancelling: Clear while loads run orphans them, returns (within about a second) and leaves no
// trace of them; twice in a row; the list works normally afterwards.
TEST(FillLoads, ClearWhileLoadsRun) {
  LoadFolder folder(60, 800, 600, ioJPEG);
  if (!folder.ok) GTEST_SKIP() << "JPEG writer not built";
  LoadedLog log;
  TVNCustomMView view;
  log.Attach(view);
  for (int round = 0; round < 2; ++round) {
    WindowFill(view, folder.path(), true);
    for (int i = 0; i < view.ImageCount(); ++i) view.RequestImage(i);
    view.Clear();
    EXPECT_EQ(view.ImageCount(), 0);
    EXPECT_EQ(view.JobsWaiting(), 0);
    view.Clear();  // a second, quick one
    const size_t atClear = log.Count();
    ASSERT_TRUE(view.WaitForLoads(60000));
    EXPECT_EQ(log.Count(), atClear);  // orphaned results are thrown away
    EXPECT_EQ(view.ImageCount(), 0);
  }
  WindowFill(view, folder.path(), true);
  for (int i = 0; i < view.ImageCount(); ++i) view.RequestImage(i);
  ASSERT_TRUE(view.WaitForLoads(60000));
  for (int i = 0; i < view.ImageCount(); ++i) EXPECT_TRUE(view.HasImage(i)) << i;
}

// A load that does not end (its completion is held in OnImageLoaded on the load's thread) does not
// hold Clear: it gives up waiting, twice in a row, while that load is still held.
TEST(FillLoads, ClearGivesUpOnALoadThatDoesNotEnd) {
  LoadFolder folder(3);
  ASSERT_TRUE(folder.ok);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false, releasedByTest = false;
  TVNCustomMView view;
  view.OnImageLoaded = [&](TObject*, int) {
    std::unique_lock<std::mutex> g(m);
    if (held) return;
    held = true;
    cv.notify_all();
    // The limit only keeps a faulty Clear from hanging the run.
    releasedByTest = cv.wait_for(g, std::chrono::seconds(60), [&] { return release; });
  };
  WindowFill(view, folder.path(), true);
  ASSERT_TRUE(view.RequestImage(0));
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return held; }));
  }
  view.Clear();
  view.Clear();
  EXPECT_EQ(view.ImageCount(), 0);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(view.WaitForLoads(60000));
  std::lock_guard<std::mutex> g(m);
  EXPECT_TRUE(releasedByTest);  // both Clear calls returned while the load was held
}

// However many requests wait, no more than ThreadPoolSize loads run at once.
TEST(FillLoads, RunningLoadsStayWithinThePoolSize) {
  LoadFolder folder(60);
  ASSERT_TRUE(folder.ok);
  for (int pool : {1, 3}) {
    SCOPED_TRACE(pool);
    std::atomic<int> most{0};
    TVNCustomMView view;
    view.SetThreadPoolSize(pool);
    view.OnImageLoaded = [&](TObject*, int) {
      const int n = view.JobsRunning();
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
    };
    WindowFill(view, folder.path(), true);
    for (int i = 0; i < view.ImageCount(); ++i) ASSERT_TRUE(view.RequestImage(i));
    EXPECT_LE(view.JobsRunning(), pool);
    ASSERT_TRUE(view.WaitForLoads(60000));
    EXPECT_LE(most.load(), pool);
    for (int i = 0; i < view.ImageCount(); ++i) EXPECT_TRUE(view.HasImage(i)) << i;
  }
}

TEST(FillLoads, DestroyingTheListWhileLoadsRun) {
  LoadFolder folder(40, 800, 600, ioJPEG);
  if (!folder.ok) GTEST_SKIP() << "JPEG writer not built";
  for (int round = 0; round < 3; ++round) {
    auto view = std::make_unique<TVNCustomMView>();
    WindowFill(*view, folder.path(), true);
    for (int i = 0; i < view->ImageCount(); ++i) view->RequestImage(i);
    view.reset();  // joins every load
  }
}

TEST(FillLoads, SynchronousLoadWhileBackgroundLoadsRun) {
  LoadFolder folder(30, 400, 300, ioJPEG);
  if (!folder.ok) GTEST_SKIP() << "JPEG writer not built";
  TVNCustomMView view;
  WindowFill(view, folder.path(), true);
  for (int i = 0; i < view.ImageCount(); ++i) view.RequestImage(i);
  // The user-interface thread asks for images while the pool fills others.
  for (int i = view.ImageCount() - 1; i >= 0; i -= 3) {
    TVNBitmap* b = view.GetTVNBitmap(i);
    ASSERT_NE(b, nullptr) << i;
    EXPECT_EQ(b->Width(), 400);
    view.ReleaseBitmap(i, false);
  }
  ASSERT_TRUE(view.WaitForLoads(60000));
  for (int i = 0; i < view.ImageCount(); ++i) EXPECT_TRUE(view.HasImage(i)) << i;
}

}  // namespace
}  // namespace varnix::test
