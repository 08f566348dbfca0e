#include "platform/VNSignals.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

namespace varnix {

namespace {

// A fixed table, so that the signal handler reads it without allocating or locking. A slot is
// free (0), being filled (1) or holds a path (2).
constexpr int kSlots = 64;
struct TSlot {
  std::atomic<int> State{0};
  char Path[PATH_MAX];
};
TSlot gSlots[kSlots];

std::atomic<int> gStopSignal{0};

extern "C" void OnStopSignal(int Signal) {
  int none = 0;
  if (gStopSignal.compare_exchange_strong(none, Signal)) return;
  // The second request: leave nothing behind, then end as the signal would have.
  VNRemoveTrackedTempFiles();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(Signal, &action, nullptr);
  raise(Signal);
}

}  // namespace

int VNTrackTempFile(const std::string& Path) {
  if (Path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!gSlots[i].State.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(gSlots[i].Path, Path.c_str(), Path.size() + 1);
    gSlots[i].State.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void VNUntrackTempFile(int Slot) {
  if (Slot >= 0 && Slot < kSlots) gSlots[Slot].State.store(0, std::memory_order_release);
}

void VNRemoveTrackedTempFiles() {
  for (TSlot& s : gSlots)
    if (s.State.load(std::memory_order_acquire) == 2) ::unlink(s.Path);
}

void VNInstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

int VNStopSignal() { return gStopSignal.load(std::memory_order_relaxed); }

}  // namespace varnix
