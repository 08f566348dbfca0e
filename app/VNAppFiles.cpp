/*
 * Counts the files of one directory whose names fit a wildcard mask. CountDirectoryFiles reads the
 * entries one by one, tests the name first and asks for the file type only when it matches.
 */
#include "app/VNAppFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace varnix::app {

namespace {

// Changes just A to Z, so bytes of multi-byte characters pass unaltered and must match exactly.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool Match(const char* m, const char* n) {
  // Iterative wildcard match with single back-tracking point for the last '*'.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (*m == '*') {
      star = m++;
      resume = n;
    } else if (*m == '?' || (*m && Fold(*m) == Fold(*n))) {
      ++m;
      ++n;
    } else if (star) {
      // The last '*' takes one more character and matching resumes behind it: for *.jpg and
      // a.b.jpg it grows from "a" to "a.b" before the rest fits.
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*m == '*') ++m;
  return *m == 0;
}

struct TDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool MaskMatches(const std::string& Mask, const std::string& Name) {
  if (Mask == "*" || Mask == "*.*") return true;
  return Match(Mask.c_str(), Name.c_str());
}

int CountDirectoryFiles(const std::string& Directory, const std::string& Mask) {
  std::unique_ptr<DIR, TDirCloser> dir(::opendir(Directory.empty() ? "." : Directory.c_str()));
  if (!dir) return 0;
  const int fd = ::dirfd(dir.get());
  int count = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!MaskMatches(Mask, name)) continue;
    struct stat st {};
    // Looked up relative to the open directory, so the path is not resolved again.
    if (::fstatat(fd, e->d_name, &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
    } else if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // vanished between readdir and stat
    }
    ++count;
  }
  return count;
}

}  // namespace varnix::app
