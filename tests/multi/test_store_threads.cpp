// The image cache shared by loader threads that add images and threads that lend them, with
// paging forced by a small limit. Meant to run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "multi/VNImageCache.h"
#include "test_store_support.h"

namespace varnix {
namespace {

using test::PatternBitmap;
using test::SameImage;

// Runs loader and lender threads against one cache that may keep only three images in memory, so
// lent images often have to come back from the page store. Loaders add a patterned image, check
// it, then publish its handle and seed in a shared list under a lock; lenders pick from that list
// and check the same way. After all threads join, the counts must show no lost image and no
// outstanding loan.
TEST(StoreThreads, LoadersAddWhileOthersLendAndRelease) {
  TVNVirtualImageList cache("TEST", true);
  cache.SetMaxImagesInMemory(3);
  struct TAdded {
    TVNImageHandle handle;
    int seed;
  };
  std::mutex listLock;  // stands for the view's lock over its entries
  std::vector<TAdded> added;
  constexpr int kLoaders = 4, kPerLoader = 12, kLenders = 2;
  // One slot per thread, so counting needs no lock; the slots are read only after the joins.
  std::vector<int> mismatches(kLoaders + kLenders, 0);

  auto lendAndCheck = [&](const TAdded& a, int slot) {
    TVNBitmap* b = cache.GetBitmap(a.handle);
    TVNBitmap* again = cache.GetBitmap(a.handle);
    // The seed alone rebuilds the expected image: width 9 to 13, with alpha for even seeds.
    if (!b || b != again || !SameImage(*PatternBitmap(9 + a.seed % 5, 7, vn24RGB, a.seed, a.seed % 2 == 0), *b))
      ++mismatches[size_t(slot)];
    // Two releases match the two GetBitmap calls; one fewer would leave a loan in the final count.
    cache.ReleaseBitmap(a.handle, false);
    cache.ReleaseBitmap(a.handle, false);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kLoaders; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerLoader; ++i) {
        const int seed = t * 100 + i;
        auto bmp = PatternBitmap(9 + seed % 5, 7, vn24RGB, seed, seed % 2 == 0);
        TAdded a{cache.AddImage(*bmp), seed};
        lendAndCheck(a, t);
        std::lock_guard<std::mutex> g(listLock);
        added.push_back(a);
      }
    });
  for (int t = 0; t < kLenders; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        TAdded a{nullptr, 0};
        {
          std::lock_guard<std::mutex> g(listLock);
          // Copied under the lock, since a push_back in a loader may move the vector's elements.
          if (!added.empty()) a = added[size_t(round * 7 + t) % added.size()];
        }
        if (a.handle) lendAndCheck(a, kLoaders + t);
        std::this_thread::yield();
      }
    });
  for (auto& th : threads) th.join();

  for (int m : mismatches) EXPECT_EQ(m, 0);
  EXPECT_EQ(cache.ImageCount(), kLoaders * kPerLoader);
  EXPECT_LE(cache.ImagesInMemory(), 3);
  EXPECT_EQ(cache.LentBitmapsCount(), 0);
  for (const TAdded& a : added) lendAndCheck(a, 0);
  EXPECT_EQ(mismatches[0], 0);
}

}  // namespace
}  // namespace varnix
