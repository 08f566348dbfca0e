// Asynchronous mode, thread suspension and the view notifications.
#include "tests/io/test_varnixio_support.h"

using namespace varnix;
using namespace vntest;

// The two loads pick the format in different ways, by id and through an extension in the codec
// table. In both the worker is the one that meets the missing file, so the return value only tells
// that it was started.
TEST_F(VarnixIOTest, AsyncLoadOfMissingFileCompletesAndWaitThreadsReturns) {
  TVNBitmap target;
  TRecordingIO io;
  io.SetAttachedVNBitmap(&target);
  io.SetAsyncMode(true);
  EXPECT_TRUE(io.LoadFromFile(Path("missing.bmp"), ioBMP)) << "a started thread answers true";
  // The worker writes to io and target, so every check of them has to stay after this wait.
  io.WaitThreads(false);
  EXPECT_EQ(io.ThreadsCount(), 0);
  EXPECT_TRUE(io.Aborting()) << "the open error becomes the abort flag on the thread";
  EXPECT_EQ(io.Finished, 1) << "the failed work still ends with its finish report";
  EXPECT_TRUE(target.IsEmpty());
  // A plug-in format through its table entry takes the same way.
  EXPECT_TRUE(io.LoadFromFile(Path("missing.vnxt"), false));
  io.WaitThreads(false);
  EXPECT_EQ(io.ThreadsCount(), 0);
  EXPECT_TRUE(io.Aborting());
}

// A codec that raises on a worker ends the work with one finish report and one closing 100,
// for loads and saves alike (the core's own report is not followed by the thread's).
TEST_F(VarnixIOTest, AsyncCodecExceptionFinishesOnce) {
  MakeImageFile(Path("a.bmp"), 4, 4);
  TVNBitmap target;
  FillPattern(target, 4, 4);
  TRecordingIO io;
  io.SetAttachedVNBitmap(&target);
  io.SetAsyncMode(true);
  // The flag is never cleared, so reader and writer each raise on a worker of their own.
  Fake().Throw = true;
  for (const bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "load");
    // Without this the save pass would still count the finish report and the 100 of the load pass.
    io.ClearRecords();
    if (save) io.SaveToFile(Path("b.bmp"), ioBMP);
    else ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
    io.WaitThreads(false);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Finished, 1);
    EXPECT_EQ(std::count(io.Progress.begin(), io.Progress.end(), 100), 1);
    // A start kind is even and its finish is one higher: 0 and 1 for a load, 2 and 3 for a save.
    EXPECT_EQ(io.Kinds, (std::vector<int>{save ? 2 : 0, save ? 3 : 1}));
  }
}

TEST_F(VarnixIOTest, AsyncLoadRunsOnAWorkerAndReportsThere) {
  MakeImageFile(Path("a.bmp"), 6, 6);
  TVNBitmap target;
  TRecordingIO io;
  io.SetAttachedVNBitmap(&target);
  io.SetAsyncMode(true);
  std::mutex lock;
  std::set<std::thread::id> progressThreads;
  // This handler takes the place of any earlier one, so it must fill io.Progress itself for the
  // check of the closing 100.
  io.OnProgress = [&](TObject*, int per) {
    std::lock_guard<std::mutex> l(lock);
    progressThreads.insert(std::this_thread::get_id());
    io.Progress.push_back(per);
  };
  EXPECT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  io.WaitThreads(false);
  EXPECT_FALSE(io.Aborting());
  EXPECT_TRUE(HasPattern(target, 6, 6));
  EXPECT_EQ(io.Finished, 1);
  EXPECT_EQ(io.Progress.back(), 100);
  // One id means that the rows and the closing 100 came from the same thread. It is an ASSERT
  // because the next check dereferences begin(), which an empty set does not allow.
  ASSERT_EQ(progressThreads.size(), 1u);
  EXPECT_NE(*progressThreads.begin(), std::this_thread::get_id()) << "without a view, events come on the worker";
  EXPECT_NE(Fake().LastReaderThread, std::this_thread::get_id());
}

// Nothing is attached here, so the component works on its own bitmap and the load runs on the
// calling thread. An open error then reaches the caller as an exception instead of ending as the
// abort flag.
TEST_F(VarnixIOTest, AsyncModeWithOwnedBitmapStaysSynchronous) {
  MakeImageFile(Path("a.bmp"), 3, 3);
  TVarnixIO io;
  io.SetAsyncMode(true);
  EXPECT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  EXPECT_TRUE(HasPattern(*io.VNBitmap(), 3, 3)) << "loaded before the call returned";
  EXPECT_EQ(Fake().LastReaderThread, std::this_thread::get_id());
  EXPECT_THROW(io.LoadFromFile(Path("missing.bmp"), ioBMP), EInOutError);
}

TEST_F(VarnixIOTest, AsyncSaveWritesTheFile) {
  TVNBitmap source;
  FillPattern(source, 5, 2);
  TVarnixIO io;
  io.SetAttachedVNBitmap(&source);
  io.SetAsyncMode(true);
  io.SaveToFile(Path("async.bmp"));
  io.WaitThreads(false);
  // The worker may still be writing when SaveToFile returns, so the outcome is read from Aborting
  // after the wait.
  EXPECT_FALSE(io.Aborting());
  // A second component without async mode reads the file back, which keeps the check apart from
  // the state of the saving one.
  TVarnixIO back;
  ASSERT_TRUE(back.LoadFromFile(Path("async.bmp"), ioBMP));
  EXPECT_TRUE(HasPattern(*back.VNBitmap(), 5, 2));
}

