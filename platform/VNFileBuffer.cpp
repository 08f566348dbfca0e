/*
 * Keeps image rows in a temporary file and lends out windows of it as heap copies. AllocateFile
 * obtains the descriptor and sets the length; Map then fills a buffer and records it in fMaps, and
 * UnMap finds that record by pointer, writes the bytes back if the window was mapped for writing,
 * and frees it. ReadAt, WriteAt and CopyFrom go straight to the file, so they see changes made in
 * a window only after its UnMap. Two windows over the same range are independent copies, and the
 * one unmapped last wins.
 */
#include "platform/VNFileBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

#include "platform/VNBase.h"
#include "platform/VNSystem.h"

namespace varnix {

namespace {

std::atomic<bool> gUseUnnamed{true};

// The generator's state is shared between threads, hence the lock. The mask keeps 31 bits, so the
// result never exceeds 7FFFFFFF.
uint32_t NextRandom() {
  static std::mutex m;
  static std::mt19937 gen(std::random_device{}());
  std::lock_guard<std::mutex> lock(m);
  return uint32_t(gen() & 0x7FFFFFFFu);
}

bool FullPRead(int fd, void* buf, int64_t size, int64_t pos) {
  auto* p = static_cast<uint8_t*>(buf);
  // One pread may deliver less than asked, so pointer, remainder and position advance together
  // until nothing is left. A size of 0 succeeds at once.
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size_t(size), off_t(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // a short file or a device that takes nothing more
    if (n <= 0) return false;
    p += n;
    size -= n;
    pos += n;
  }
  return true;
}

bool FullPWrite(int fd, const void* buf, int64_t size, int64_t pos) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size_t(size), off_t(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // a short file or a device that takes nothing more
    if (n <= 0) return false;
    p += n;
    size -= n;
    pos += n;
  }
  return true;
}

}  // namespace

TVNFileBuffer::~TVNFileBuffer() { DeAllocate(); }

void TVNFileBuffer::SetUseUnnamedFiles(bool Use) { gUseUnnamed = Use; }

std::string TVNFileBuffer::TempFolder(const std::string& TempPath) { return VNTempFolder(TempPath); }

std::string TVNFileBuffer::MakeFileName(const std::string& Descriptor, const std::string& TempPath) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", unsigned(NextRandom()));
  return IncludeTrailingPathDelimiter(TempFolder(TempPath)) + (Descriptor.empty() ? "~vntemp" : Descriptor) +
         "-" + hex + ".tmp";
}

