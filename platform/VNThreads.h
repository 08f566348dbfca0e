#pragma once
// Synchronisation helpers: the auto-reset event with timed waits and a re-entrant critical section.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace varnix {

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Auto-reset event: Set releases one waiter (or the next one to wait) and the event clears itself
// as that waiter passes. Timeouts are in milliseconds; INFINITE waits without limit.
class TVNEvent {
 public:
  explicit TVNEvent(bool InitialState = false) : fSignaled(InitialState) {}
  TVNEvent(const TVNEvent&) = delete;
  TVNEvent& operator=(const TVNEvent&) = delete;

  void Set() {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fSignaled = true;
    }
    fCond.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(fMutex);
    fSignaled = false;
  }
  TWaitResult WaitFor(uint32_t Timeout = INFINITE) {
    std::unique_lock<std::mutex> lock(fMutex);
    if (Timeout == INFINITE) {
      fCond.wait(lock, [this] { return fSignaled; });
    } else if (!fCond.wait_for(lock, std::chrono::milliseconds(Timeout), [this] { return fSignaled; })) {
      return wrTimeout;
    }
    fSignaled = false;
    return wrSignaled;
  }
  // The state without waiting (for tests and diagnostics).
  bool IsSet() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fSignaled;
  }

 private:
  std::mutex fMutex;
  std::condition_variable fCond;
  bool fSignaled;
};

// Critical section that the owning thread may enter again (as the platform's critical sections).
class TVNCriticalSection {
 public:
  void Enter() { fMutex.lock(); }
  void Leave() { fMutex.unlock(); }
  bool TryEnter() { return fMutex.try_lock(); }
  // BasicLockable, so std::lock_guard and std::unique_lock work on it.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex fMutex;
};

// Holds a critical section for a scope.
class TVNLock {
 public:
  explicit TVNLock(TVNCriticalSection& CS) : fCS(CS) { fCS.Enter(); }
  ~TVNLock() { fCS.Leave(); }
  TVNLock(const TVNLock&) = delete;
  TVNLock& operator=(const TVNLock&) = delete;

 private:
  TVNCriticalSection& fCS;
};

}  // namespace varnix
