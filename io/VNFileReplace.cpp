#include "io/VNFileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "platform/VNSignals.h"
#include "platform/VNStreams.h"

namespace varnix {
namespace {

bool WriteInPlace(const std::string& FileName, const std::function<bool(TStream&)>& Write) {
  // The whole file is made in memory first: writers may seek back, which a pipe cannot, and a
  // failed save must not leave half a picture in the target.
  TMemoryStream buffer;
  if (!Write(buffer)) return false;
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(err));
  }
  const uint8_t* p = buffer.Memory();
  size_t left = size_t(buffer.Size());
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw EInOutError("Cannot write file \"" + FileName + "\". " + std::strerror(err));
    }
    p += n;
    left -= size_t(n);
  }
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    throw EInOutError("Cannot write file \"" + FileName + "\". " + std::strerror(err));
  }
  return true;
}

}  // namespace

bool VNReplaceFile(const std::string& FileName, const std::function<bool(TStream&)>& Write) {
  namespace fs = std::filesystem;
  // Only a regular file is replaced. Anything else that exists under the name (a device, a FIFO,
  // a terminal, also behind links) is not ours to replace: it gets the finished bytes written to it.
  struct stat existing {};
  if (::stat(FileName.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
    return WriteInPlace(FileName, Write);
  }
  // Write beside the file a link points to (also one not made yet), so that the link stays a link.
  std::string target = FileName;
  std::error_code ec;
  if (fs::is_symlink(fs::path(FileName), ec)) {
    fs::path p(FileName);
    for (int hops = 0; fs::is_symlink(p, ec); ++hops) {
      const fs::path to = fs::read_symlink(p, ec);
      if (ec || hops == 40)
        throw EFOpenError("Cannot create file \"" + FileName + "\". " + std::strerror(ec ? ec.value() : ELOOP));
      p = to.is_absolute() ? to : p.parent_path() / to;
    }
    const fs::path real = fs::weakly_canonical(p, ec);
    target = ec ? p.string() : real.string();
  }
  const fs::path tp(target);
  const std::string dir = tp.has_parent_path() ? tp.parent_path().string() : std::string(".");
  const std::string base = tp.filename().string();

  static std::mutex rngLock;
  static std::mt19937_64 rng{std::random_device{}()};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint64_t r;
    {
      std::lock_guard<std::mutex> lock(rngLock);
      r = rng();
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", static_cast<unsigned long long>(r & 0xFFFFFFFFFFFFull));
    temp = dir + "/." + base + suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw EFOpenError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
  // Tracked while it exists, so that a signal ending the program removes it too.
  struct TTracked {
    int Slot;
    ~TTracked() { VNUntrackTempFile(Slot); }
  } tracked{VNTrackTempFile(temp)};

  // A replaced file keeps its permissions.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 07777);
  ::close(fd);

  bool keep = false;
  int writeErr = 0;
  try {
    TFileStream stream(temp, fmOpenReadWrite | fmShareExclusive);
    try {
      keep = Write(stream);
    } catch (...) {
      writeErr = stream.WriteErrno();
      if (writeErr == 0) throw;
    }
    if (writeErr == 0) writeErr = stream.WriteErrno();
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // A write the device refused (full disk, file size limit, quota) fails the save with its
  // cause, whatever the writer made of the short write.
  if (writeErr != 0) {
    ::unlink(temp.c_str());
    throw EWriteError("Cannot write file \"" + FileName + "\". " + std::strerror(writeErr));
  }
  if (!keep) {
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw EInOutError("Cannot create file \"" + FileName + "\". " + std::strerror(err));
  }
  return true;
}

}  // namespace varnix
