#pragma once
// Temporary file that backs image rows: created fresh and private (mode 0600, never following a
// link), gone from the file system as soon as it is closed, read and written by position.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnix {

class TVNFileBuffer {
 public:
  TVNFileBuffer() = default;
  ~TVNFileBuffer();
  TVNFileBuffer(const TVNFileBuffer&) = delete;
  TVNFileBuffer& operator=(const TVNFileBuffer&) = delete;

  // Creates the temporary file with length Size (sparse). Descriptor names the owner ("IMG" for
  // bitmaps; empty gives "~vntemp"); TempPath empty means the system temporary folder. Raises
  // EInOutError "Unable to create <name>" when the file cannot be made. Any previous file is closed.
  void AllocateFile(int64_t Size, const std::string& Descriptor = "IMG", const std::string& TempPath = "");
  // Closes (and so deletes) the file and frees every paged-in buffer without writing it back.
  void DeAllocate();
  bool IsAllocated() const { return fHandle >= 0; }
  int64_t Size() const { return fSize; }
  // Name drawn for the file (it is unlinked at once, or never linked at all).
  const std::string& FileName() const { return fFileName; }
  int Handle() const { return fHandle; }

  // Pages Size bytes at Position into a fresh buffer, reading them when Read is set; the buffer is
  // written back on UnMap when Write is set. Answers nullptr when the range is outside the file,
  // the buffer cannot be allocated or the read fails.
  void* Map(int64_t Position, int64_t Size, bool Read, bool Write);
  // Pages a buffer out (writing it back when it was mapped for writing). Unknown pointers are
  // ignored. Answers false when the write-back failed.
  bool UnMap(void* Buffer);
  // Pages out every buffer still mapped; false when any write-back failed.
  bool UnMapAll();
  int MappedCount() const { return int(fMaps.size()); }
  // errno of the last failed page-in, write-back or WriteAt (0 when none failed).
  int LastError() const { return fLastError; }
  // Exchanges the files (and paged-in buffers) of two buffers.
  void Swap(TVNFileBuffer& Other) noexcept {
    std::swap(fHandle, Other.fHandle);
    std::swap(fSize, Other.fSize);
    std::swap(fLastError, Other.fLastError);
    fFileName.swap(Other.fFileName);
    fMaps.swap(Other.fMaps);
  }

  // Direct positional transfers; false on a short transfer or a range outside the file.
  bool ReadAt(int64_t Position, void* Buffer, int64_t Size);
  bool WriteAt(int64_t Position, const void* Buffer, int64_t Size);
  // Makes this file a copy of Source (same length and content). False on failure.
  bool CopyFrom(TVNFileBuffer& Source);
  // Changes the file's length (sparse growth; shrinking drops the tail). False on failure.
  bool SetSize(int64_t NewSize);

  // Builds a temporary file name: folder + Descriptor + "-" + 8 upper-case hex digits of a random
  // number below 2^31 + ".tmp". The folder gets a trailing '/'.
  static std::string MakeFileName(const std::string& Descriptor, const std::string& TempPath);
  // The folder used for TempPath (the system temporary folder when TempPath is empty).
  static std::string TempFolder(const std::string& TempPath);
  // Creates Name fresh for reading and writing, mode 0600; never opens an existing entry and never
  // follows a link. Answers the descriptor, or -1 (errno set).
  static int CreateExclusive(const std::string& Name);
  // Lets tests force the named-file path instead of an unnamed O_TMPFILE.
  static void SetUseUnnamedFiles(bool Use);

 private:
  struct TMap {
    int64_t Position;
    int64_t Size;
    std::unique_ptr<uint8_t[]> Buffer;
    bool Read, Write;
  };
  int fHandle = -1;
  int64_t fSize = 0;
  int fLastError = 0;
  std::string fFileName;
  std::vector<TMap> fMaps;
};

}  // namespace varnix
