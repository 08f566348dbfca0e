#pragma once
// Byte streams used by every codec: file streams on POSIX descriptors, memory streams and a
// buffered read stream. ReadBuffer/WriteBuffer raise on short transfers; Read/Write answer the
// count actually moved.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VNBase.h"

namespace varnix {

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual void SetSize(int64_t NewSize);

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  virtual int64_t Size();

  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes from Source (0 = the whole source from its start); answers the count.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// File open modes (combinable like the toolkit's): a creation mode or an access mode.
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,
  fmShareDenyNone = 0x0040,
  fmShareDenyWrite = 0x0020,
  fmShareExclusive = 0x0010,
};

class TFileStream : public TStream {
 public:
  // Raises EFOpenError ("Cannot open file \"name\"...") when the file cannot be opened.
  // Non-regular files (FIFOs, devices) are refused so that a read never blocks forever.
  TFileStream(const std::string& FileName, uint16_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t Size() override;
  const std::string& FileName() const { return fFileName; }
  int Handle() const { return fFd; }
  // The errno of the first write that failed (ENOSPC, EFBIG, EIO ...), 0 while every write went
  // through: writers that turn a short write into a failed save leave the cause here.
  int WriteErrno() const { return fWriteErrno; }

 private:
  std::string fFileName;
  int fFd = -1;
  int64_t fPos = 0;
  int fWriteErrno = 0;
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t Size() override { return int64_t(fData.size()); }
  void Clear() { fData.clear(); fPos = 0; }
  uint8_t* Memory() { return fData.data(); }
  const std::vector<uint8_t>& Data() const { return fData; }
  void LoadFromStream(TStream& Source);
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);
  void SaveToStream(TStream& Dest);

 private:
  std::vector<uint8_t> fData;
  int64_t fPos = 0;
};

// Read-only stream over caller-owned memory (no copy).
class TReadOnlyMemoryStream : public TStream {
 public:
  TReadOnlyMemoryStream(const void* Data, int64_t Size) : fData(static_cast<const uint8_t*>(Data)), fSize(Size) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* /*Buffer*/, int64_t /*Count*/) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize; }

 private:
  const uint8_t* fData;
  int64_t fSize;
  int64_t fPos = 0;
};

// Buffered reading over another stream (not owned); writes and seeks pass through.
class TVNBufferedReadStream : public TStream {
 public:
  explicit TVNBufferedReadStream(TStream& Source, int64_t BufferSize = 65536);
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSource.Size(); }

 private:
  TStream& fSource;
  std::vector<uint8_t> fBuf;
  int64_t fBufStart = 0;  // source position of fBuf[0]
  int64_t fBufLen = 0;
  int64_t fPos = 0;
};

}  // namespace varnix
