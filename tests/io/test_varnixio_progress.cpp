// The progress and abort protocol, the suspend gate and the error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "io/VNProgress.h"
#include "io/VNTexts.h"
#include "platform/VNBase.h"

using namespace varnix;

namespace {

// Drives VNReportProgress with hand-built TProgressRec records and checks two results: which
// percents reach the handler, and whether the answer tells the caller to go on. RunRows plays the
// codec, and TRecorder collects what the handler receives. The later tests check NullProgressRec,
// hold a real worker thread at a suspend gate, and look up texts by number. The handler from Event
// captures the recorder's address, so the recorder must outlive every record that holds it.
struct TRecorder {
  std::vector<int> Calls;
  TObject* LastSender = nullptr;
  TVNProgressEvent Event() {
    return [this](TObject* Sender, int per) {
      LastSender = Sender;
      Calls.push_back(per);
    };
  }
};

// A codec's row loop as the protocol asks for it.
int RunRows(TProgressRec& Progress, int Rows) {
  Progress.per1 = 100.0 / Rows;
  // Starts below any real percent, so that the 0 of the first row counts as a change and is
  // reported.
  int last = -1;
  int done = 0;
  for (int k = 0; k < Rows; ++k) {
    // Counted before the report, so the row whose report answers false is included in the result.
    ++done;
    if (!VNReportProgress(Progress, int(Trunc(k * Progress.per1)), last)) break;
  }
  return done;
}

}  // namespace

TEST(VNReportProgress, CallsOnlyOnChangeAndKeepsLastPercent) {
  TRecorder rec;
  TObject sender;
  std::atomic<bool> abort{false};
  TProgressRec p;
  p.OnProgress = rec.Event();
  p.Sender = &sender;
  p.Aborting = &abort;
  int last = -1;
  // Eight reports form four runs of equal percents (0, 1, 2, 5), so the handler runs four times,
  // yet all eight must answer true.
  for (int per : {0, 0, 1, 1, 1, 2, 2, 5}) EXPECT_TRUE(VNReportProgress(p, per, last));
  EXPECT_EQ(rec.Calls, (std::vector<int>{0, 1, 2, 5}));
  EXPECT_EQ(last, 5);
  EXPECT_EQ(rec.LastSender, &sender);
  // The form without LastPercent always calls.
  EXPECT_TRUE(VNReportProgress(p, 5));
  EXPECT_TRUE(VNReportProgress(p, 5));
  // Four calls from the loop plus two here, although 5 was already the last percent.
  EXPECT_EQ(rec.Calls.size(), 6u);
}

TEST(VNReportProgress, AnswerFollowsTheAbortFlag) {
  TProgressRec noFlag;  // no handler, no flag
  int last = -1;
  EXPECT_TRUE(VNReportProgress(noFlag, 10, last));
  EXPECT_EQ(last, -1) << "without a handler nothing is stored";

  std::atomic<bool> abort{true};
  TProgressRec p;
  p.Aborting = &abort;
  // The flag decides the answer even when the record has no handler.
  EXPECT_FALSE(VNReportProgress(p, 10, last));
  abort = false;
  EXPECT_TRUE(VNReportProgress(p, 11, last));
}

TEST(VNReportProgress, HandlerExceptionIsSwallowedAndAnswersTrue) {
  std::atomic<bool> abort{true};  // would answer false, but the throw wins
  TProgressRec p;
  p.Aborting = &abort;
  p.OnProgress = [](TObject*, int) { throw std::runtime_error("handler failed"); };
  int last = -1;
  EXPECT_TRUE(VNReportProgress(p, 3, last));
}

TEST(VNReportProgress, RowLoopStopsAtTheReportAfterAnAbort) {
  std::atomic<bool> abort{false};
  TRecorder rec;
  TProgressRec p;
  p.Aborting = &abort;
  p.OnProgress = [&](TObject* s, int per) {
    // Each call builds a new handler, but all of them append to the same rec, so Calls keeps the
    // whole sequence.
    rec.Event()(s, per);
    if (per >= 30) abort = true;  // the user presses Abort from the progress event
  };
  const int done = RunRows(p, 50);
  // Rows 0..15 give 0, 2, ..., 30; the report of row 15 answers false.
  EXPECT_EQ(done, 16);
  EXPECT_EQ(rec.Calls.back(), 30);
  // 100.0 / 50 is exactly 2.0, so truncation neither repeats nor skips a step.
  for (size_t i = 1; i < rec.Calls.size(); ++i) EXPECT_EQ(rec.Calls[i] - rec.Calls[i - 1], 2);
}

