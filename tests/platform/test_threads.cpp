// TVNEvent and the critical section.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/VNThreads.h"

using namespace varnix;

TEST(Event, TimedWaitTimesOutWhenNotSet) {
  TVNEvent e;
  // A wait of 0 polls: it answers at once instead of blocking.
  EXPECT_EQ(e.WaitFor(0), wrTimeout);
  EXPECT_EQ(e.WaitFor(5), wrTimeout);
}

TEST(Event, AutoResetReleasesExactlyOneWait) {
  TVNEvent e;
  e.Set();
  e.Set();  // setting twice still releases one wait
  // This wait consumes the signal, so the next one finds the event unset.
  EXPECT_EQ(e.WaitFor(0), wrSignaled);
  EXPECT_EQ(e.WaitFor(0), wrTimeout);
  TVNEvent initially(true);
  EXPECT_TRUE(initially.IsSet());
  initially.Reset();
  EXPECT_EQ(initially.WaitFor(0), wrTimeout);
}

TEST(Event, SetFromAnotherThreadWakesTheWaiter) {
  TVNEvent e;
  std::thread t([&] { e.Set(); });
  // Passes in either order: a Set that comes before the wait stays pending until it is consumed.
  EXPECT_EQ(e.WaitFor(INFINITE), wrSignaled);
  t.join();
  EXPECT_FALSE(e.IsSet());
}

TEST(Event, EachSetReleasesOneOfSeveralWaiters) {
  TVNEvent e;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (e.WaitFor(INFINITE) == wrSignaled) ++released;
    });
  for (int i = 0; i < 3; ++i) {
    // Two Sets with no wait between them merge into one. Without the pause below, a waiter could
    // be left without a signal and join would hang.
    e.Set();
    // Wait until a waiter has consumed the signal before setting again.
    while (e.IsSet()) std::this_thread::yield();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 3);
}

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  TVNCriticalSection cs;
  {
    TVNLock a(cs);
    TVNLock b(cs);  // same thread again
    // Starts as true, so false at the end proves that TryEnter ran and was refused. It needs a
    // second thread because the owner may always enter again.
    bool other = true;
    std::thread t([&] { other = cs.TryEnter(); if (other) cs.Leave(); });
    t.join();
    EXPECT_FALSE(other);
  }
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        std::lock_guard<TVNCriticalSection> g(cs);
        // A plain int: the total of 4 x 10000 is only guaranteed if the section keeps the threads
        // apart.
        ++counter;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 40000);
}
