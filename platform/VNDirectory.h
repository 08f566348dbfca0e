#pragma once
// Directory enumeration with attributes, in the file system's own order (not sorted).
#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnix {

// Attribute bits of TVNSearchRec::Attr.
inline constexpr uint32_t faReadOnly = 0x01;
inline constexpr uint32_t faHidden = 0x02;   // name begins with "."
inline constexpr uint32_t faSysFile = 0x04;  // neither a regular file nor a directory (FIFO, socket, device)
inline constexpr uint32_t faDirectory = 0x10;
inline constexpr uint32_t faSymLink = 0x400;
inline constexpr uint32_t faAnyFile = 0x1FF;

struct TVNSearchRec {
  std::string Name;  // bytes as stored, no folder
  int64_t Size = 0;
  uint32_t Attr = 0;
  // Local date-times as days since 1899-12-30 (0 when the file system has no such time).
  double Time = 0;            // last write
  double CreationTime = 0;    // birth time where the file system records it
  double LastAccessTime = 0;
  bool IsDirectory() const { return (Attr & faDirectory) != 0; }
  bool IsHidden() const { return (Attr & faHidden) != 0; }
  bool IsSystem() const { return (Attr & faSysFile) != 0; }
};

// "*" and "*.*" match every name; other masks use '*' and '?' with ASCII case folding.
bool VNMatchesMask(const std::string& Name, const std::string& Mask);

// Seconds and nanoseconds since the Unix epoch to a local date-time (days since 1899-12-30).
double VNUnixToDateTime(int64_t Seconds, int64_t Nanoseconds = 0);

// Find-first / find-next over one folder. "." and ".." are skipped; links are followed for the
// attributes (a dangling link counts as a file of size 0).
class TVNDirectoryReader {
 public:
  TVNDirectoryReader() = default;
  ~TVNDirectoryReader() { Close(); }
  TVNDirectoryReader(const TVNDirectoryReader&) = delete;
  TVNDirectoryReader& operator=(const TVNDirectoryReader&) = delete;

  // False when the folder cannot be opened.
  bool Open(const std::string& Directory, const std::string& Mask = "*");
  // Next entry that matches the mask; false at the end.
  bool Next(TVNSearchRec& Rec);
  void Close();

 private:
  DIR* fDir = nullptr;
  std::string fMask;
};

// All entries of a folder that match the mask, in enumeration order. Empty when it cannot be read.
std::vector<TVNSearchRec> VNListDirectory(const std::string& Directory, const std::string& Mask = "*");

}  // namespace varnix
