#pragma once
// The progress and abort protocol shared by the load/save component and every reader and writer.
//
// A codec gets a TProgressRec by reference, sets per1 (and per2 when it needs two factors), and after
// each unit of work (as a rule each row) calls VNReportProgress with Trunc(unit * per1). It stops its
// loop as soon as the report answers false. Bad data sets *Aborting to true and returns; exceptions
// are kept for errors that have no place in this protocol.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/VNBase.h"

namespace varnix {

// Kind of running work announced with progress.
enum TVNTask : uint8_t {
  vntUnknown,
  vntLoading,
  vntSaving,
  vntOtherIO,
  vntAcquisition,
  vntPrinting,
  vntFilling,
  vntProcessing,
  vntAnalysis,
  vntResampling,
  vntRotating,
  vntLayers,
  vntSearching
};

using TVNProgressEvent = std::function<void(TObject* Sender, int per)>;

struct TProgressRec {
  TVNProgressEvent OnProgress;              // may be empty
  TObject* Sender = nullptr;                // passed as the event's sender
  int32_t val = 0;                          // work counter for the codec's own use
  int32_t tot = 0;                          // work total for the codec's own use
  double per1 = 0;                          // percentage per unit of work
  double per2 = 0;                          // second factor for multi-pass codecs
  std::atomic<bool>* Aborting = nullptr;    // the abort flag; may be null
};

// Reports Percent when it differs from LastPercent (and stores it there), then answers
// !*Aborting (true without a flag). An exception thrown by the handler is swallowed and the
// answer is then true. On a worker thread whose owner has suspended it, this waits until it is
// resumed (or the operation is aborted).
bool VNReportProgress(TProgressRec& Progress, int Percent, int& LastPercent);
// Same, always calling the handler.
bool VNReportProgress(TProgressRec& Progress, int Percent);

// Raises the abort flag (bad data, a failed write); a record without a flag ignores it.
inline void SetAbort(TProgressRec& Progress) {
  if (Progress.Aborting) Progress.Aborting->store(true, std::memory_order_relaxed);
}
// Whether the abort flag is up.
inline bool IsAborted(const TProgressRec& Progress) {
  return Progress.Aborting && Progress.Aborting->load(std::memory_order_relaxed);
}

// Records for codecs called without a component (for instance from another codec): no handler,
// no sender, counters 0. The first form clears the given flag; the second accepts a null flag and
// leaves it as it is.
TProgressRec NullProgressRec(std::atomic<bool>& Aborting);
TProgressRec NullProgressRec(std::atomic<bool>* Aborting = nullptr);

// Cooperative suspension of worker threads (POSIX has no thread suspension): a gate that the
// worker passes in every VNReportProgress. The load/save component installs one per thread.
class TVNSuspendGate {
 public:
  void Suspend();
  void Resume();
  bool Suspended() const;
  // True while the worker is parked in the gate.
  bool Parked() const;
  // Blocks while suspended. A set Abort flag (when not null) also releases the worker.
  void Pass(const std::atomic<bool>* Abort);
  // Wakes a parked worker so that it looks at its abort flag again.
  void Wake();

 private:
  mutable std::mutex fLock;
  std::condition_variable fCond;
  bool fSuspended = false;
  bool fParked = false;
};

// The gate of the calling thread (null on threads that have none). Set by the worker itself.
TVNSuspendGate* VNCurrentSuspendGate();
void VNSetCurrentSuspendGate(TVNSuspendGate* Gate);

}  // namespace varnix
