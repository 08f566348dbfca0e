/*
 * Moves bytes between callers and file descriptors, growable memory, caller-owned memory or
 * another stream seen through a buffer. The base class builds its strict transfers and CopyFrom on
 * the virtual Read and Write: those answer a short count at the end or on an error, and ReadBuffer
 * and WriteBuffer turn it into an exception. Each concrete stream keeps its own fPos, which Seek
 * stops at 0 but not at the size, so reads have to cope with a position past the end. Nothing here
 * locks, so a stream shared between threads needs a lock outside.
 */
#include "platform/VNStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnix {

// Default for streams of fixed size; TReadOnlyMemoryStream and TVNBufferedReadStream do not
// override it and so raise here.
void TStream::SetSize(int64_t) { throw EVNException("Stream cannot change its size"); }

// Measures by seeking to the end and back. A class whose Seek handles soEnd by calling Size must
// override this one, as TFileStream does with fstat, or the two would call each other without end.
int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t end = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return end;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  if (Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  if (Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  // Zero asks for the whole source, which is rewound first. An empty source leaves Count at 0, so
  // the loop does not run and the answer is 0.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  // At least 1 byte and at most 1 MiB at a time: 3000000 bytes go as 1048576, 1048576 and 902848.
  std::vector<uint8_t> buf(size_t(std::min<int64_t>(std::max<int64_t>(Count, 1), 1 << 20)));
  int64_t done = 0;
  while (done < Count) {
    int64_t n = std::min<int64_t>(Count - done, int64_t(buf.size()));
    // A source that ends early raises here, after the earlier chunks have already been written.
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode) : fFileName(FileName) {
  // The second test also accepts fmCreate combined with share bits, such as 0xFF20.
  if (Mode == fmCreate || (Mode & 0xFF00) == fmCreate) {
    fFd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fFd < 0)
      throw EFOpenError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
    return;
  }
  int acc = Mode & 3;
  // The share bits play no part in the choice: fmOpenRead | fmShareDenyWrite is 0x0020, whose low
  // two bits give read-only.
  int flags = (acc == fmOpenWrite ? O_WRONLY : acc == fmOpenReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  // O_NONBLOCK keeps open() of a FIFO from blocking; regular files ignore it once cleared.
  fFd = ::open(FileName.c_str(), flags | O_NONBLOCK);
  if (fFd < 0)
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
  struct stat st {};
  // The test is made on the open descriptor, so it concerns the very file that will be read. The
  // descriptor is closed by hand because the destructor does not run when a constructor throws.
  if (fstat(fFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fFd);
    fFd = -1;
    throw EFOpenError("Cannot open file \"" + FileName + "\". Not a regular file");
  }
  int fl = fcntl(fFd, F_GETFL);
  if (fl >= 0) fcntl(fFd, F_SETFL, fl & ~O_NONBLOCK);
}

TFileStream::~TFileStream() {
  if (fFd >= 0) ::close(fFd);
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  while (done < Count) {
    // pread takes the offset explicitly, so fPos is the one position that counts and the
    // descriptor's own offset stays unused. A request is cut to 1 GiB per call, a signal
    // interruption is retried, and end of file or an error ends the loop with a short count.
    ssize_t n = ::pread(fFd, p + done, size_t(std::min<int64_t>(Count - done, 1 << 30)), off_t(fPos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  fPos += done;
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (done < Count) {
    ssize_t n = ::pwrite(fFd, p + done, size_t(std::min<int64_t>(Count - done, 1 << 30)), off_t(fPos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress at all is a full device as well.
      if (fWriteErrno == 0) fWriteErrno = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  // Advances by what was really written, so after a short write the position stands just behind
  // the last stored byte.
  fPos += done;
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : Size();
  int64_t np = base + Offset;
  // There is no upper limit: a later write beyond the end extends the file and leaves a gap that
  // reads as zeros.
  if (np < 0) np = 0;
  fPos = np;
  return fPos;
}

int64_t TFileStream::Size() {
  struct stat st {};
  if (fstat(fFd, &st) != 0) return 0;
  return int64_t(st.st_size);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (ftruncate(fFd, off_t(NewSize)) != 0) {
    if (fWriteErrno == 0) fWriteErrno = errno;
    throw EWriteError("Unable to set the size of " + fFileName + ". " + std::strerror(errno));
  }
  if (fPos > NewSize) fPos = NewSize;
}

// ---- TMemoryStream ----

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || fPos >= int64_t(fData.size())) return 0;
  int64_t n = std::min<int64_t>(Count, int64_t(fData.size()) - fPos);
  std::memcpy(Buffer, fData.data() + fPos, size_t(n));
  fPos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // A position past the end is filled up with zeros: with 4 bytes held and fPos 10, writing 2
  // bytes grows the data to 12 and leaves bytes 4 to 9 zero.
  if (fPos + Count > int64_t(fData.size())) fData.resize(size_t(fPos + Count));
  std::memcpy(fData.data() + fPos, Buffer, size_t(Count));
  fPos += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : int64_t(fData.size());
  fPos = std::max<int64_t>(0, base + Offset);
  return fPos;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  fData.resize(size_t(std::max<int64_t>(0, NewSize)));
  if (fPos > NewSize) fPos = NewSize;
}

void TMemoryStream::LoadFromStream(TStream& Source) {
  Source.SetPosition(0);
  int64_t n = Source.Size();
  fData.resize(size_t(n));
  // The old contents are already gone at this point, so a short source raises and leaves this
  // stream without them.
  Source.ReadBuffer(fData.data(), n);
  fPos = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f);
}

// Writes the data from its first byte whatever fPos is, and leaves fPos alone.
void TMemoryStream::SaveToStream(TStream& Dest) { Dest.WriteBuffer(fData.data(), int64_t(fData.size())); }

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream f(FileName, fmCreate);
  SaveToStream(f);
}

// ---- TReadOnlyMemoryStream ----

int64_t TReadOnlyMemoryStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0 || fPos >= fSize) return 0;
  int64_t n = std::min(Count, fSize - fPos);
  std::memcpy(Buffer, fData + fPos, size_t(n));
  fPos += n;
  return n;
}

int64_t TReadOnlyMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : fSize;
  fPos = std::max<int64_t>(0, base + Offset);
  return fPos;
}

// ---- TVNBufferedReadStream ----

TVNBufferedReadStream::TVNBufferedReadStream(TStream& Source, int64_t BufferSize)
    : fSource(Source), fBuf(size_t(std::max<int64_t>(BufferSize, 4096))) {
  // Starts where the source stands. fBufLen is still 0, so the first small read fills the buffer.
  fPos = Source.Position();
  fBufStart = fPos;
}

int64_t TVNBufferedReadStream::Read(void* Buffer, int64_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    // The buffer serves the read while fPos lies within the source range fBufStart to fBufStart +
    // fBufLen, the end excluded.
    if (fPos >= fBufStart && fPos < fBufStart + fBufLen) {
      int64_t off = fPos - fBufStart;
      int64_t n = std::min(Count - done, fBufLen - off);
      std::memcpy(out + done, fBuf.data() + off, size_t(n));
      done += n;
      fPos += n;
      continue;
    }
    if (Count - done >= int64_t(fBuf.size())) {  // large reads bypass the buffer
      // Seek changes just fPos, so the source has to be positioned before it is touched. The
      // buffer keeps its old range, which still describes its bytes.
      fSource.SetPosition(fPos);
      int64_t n = fSource.Read(out + done, Count - done);
      if (n <= 0) break;
      done += n;
      fPos += n;
      continue;
    }
    fSource.SetPosition(fPos);
    fBufStart = fPos;
    fBufLen = std::max<int64_t>(0, fSource.Read(fBuf.data(), int64_t(fBuf.size())));
    if (fBufLen == 0) break;
  }
  return done;
}

int64_t TVNBufferedReadStream::Write(const void* Buffer, int64_t Count) {
  // The buffered bytes may be the ones being overwritten, so they are dropped before the write.
  fBufLen = 0;
  fSource.SetPosition(fPos);
  int64_t n = fSource.Write(Buffer, Count);
  fPos += std::max<int64_t>(0, n);
  return n;
}

int64_t TVNBufferedReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : fSource.Size();
  // The buffer is kept, so a short step back inside its range is served without reading the source
  // again.
  fPos = std::max<int64_t>(0, base + Offset);
  return fPos;
}

}  // namespace varnix
