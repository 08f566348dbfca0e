#include "app/VNAppFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace varnix::app {

bool DirectoryExists(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& Path) {
  struct stat st {};
  return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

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
    if (::fstatat(fd, e->d_name, &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
    } else if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // vanished between readdir and stat
    }
    ++count;
  }
  return count;
}

std::string IncludeTrailingPathDelimiter(const std::string& Path) {
  if (Path.empty() || Path.back() == '/') return Path;
  return Path + '/';
}

std::optional<std::string> UserDirectory(const std::string& Key, const std::string& Fallback) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::string homeDir = home;
  while (homeDir.size() > 1 && homeDir.back() == '/') homeDir.pop_back();

  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    config = x;
  else
    config = homeDir + "/.config";

  // Lines look like XDG_DESKTOP_DIR="$HOME/Desktop"; only "$HOME/..." and absolute paths count.
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (in && std::getline(in, line)) {
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line[p] == '#') continue;
    if (line.compare(p, Key.size(), Key) != 0) continue;
    p += Key.size();
    p = line.find_first_not_of(" \t", p);
    if (p == std::string::npos || line[p] != '=') continue;
    p = line.find_first_not_of(" \t", p + 1);
    if (p == std::string::npos || line[p] != '"') continue;
    const size_t q = line.find('"', p + 1);
    if (q == std::string::npos) continue;
    std::string value = line.substr(p + 1, q - p - 1);
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
      value = homeDir + value.substr(5);
    else if (value.empty() || value[0] != '/')
      continue;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
  }
  return homeDir + "/" + Fallback;
}

}  // namespace varnix::app
