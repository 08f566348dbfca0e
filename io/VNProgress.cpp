/*
 * Carries progress from a codec to its handler and the abort answer back. A report calls the
 * handler, then passes the calling thread's gate, then reads the abort flag, so an abort raised
 * during the wait counts in the same report. Threads that never installed a gate skip the wait.
 */
#include "io/VNProgress.h"

#include <chrono>

namespace varnix {

namespace {
thread_local TVNSuspendGate* tCurrentGate = nullptr;
}

TVNSuspendGate* VNCurrentSuspendGate() { return tCurrentGate; }
void VNSetCurrentSuspendGate(TVNSuspendGate* Gate) { tCurrentGate = Gate; }

void TVNSuspendGate::Suspend() {
  std::lock_guard<std::mutex> lock(fLock);
  fSuspended = true;
}

void TVNSuspendGate::Resume() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fSuspended = false;
  }
  // Notified after the lock is released, so the woken worker can take it at once.
  fCond.notify_all();
}

bool TVNSuspendGate::Suspended() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fSuspended;
}

bool TVNSuspendGate::Parked() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fParked;
}

void TVNSuspendGate::Wake() { fCond.notify_all(); }

void TVNSuspendGate::Pass(const std::atomic<bool>* Abort) {
  std::unique_lock<std::mutex> lock(fLock);
  if (!fSuspended) return;
  fParked = true;
  // The abort flag is written without this lock, so look at it again now and then as well as
  // on every wake-up.
  while (fSuspended && !(Abort && Abort->load(std::memory_order_relaxed)))
    fCond.wait_for(lock, std::chrono::milliseconds(50));
  fParked = false;
}

bool VNReportProgress(TProgressRec& Progress, int Percent, int& LastPercent) {
  bool result = true;
  try {
    if (Progress.OnProgress && Percent != LastPercent) {
      Progress.OnProgress(Progress.Sender, Percent);
      // Stored only after the handler has returned: one that throws leaves the old value and also
      // skips the gate and the abort check below.
      LastPercent = Percent;
    }
    if (TVNSuspendGate* gate = tCurrentGate) gate->Pass(Progress.Aborting);
    if (Progress.Aborting) result = !Progress.Aborting->load(std::memory_order_relaxed);
  } catch (...) {
    result = true;
  }
  return result;
}

bool VNReportProgress(TProgressRec& Progress, int Percent) {
  // -99 lies outside 0 to 100, so an ordinary percentage always counts as changed.
  int last = -99;
  return VNReportProgress(Progress, Percent, last);
}

TProgressRec NullProgressRec(std::atomic<bool>& Aborting) {
  Aborting.store(false, std::memory_order_relaxed);
  TProgressRec rec;
  rec.Aborting = &Aborting;
  return rec;
}

TProgressRec NullProgressRec(std::atomic<bool>* Aborting) {
  TProgressRec rec;
  rec.Aborting = Aborting;
  return rec;
}

}  // namespace varnix
