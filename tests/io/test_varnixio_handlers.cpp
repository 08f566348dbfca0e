// User handlers that raise: the protocol swallows progress-handler exceptions everywhere, including
// the closing 100 of FinishWork and progress posted to a view.
#include "tests/io/test_varnixio_support.h"

using namespace varnix;
using namespace vntest;

// Each case runs on a new component whose progress handler raises every time. Success is judged by
// the operation's own answer, so an exception that leaked into the codec's work would show as a
// failure.
TEST_F(VarnixIOTest, RaisingProgressHandlerDoesNotFailTheOperation) {
  MakeImageFile(Path("a.bmp"), 6, 4);
  struct Case {
    const char* What;
    std::function<bool(TVarnixIO&)> Run;  // answers whether the operation succeeded
  };
  const std::vector<Case> cases = {
      {"load by file", [&](TVarnixIO& io) { return io.LoadFromFile(Path("a.bmp"), ioBMP); }},
      {"save to file",
       [&](TVarnixIO& io) {
         // The component is new and its bitmap empty, so a save needs a picture first.
         FillPattern(*io.VNBitmap(), 6, 4);
         io.SaveToFile(Path("b.bmp"), ioBMP);
         return !io.Aborting();
       }},
      {"save to stream",
       [&](TVarnixIO& io) {
         FillPattern(*io.VNBitmap(), 6, 4);
         TMemoryStream s;
         io.SaveToStream(s, ioBMP);
         return !io.Aborting() && s.Size() > 0;
       }},
  };
  for (const Case& c : cases) {
    TVarnixIO io;
    int calls = 0, finished = 0;
    io.OnProgress = [&](TObject*, int) {
      ++calls;
      throw std::runtime_error("handler failed");
    };
    // Counted in a handler that does not raise, which shows that the finish event still comes
    // after the failing closing report.
    io.OnFinishWork = [&](TObject*) { ++finished; };
    bool ok = false;
    EXPECT_NO_THROW(ok = c.Run(io)) << c.What;
    EXPECT_TRUE(ok) << c.What;
    EXPECT_GT(calls, 1) << c.What << ": rows and the closing 100 all reach the handler";
    EXPECT_EQ(finished, 1) << c.What;
    EXPECT_EQ(io.ProgressTask(), vntUnknown) << c.What;
  }
  // The file written under the raising handler is complete.
  TVNBitmap b;
  // Reads with no progress handler set, so the result depends on the saved bytes alone.
  TVarnixIO reader;
  reader.SetAttachedVNBitmap(&b);
  ASSERT_TRUE(reader.LoadFromFile(Path("b.bmp"), ioBMP));
  EXPECT_TRUE(HasPattern(b, 6, 4));
}

TEST_F(VarnixIOTest, PostedProgressWithRaisingHandlerIsSwallowed) {
  TVarnixIO io;
  int calls = 0;
  io.OnProgress = [&](TObject*, int) {
    ++calls;
    throw std::runtime_error("handler failed");
  };
  // Delivers the message by hand with no view attached. The count below proves that the handler
  // was reached, without which the absence of an exception would mean nothing.
  EXPECT_NO_THROW(io.HandleViewMessage(VNM_IOPROGRESS, 40));
  EXPECT_EQ(calls, 1);
}