// A suspended worker parks at its next progress report until resumed; WaitThreads(true) aborts
// it instead.
TEST_F(VarnixIOTest, SuspendResumeAndAbortOfWorkers) {
  MakeImageFile(Path("a.bmp"), 4, 20);
  for (bool abortAll : {false, true}) {
    // RowsRead is compared with exact values below, so each pass needs a fresh count.
    Fake().Reset();
    // Must be set before the load starts, or the worker could read all 20 rows before it is
    // suspended.
    Fake().Hold = true;
    TVNBitmap target;
    TVarnixIO io;
    io.SetAttachedVNBitmap(&target);
    io.SetAsyncMode(true);
    ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
    while (!Fake().Holding) std::this_thread::yield();
    EXPECT_EQ(io.ThreadsCount(), 1);
    // The reader is still held at this point, so the suspension is in force before its first
    // report.
    io.SuspendThreads();
    // Read while the held worker is alive, and not used again once WaitThreads has ended it.
    TVNSuspendGate* gate = Fake().Gate;
    ASSERT_NE(gate, nullptr) << "workers have a gate";
    Fake().Hold = false;  // the reader goes on and parks in its first report
    while (!gate->Parked()) std::this_thread::yield();
    // The reader reports after a row, so it parks with exactly one row done.
    EXPECT_EQ(Fake().RowsRead.load(), 1);
    if (abortAll) {
      // No ResumeThreads comes first: this call has to release the parked worker itself, otherwise
      // the wait would never end.
      io.WaitThreads(true);
      EXPECT_TRUE(io.Aborting());
      EXPECT_EQ(Fake().RowsRead.load(), 1) << "the aborted report stops the reader";
    } else {
      io.ResumeThreads();
      io.WaitThreads(false);
      EXPECT_FALSE(io.Aborting());
      EXPECT_EQ(Fake().RowsRead.load(), 20);
      EXPECT_TRUE(HasPattern(target, 4, 20));
    }
    EXPECT_EQ(io.ThreadsCount(), 0);
  }
}

TEST_F(VarnixIOTest, DestructorJoinsASuspendedWorker) {
  MakeImageFile(Path("a.bmp"), 4, 10);
  Fake().Hold = true;
  // Declared outside the block so that it outlives io, whose destructor waits for a worker that is
  // still filling it.
  TVNBitmap target;
  {
    TVarnixIO io;
    io.SetAttachedVNBitmap(&target);
    io.SetAsyncMode(true);
    ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
    while (!Fake().Holding) std::this_thread::yield();
    io.SuspendThreads();
    // The reader must be let go before io is destroyed, or the join would hang. Parking is not
    // awaited, so the destructor may meet the worker just before or already in its gate.
    Fake().Hold = false;
  }  // resumes, waits and joins
  // All ten rows show that the destructor lets the load run to its end instead of aborting it.
  EXPECT_EQ(Fake().RowsRead.load(), 10);
  EXPECT_TRUE(HasPattern(target, 4, 10));
}

// With a view in a window, workers post their notifications; the view delivers them on its
// own thread through HandleViewMessage.
TEST_F(VarnixIOTest, ViewGetsPostsFromWorkersAndDirectCallsOtherwise) {
  MakeImageFile(Path("a.bmp"), 2, 2);
  TRecordingView view;
  TRecordingIO io;
  io.SetAttachedVarnix(&view);
  EXPECT_EQ(io.VNBitmap(), &view.Bitmap);

  // Async mode is still off, so the view is called directly on this thread and nothing is posted.
  ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  EXPECT_TRUE(view.Posts.empty());
  // The DPI check refreshes the view once more ("update") before the load's own update.
  EXPECT_EQ(view.Direct, (std::vector<std::string>{"start 0", "update", "update", "change", "finish 1"}));
  EXPECT_EQ(io.Finished, 1);

  view.Direct.clear();
  io.ClearRecords();
  io.SetAsyncMode(true);
  ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  io.WaitThreads(false);
  EXPECT_TRUE(view.Direct.empty());
  EXPECT_TRUE(io.Progress.empty()) << "progress waits in the view's queue";
  EXPECT_EQ(io.Finished, 0);
  // Guards the indexing from the end below, which would wrap around on a shorter list.
  ASSERT_GE(view.Posts.size(), 4u);
  EXPECT_EQ(view.Posts.front(), std::make_pair(VNM_IOWORK, 0));
  EXPECT_EQ(view.Posts.back(), std::make_pair(VNM_IOFINISH, 0));
  EXPECT_EQ(view.Posts[view.Posts.size() - 2], std::make_pair(VNM_IOPROGRESS, 100));
  // Read from the end, the closing order is work kind 1, then progress 100, then finish.
  EXPECT_EQ(view.Posts[view.Posts.size() - 3], std::make_pair(VNM_IOWORK, 1));

  // Plays the part of the view's message loop. Only now do the handlers of io run and the direct
  // calls reach the view, in the order of posting.
  for (const auto& [msg, param] : view.Posts) io.HandleViewMessage(msg, param);
  EXPECT_EQ(io.Finished, 1);
  EXPECT_EQ(io.Progress.back(), 100);
  EXPECT_EQ(view.Direct.front(), "start 0");
  EXPECT_EQ(view.Direct.back(), "finish 1");

  // The view object itself lives on here; the call only makes io let go of it and of its bitmap.
  io.ViewFreed(&view);
  EXPECT_EQ(io.AttachedVarnix(), nullptr);
  EXPECT_NE(io.VNBitmap(), &view.Bitmap) << "a fresh own bitmap";
}
