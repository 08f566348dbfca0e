#pragma once
// Buffered byte input and output of the any-map and WBMP codecs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/VNStreams.h"

namespace varnix {

// Reads single bytes (header tokens, ASCII samples) and blocks (binary rows) from the stream's
// position, through one buffer.
class TPxmIn {
 public:
  explicit TPxmIn(TStream& Stream) : fStream(Stream), fBuf(65536) {
    fStreamPos = Stream.Position();
    fStreamSize = Stream.Size();
  }
  // Next byte, or -1 at the end of the data.
  int Get() {
    if (fPos == fLen && !Fill()) return -1;
    return fBuf[size_t(fPos++)];
  }
  // Bytes left after the current position.
  int64_t Remaining() const { return std::max<int64_t>(0, fStreamSize - fStreamPos) + (fLen - fPos); }
  // Exactly Count bytes, or false when the data ends first.
  bool ReadBlock(uint8_t* Dest, int64_t Count) {
    const int64_t fromBuf = std::min(Count, fLen - fPos);
    std::memcpy(Dest, fBuf.data() + fPos, size_t(fromBuf));
    fPos += fromBuf;
    Dest += fromBuf;
    Count -= fromBuf;
    if (Count == 0) return true;
    if (Count >= int64_t(fBuf.size())) {
      const int64_t got = fStream.Read(Dest, Count);
      if (got > 0) fStreamPos += got;
      return got == Count;
    }
    if (!Fill() || fLen < Count) return false;
    std::memcpy(Dest, fBuf.data(), size_t(Count));
    fPos = Count;
    return true;
  }
  // Puts the stream just after the last byte consumed.
  void Finish() {
    fStream.SetPosition(fStreamPos - (fLen - fPos));
    fPos = fLen = 0;
  }
  ~TPxmIn() {
    try {
      Finish();
    } catch (...) {
    }
  }

 private:
  bool Fill() {
    fPos = 0;
    fLen = 0;
    const int64_t got = fStream.Read(fBuf.data(), int64_t(fBuf.size()));
    if (got <= 0) return false;
    fLen = got;
    fStreamPos += got;
    return true;
  }
  TStream& fStream;
  std::vector<uint8_t> fBuf;
  int64_t fPos = 0, fLen = 0;
  int64_t fStreamPos = 0, fStreamSize = 0;
};

// Collects output into blocks of about 1 MiB; a short write marks it failed.
class TPxmOut {
 public:
  explicit TPxmOut(TStream& Stream) : fStream(Stream) { fBuf.reserve(kBlock); }
  ~TPxmOut() {
    try {
      Flush();
    } catch (...) {
    }
  }
  void Put(const void* Data, int64_t Count) {
    if (fFailed) return;
    const auto* p = static_cast<const uint8_t*>(Data);
    fBuf.insert(fBuf.end(), p, p + Count);
    if (fBuf.size() >= kBlock) Flush();
  }
  void Flush() {
    if (fFailed || fBuf.empty()) return;
    if (fStream.Write(fBuf.data(), int64_t(fBuf.size())) != int64_t(fBuf.size())) fFailed = true;
    fBuf.clear();
  }
  bool Failed() const { return fFailed; }

 private:
  static constexpr size_t kBlock = size_t(1) << 20;
  TStream& fStream;
  std::vector<uint8_t> fBuf;
  bool fFailed = false;
};

}  // namespace varnix