int TVNFileBuffer::CreateExclusive(const std::string& Name) {
  return ::open(Name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
}

void TVNFileBuffer::AllocateFile(int64_t Size, const std::string& Descriptor, const std::string& TempPath) {
  DeAllocate();
  if (Size < 0) Size = 0;
  const std::string folder = TempFolder(TempPath);
  // Drawn even when the file stays unnamed, because FileName and the error texts use it.
  std::string name = MakeFileName(Descriptor, TempPath);
  int fd = -1;
#ifdef O_TMPFILE
  if (gUseUnnamed) {
    // An unnamed file in the folder: nobody can open or replace it, and it vanishes on close.
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
#endif
  if (fd < 0) {
    // Named fallback: a fresh name, created exclusively (never through a link), unlinked at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      if (attempt) name = MakeFileName(Descriptor, TempPath);
      fd = CreateExclusive(name);
      // Only a name clash is worth another draw; a different error, such as a missing folder,
      // would just repeat.
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw EInOutError("Unable to create " + name + ". " + std::strerror(errno));
  if (::ftruncate(fd, off_t(Size)) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    throw EInOutError("Unable to create " + name + ". " + std::strerror(err));
  }
  // The members are set only after both steps succeed, so after a throw the object stays
  // unallocated, as DeAllocate left it.
  fHandle = fd;
  fSize = Size;
  fFileName = name;
}

void TVNFileBuffer::DeAllocate() {
  fMaps.clear();  // the file goes away with its content: nothing to write back
  if (fHandle >= 0) ::close(fHandle);
  fHandle = -1;
  fSize = 0;
  fLastError = 0;
  fFileName.clear();
}

void* TVNFileBuffer::Map(int64_t Position, int64_t Size, bool Read, bool Write) {
  // Comparing with fSize - Position avoids the overflow that Position + Size could cause. With
  // fSize 100 and Position 90, Size 10 passes and 11 is refused.
  if (fHandle < 0 || Position < 0 || Size <= 0 || Position > fSize || Size > fSize - Position) return nullptr;
  // 64 bytes of slack let callers read a whole word past the last pixel of a row.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(Size) + 64]);
  if (!buf) return nullptr;
  if (Read) {
    // A row that cannot be read is an error, never a blank row.
    if (!FullPRead(fHandle, buf.get(), Size, Position)) {
      fLastError = errno;
      return nullptr;
    }
  } else {
    // Without Read the window starts as zeros, so when Write is set, bytes the caller leaves alone
    // replace the file's old content with zeros.
    std::memset(buf.get(), 0, size_t(Size));
  }
  std::memset(buf.get() + Size, 0, 64);
  void* p = buf.get();
  fMaps.push_back(TMap{Position, Size, std::move(buf), Read, Write});
  return p;
}

bool TVNFileBuffer::UnMap(void* Buffer) {
  for (size_t i = fMaps.size(); i-- > 0;) {
    if (fMaps[i].Buffer.get() == Buffer) {
      bool ok = true;
      // The recorded Size excludes the 64 slack bytes, so they never reach the file.
      if (fMaps[i].Write) ok = FullPWrite(fHandle, Buffer, fMaps[i].Size, fMaps[i].Position);
      if (!ok) fLastError = errno;
      // The record goes even when the write failed, which lets the loop in UnMapAll end.
      fMaps.erase(fMaps.begin() + std::ptrdiff_t(i));
      return ok;
    }
  }
  return true;
}

// UnMap stands before "&& ok" so that it still runs for the remaining windows after one has
// failed.
bool TVNFileBuffer::UnMapAll() {
  bool ok = true;
  while (!fMaps.empty()) ok = UnMap(fMaps.back().Buffer.get()) && ok;
  return ok;
}

bool TVNFileBuffer::ReadAt(int64_t Position, void* Buffer, int64_t Size) {
  if (fHandle < 0 || Position < 0 || Size < 0 || Position > fSize || Size > fSize - Position) return false;
  return Size == 0 || FullPRead(fHandle, Buffer, Size, Position);
}

bool TVNFileBuffer::WriteAt(int64_t Position, const void* Buffer, int64_t Size) {
  if (fHandle < 0 || Position < 0 || Size < 0 || Position > fSize || Size > fSize - Position) return false;
  if (Size == 0 || FullPWrite(fHandle, Buffer, Size, Position)) return true;
  fLastError = errno;
  return false;
}

bool TVNFileBuffer::SetSize(int64_t NewSize) {
  if (fHandle < 0 || NewSize < 0) return false;
  if (::ftruncate(fHandle, off_t(NewSize)) != 0) return false;
  // The range checks rely on fSize, so it changes only once the file really has the new length.
  fSize = NewSize;
  return true;
}

bool TVNFileBuffer::CopyFrom(TVNFileBuffer& Source) {
  if (fHandle < 0 || Source.fHandle < 0 || &Source == this) return false;
  if (::ftruncate(fHandle, off_t(Source.fSize)) != 0) return false;
  fSize = Source.fSize;
  constexpr int64_t chunk = 1 << 20;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[chunk]);
  if (!buf) return false;
  for (int64_t pos = 0; pos < fSize; pos += chunk) {
    int64_t n = std::min(chunk, fSize - pos);
    // A source of 2.5 MiB moves in steps of 1, 1 and 0.5 MiB. A failure here leaves this file at
    // the new length with only part of the content copied.
    if (!FullPRead(Source.fHandle, buf.get(), n, pos) || !FullPWrite(fHandle, buf.get(), n, pos)) return false;
  }
  return true;
}

}  // namespace varnix