TEST(VNReportProgress, WholePercentStepsOverRows) {
  TRecorder rec;
  TProgressRec p;
  p.OnProgress = rec.Event();
  EXPECT_EQ(RunRows(p, 3), 3);
  // The step is 33.33..., and k * step truncates to 0, 33 and 66. The loop itself never reports
  // 100, because k ends at Rows - 1.
  EXPECT_EQ(rec.Calls, (std::vector<int>{0, 33, 66}));
}

TEST(NullProgressRec, FormsWithAndWithoutFlag) {
  std::atomic<bool> flag{true};
  TProgressRec a = NullProgressRec(flag);
  EXPECT_FALSE(flag.load()) << "the flag form clears the flag";
  EXPECT_EQ(a.Aborting, &flag);
  EXPECT_FALSE(a.OnProgress);
  EXPECT_EQ(a.Sender, nullptr);
  EXPECT_EQ(a.val, 0);
  EXPECT_EQ(a.tot, 0);

  // Set again because the reference form has just cleared it; otherwise the next check could not
  // show that the pointer form leaves it alone.
  flag = true;
  TProgressRec b = NullProgressRec(&flag);
  EXPECT_TRUE(flag.load()) << "the pointer form leaves the flag";
  EXPECT_EQ(b.Aborting, &flag);
  TProgressRec c = NullProgressRec();
  EXPECT_EQ(c.Aborting, nullptr);
  int last = -1;
  EXPECT_TRUE(VNReportProgress(c, 50, last));
}

// A worker with a suspended gate parks in its next report and goes on after Resume, or after an
// abort, which its report then answers.
TEST(TVNSuspendGate, ParksWorkerUntilResumedOrAborted) {
  for (bool viaAbort : {false, true}) {
    TVNSuspendGate gate;
    std::atomic<bool> abort{false};
    std::atomic<int> reports{0};
    std::atomic<bool> answer{true};
    // Must come before the worker starts. A worker that found the gate open would pass through
    // without parking, and the wait for Parked below might never end.
    gate.Suspend();
    std::thread worker([&] {
      // Installed from inside the worker because the gate belongs to the calling thread;
      // installing it on the test thread would not hold the worker.
      VNSetCurrentSuspendGate(&gate);
      TProgressRec p;
      p.Aborting = &abort;
      answer = VNReportProgress(p, 1);
      ++reports;
      VNSetCurrentSuspendGate(nullptr);
    });
    while (!gate.Parked()) std::this_thread::yield();
    EXPECT_EQ(reports.load(), 0);
    if (viaAbort) {
      // The flag is set before Wake because the gate is still suspended: a worker woken first
      // could find no abort and have no reason to leave.
      abort = true;
      gate.Wake();
    } else {
      gate.Resume();
    }
    // The worker uses this iteration's locals by reference, so it has to end before they go out of
    // scope.
    worker.join();
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(answer.load(), !viaAbort);
    EXPECT_FALSE(gate.Parked());
  }
}

TEST(TVNSuspendGate, ThreadsWithoutGatePassFreely) {
  EXPECT_EQ(VNCurrentSuspendGate(), nullptr);
  TVNSuspendGate gate;
  gate.Suspend();  // not installed on this thread
  TProgressRec p;
  // The test would hang here if a suspended gate also held threads that had not installed it.
  EXPECT_TRUE(VNReportProgress(p, 1));
}

TEST(VNErrorText, TextsByCode) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Read Error"},
      {1, "Write Error"},
      {2, "Invalid Source"},
      {3, "Invalid Destination"},
      {4, "Index out of bounds (17)"},
      {5, "Bitmap is unavailable"},
      {6, "Method only supported for image layers"},
      {7, "File stream is corrupt"},
      {8, "Error creating GDI+ object (#17)"},
      {9, "Unable to reposition table (17)"},
      {10, "Unsupported pixel format"},
      {11, "Unexpected Error (#17)"},
      {12, "DODavu is Unavailable"},
      {99, "Unexpected Error (#17)"},
  };
  // Every code gets the same 17, which shows up only in the texts of codes 4, 8, 9, 11 and 99; the
  // unlisted code 99 falls back to the text of 11.
  for (const auto& [code, text] : cases) EXPECT_EQ(VNErrorText(code, 17), text) << "code " << code;
  try {
    VNRaiseError(5);
    FAIL() << "no exception";
  } catch (const EVNException& e) {
    EXPECT_STREQ(e.what(), "Bitmap is unavailable");
  }
}

TEST(VNGetText, InterfaceTextsByNumber) {
  EXPECT_EQ(VNGetText(323), "Save Contact Sheets");
  EXPECT_EQ(VNGetText(324), "Page %d");
  EXPECT_EQ(VNFormatText(VNGetText(324), 3), "Page 3");
  EXPECT_EQ(VNGetText(133), "All Image Files");
  EXPECT_EQ(VNGetText(135), "All Files");
  // A number without a text gives an empty string and does not raise.
  EXPECT_EQ(VNGetText(1), "");
}
