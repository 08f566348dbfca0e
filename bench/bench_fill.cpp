// Thumbnail list: fill and load every entry of 1,000 small JPEGs with a pool of 10 background
// loads against 1, and the resident memory while a list of 1,000 entries of 12-megapixel photos
// is scrolled from top to bottom four cells at a time (as the window's list shows them).
//
// The 12-MP photos are taken from $VARNIX_PHOTOS (*.jpg, e.g. made by bench/compare/make-photos.sh)
// or, without it, four are written here; the 1,000 entries are symbolic links to them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMView.h"

namespace {

using namespace varnix;
namespace fs = std::filesystem;

fs::path MakeTempDir(const char* Stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(Stem) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Removes its folder at process end.
struct TTempFolder {
  fs::path path;
  ~TTempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

void WriteJpeg(const fs::path& Path, int W, int H, int Seed) {
  TVNBitmap bmp(W, H, vn24RGB);
  std::mt19937 rng{uint32_t(Seed)};
  for (int y = 0; y < H; ++y) {
    uint8_t* row = bmp.ScanLine(y);
    for (int x = 0; x < W; ++x) {
      const int n = int(rng() & 31);
      row[x * 3 + 0] = uint8_t((x * 255 / W + n) & 255);
      row[x * 3 + 1] = uint8_t((y * 255 / H + n + Seed * 40) & 255);
      row[x * 3 + 2] = uint8_t(((x + y) * 255 / (W + H) + n) & 255);
    }
  }
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  io->Params().SetImageQuality(0.85);
  io->SaveToFile(Path.string(), ioJPEG);
  if (io->Aborting()) {
    std::fprintf(stderr, "cannot write %s\n", Path.c_str());
    std::abort();
  }
}

const fs::path& SmallJpegs() {
  static TTempFolder folder;
  if (folder.path.empty()) {
    folder.path = MakeTempDir("varnix-bench-small");
    for (int i = 0; i < 1000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "s%04d.jpg", i);
      WriteJpeg(folder.path / name, 320, 240, i);
    }
  }
  return folder.path;
}

const fs::path& PhotoEntries() {
  static TTempFolder own, links;
  if (links.path.empty()) {
    std::vector<fs::path> photos;
    if (const char* d = std::getenv("VARNIX_PHOTOS"); d && *d)
      for (const auto& e : fs::directory_iterator(d))
        if (e.path().extension() == ".jpg") photos.push_back(fs::absolute(e.path()));
    if (photos.empty()) {
      own.path = MakeTempDir("varnix-bench-photos");
      for (int i = 0; i < 4; ++i) {
        photos.push_back(own.path / ("photo_" + std::to_string(i) + ".jpg"));
        WriteJpeg(photos.back(), 4000, 3000, i);
      }
    }
    links.path = MakeTempDir("varnix-bench-entries");
    for (int i = 0; i < 1000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "p%04d.jpg", i);
      fs::create_symlink(photos[size_t(i) % photos.size()], links.path / name);
    }
  }
  return links.path;
}

void WindowFill(TVNCustomMView& View, const fs::path& Folder) {
  View.FillFromDirectory(Folder.string(), -1, false, "", true, "", false, true, vndtNone, vndtNone, vndtFilename,
                         false, false, "");
}

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Samples the resident size every few milliseconds while it lives.
class TPeakRss {
 public:
  TPeakRss() : fThread([this] {
    while (!fStop.load()) {
      const int64_t r = ResidentBytes();
      if (r > fPeak.load()) fPeak.store(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~TPeakRss() { Stop(); }
  int64_t Stop() {
    fStop.store(true);
    if (fThread.joinable()) fThread.join();
    return fPeak.load();
  }

 private:
  std::atomic<bool> fStop{false};
  std::atomic<int64_t> fPeak{0};
  std::thread fThread;
};

void BM_FillAndLoadAll(benchmark::State& state) {
  const fs::path& folder = SmallJpegs();
  for (auto _ : state) {
    TVNCustomMView view;
    view.SetThreadPoolSize(int(state.range(0)));
    WindowFill(view, folder);
    for (int i = 0; i < view.ImageCount(); ++i) view.RequestImage(i);
    if (!view.WaitForLoads(600000)) state.SkipWithError("loads did not finish");
    for (int i = 0; i < view.ImageCount(); ++i)
      if (!view.HasImage(i)) state.SkipWithError("an entry was not loaded");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FillAndLoadAll)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Scrolls four visible cells at a time over the 1,000 entries, each step waiting until the visible
// cells are loaded, as a list in the window shows them (ThreadPoolSize 10, MaintainInvisibleImages
// 15). Arg: the store type.
void BM_ScrollPhotos(benchmark::State& state) {
  const fs::path& folder = PhotoEntries();
  const auto type = TVNStoreType(state.range(0));
  int64_t peak = 0, before = 0;
  for (auto _ : state) {
    TVNCustomMView view;
    view.SetStoreType(type);
    WindowFill(view, folder);
    view.SetSelectedImage(-1);
    before = ResidentBytes();
    TPeakRss sampler;
    for (int first = 0; first < view.ImageCount(); first += 4) {
      view.DisplayRange(first, first + 3);
      view.WaitForLoads(600000);
      for (int i = first; i < first + 4 && i < view.ImageCount(); ++i) {
        if (TVNBitmap* b = view.LendDisplayBitmap(i)) view.ReturnDisplayBitmap(b);
      }
    }
    peak = sampler.Stop();
  }
  state.counters["rss_before_MB"] = double(before) / (1 << 20);
  state.counters["peak_rss_MB"] = double(peak) / (1 << 20);
}
BENCHMARK(BM_ScrollPhotos)
    ->Arg(vntThumb)
    ->Arg(vntNormal)
    ->ArgName("store_type")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
