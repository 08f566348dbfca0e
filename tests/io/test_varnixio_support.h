#pragma once
// Stand-in codecs and a recording view for the load/save component tests.
//
// The stand-in image stream: "BM" "vx", 32-bit width and height (little-endian), then one row of
// width x 3 bytes per image row (blue, green, red). Pixel values stay below 0x80 so that content
// detection sees a BMP signature and nothing else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace vntest {

using namespace varnix;

// Knobs and counters of the stand-in codec (one test at a time changes them).
struct TFakeCodec {
  std::atomic<int> AbortAtRow{-1};      // reader/writer sets the abort flag at this row
  std::atomic<bool> Throw{false};       // reader/writer raises EVNException at its start
  std::atomic<bool> DeliverMask{false}; // reader hands back an 8-bit mask (alpha = x * 8)
  std::atomic<int> RowsRead{0};
  std::atomic<int> RowsWritten{0};
  std::atomic<int> SetDpiX{0}, SetDpiY{0};  // reader stores these resolutions when not 0
  std::atomic<TVNTask> TaskSeen{vntUnknown};
  std::atomic<std::thread::id*> ReaderThread{nullptr};
  // A reader waits here (before its first row) while Hold is set, publishing its gate.
  std::atomic<bool> Hold{false};
  std::atomic<bool> Holding{false};
  std::atomic<TVNSuspendGate*> Gate{nullptr};
  std::thread::id LastReaderThread;
  std::mutex Lock;

  void Reset() {
    AbortAtRow = -1;
    Throw = false;
    DeliverMask = false;
    RowsRead = 0;
    RowsWritten = 0;
    SetDpiX = SetDpiY = 0;
    TaskSeen = vntUnknown;
    Hold = false;
    Holding = false;
    Gate = nullptr;
  }
};
inline TFakeCodec& Fake() {
  static TFakeCodec f;
  return f;
}

inline uint8_t PixB(int x, int) { return uint8_t(x & 0x7F); }
inline uint8_t PixG(int, int y) { return uint8_t(y & 0x7F); }
inline uint8_t PixR(int x, int y) { return uint8_t((x + y) & 0x7F); }

inline void FillPattern(TVNBitmap& b, int w, int h) {
  ASSERT_TRUE(b.Allocate(w, h, vn24RGB));
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      row[x * 3] = PixB(x, y);
      row[x * 3 + 1] = PixG(x, y);
      row[x * 3 + 2] = PixR(x, y);
    }
  }
}

inline bool HasPattern(TVNBitmap& b, int w, int h) {
  if (b.Width() != w || b.Height() != h || b.PixelFormat() != vn24RGB) return false;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = b.ScanLine(y);
    for (int x = 0; x < w; ++x)
      if (row[x * 3] != PixB(x, y) || row[x * 3 + 1] != PixG(x, y) || row[x * 3 + 2] != PixR(x, y)) return false;
  }
  return true;
}

inline void PutLE(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetLE(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void FakeWrite(TStream& s, TVNBitmap& b, TIOParams&, TProgressRec& p) {
  TFakeCodec& f = Fake();
  if (f.Throw) throw EVNException("writer failed");
  uint8_t head[12] = {'B', 'M', 'v', 'x'};
  PutLE(head + 4, uint32_t(b.Width()));
  PutLE(head + 8, uint32_t(b.Height()));
  s.WriteBuffer(head, 12);
  p.per1 = 100.0 / b.Height();
  int last = -1;
  for (int y = 0; y < b.Height(); ++y) {
    if (y == f.AbortAtRow) {
      *p.Aborting = true;
      return;
    }
    s.WriteBuffer(b.ScanLine(y), int64_t(b.Width()) * 3);
    ++f.RowsWritten;
    if (!VNReportProgress(p, int(Trunc(y * p.per1)), last)) break;
  }
}

inline void FakeRead(TStream& s, TVNBitmap& b, TIOParams& params, TProgressRec& p, bool ParamsOnly,
                     TVarnixIO* IO) {
  TFakeCodec& f = Fake();
  {
    std::lock_guard<std::mutex> lock(f.Lock);
    f.LastReaderThread = std::this_thread::get_id();
  }
  if (IO) f.TaskSeen = IO->ProgressTask();
  if (f.Throw) throw EVNException("reader failed");
  if (f.Hold) {
    f.Gate = VNCurrentSuspendGate();
    f.Holding = true;
    while (f.Hold) std::this_thread::yield();
  }
  uint8_t head[12];
  if (s.Read(head, 12) != 12 || std::memcmp(head, "BMvx", 4) != 0) {
    *p.Aborting = true;
    return;
  }
  const int w = int(GetLE(head + 4)), h = int(GetLE(head + 8));
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) {
    *p.Aborting = true;
    return;
  }
  params.SetWidth(w);
  params.SetHeight(h);
  if (f.SetDpiX) params.UpdateDpi(f.SetDpiX, f.SetDpiY);
  if (ParamsOnly) return;
  if (!b.Allocate(w, h, vn24RGB)) {
    *p.Aborting = true;
    return;
  }
  p.per1 = 100.0 / h;
  int last = -1;
  for (int y = 0; y < h; ++y) {
    if (y == f.AbortAtRow) {
      *p.Aborting = true;
      return;
    }
    if (s.Read(b.ScanLine(y), int64_t(w) * 3) != int64_t(w) * 3) {
      *p.Aborting = true;
      return;
    }
    ++f.RowsRead;
    if (!VNReportProgress(p, int(Trunc(y * p.per1)), last)) return;
  }
}

// Adapters in the shape VNCodecCalls.cpp gives them.
inline void FakeHookRead(TVNCodecCall& c) {
  FakeRead(c.Stream, c.Bitmap, c.Params, c.Progress, c.ParamsOnly, &c.IO);
  if (Fake().DeliverMask && c.Bitmap.Width() > 0) {
    c.Mask = std::make_unique<TVNMask>(c.Bitmap.Width(), c.Bitmap.Height(), 8);
    for (int y = 0; y < c.Bitmap.Height(); ++y)
      for (int x = 0; x < c.Bitmap.Width(); ++x) c.Mask->SetPixel(x, y, (x * 8) & 0xFF);
  }
}
inline void FakeHookWrite(TVNCodecCall& c) { FakeWrite(c.Stream, c.Bitmap, c.Params, c.Progress); }
// A writer that only marks its output, to show which writer was chosen.
inline void TagWrite(TVNCodecCall& c) { c.Stream.WriteBuffer("JPEG", 4); }
// A reader that rejects every file (as a codec does for bad data).
inline void RejectingRead(TVNCodecCall& c) { *c.Progress.Aborting = true; }

// Functions of a format-table entry (a plug-in format).
inline void FakeTableRead(TStream& s, TVNBitmap& b, TIOParams& p, TProgressRec& pr, bool ParamsOnly) {
  FakeRead(s, b, p, pr, ParamsOnly, nullptr);
}
inline void FakeTableWrite(TStream& s, TVNBitmap& b, TIOParams& p, TProgressRec& pr) { FakeWrite(s, b, p, pr); }
inline void SilentTableWrite(TStream&, TVNBitmap&, TIOParams&, TProgressRec&) {}

inline constexpr TIOFileType kPluginId = 9001;     // extension "vnxt"
inline constexpr TIOFileType kSilentPluginId = 9002;  // extension "vnxs": its writer writes nothing

// Records what the component tells a view.
class TRecordingView : public TVNViewHook {
 public:
  TVNBitmap Bitmap;
  std::mutex Lock;
  std::vector<std::pair<int, int>> Posts;
  std::vector<std::string> Direct;
  bool Async = false;

  void Post(int Msg, int Param) override {
    std::lock_guard<std::mutex> lock(Lock);
    Posts.emplace_back(Msg, Param);
  }
  TVNBitmap* LayerBitmap(bool) override { return &Bitmap; }
  void DoStartWork(int Kind) override { Note("start " + std::to_string(Kind)); }
  void DoFinishWork(int Kind) override { Note("finish " + std::to_string(Kind)); }
  void UpdateAfterIO() override { Note("update"); }
  void ImageChange() override { Note("change"); }
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(Lock);
    Direct.push_back(s);
  }
};

// Records the component's events; StartWork and FinishWork kinds through the virtual methods.
class TRecordingIO : public TVarnixIO {
 public:
  std::vector<int> Kinds;
  std::vector<int> Progress;
  int Finished = 0;
  std::mutex Lock;

  TRecordingIO() {
    OnProgress = [this](TObject*, int per) {
      std::lock_guard<std::mutex> lock(Lock);
      Progress.push_back(per);
    };
    OnFinishWork = [this](TObject*) {
      std::lock_guard<std::mutex> lock(Lock);
      ++Finished;
    };
  }
  void StartWork(int Kind) override {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Kinds.push_back(Kind);
    }
    TVarnixIO::StartWork(Kind);
  }
  void FinishWork(int Kind) override {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Kinds.push_back(Kind);
    }
    TVarnixIO::FinishWork(Kind);
  }
  void ClearRecords() {
    Kinds.clear();
    Progress.clear();
    Finished = 0;
  }
};

// A private directory, the stand-in codecs for BMP, a marking JPEG writer, and the plug-in
// entries. Formats that stay unbuilt here: JPEG 2000 (ioJP2, ioJ2K) and the outside engines.
class VarnixIOTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(kPluginId, "Test Format", "VNXT", &FakeTableRead,
                                                        &FakeTableWrite, nullptr, nullptr));
    VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(kSilentPluginId, "Silent Format", "VNXS", &FakeTableRead,
                                                        &SilentTableWrite, nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    VNRemoveFileFormat(kPluginId);
    VNRemoveFileFormat(kSilentPluginId);
  }
  void SetUp() override {
    Fake().Reset();
    char tmpl[] = "/tmp/varnixio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    VNSetCodecOverride(TVNCodecEntry{.FileType = ioBMP, .Read = &FakeHookRead, .Write = &FakeHookWrite});
    VNSetCodecOverride(TVNCodecEntry{.FileType = ioJPEG, .Read = &RejectingRead, .Write = &TagWrite});
  }
  void TearDown() override {
    for (TIOFileType id : {ioBMP, ioPNG, ioJPEG, ioPCX, ioTIFF}) VNSetCodecOverride(TVNCodecEntry{.FileType = id});
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

  std::string Path(const std::string& Name) const { return Dir + "/" + Name; }
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Dir)) names.insert(e.path().filename().string());
    return names;
  }
  static std::string ReadAll(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void WriteAll(const std::string& Name, const std::string& Data) {
    std::ofstream out(Name, std::ios::binary);
    out << Data;
  }
  // A stand-in image file of w x h.
  void MakeImageFile(const std::string& Name, int w, int h) {
    TVNBitmap b;
    FillPattern(b, w, h);
    TVarnixIO io;
    io.SetAttachedVNBitmap(&b);
    io.SaveToFileBMP(Name);
    ASSERT_FALSE(io.Aborting());
  }

  std::string Dir;
};

}  // namespace vntest
