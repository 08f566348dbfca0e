/*
 * Answers questions about memory and folders from sysconf, the cgroup files, the environment and
 * stat, and creates nothing on disk. The memory figure starts as the machine's total, is lowered
 * to the tightest cgroup limit and is then kept for the life of the process. The desktop and
 * pictures folders take the same path: HOME gives the location of the user-dirs file,
 * VNReadUserDir looks up the key, and a fixed name under HOME serves when that yields nothing.
 */
#include "platform/VNSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/VNBase.h"

namespace varnix {

namespace {

// An unset variable and an empty one give the same answer.
std::string Env(const char* Name) {
  const char* v = std::getenv(Name);
  return v ? std::string(v) : std::string();
}

// memory.max of a cgroup directory: bytes, or -1 for "max" / unreadable.
int64_t ReadMemoryMax(const std::string& Dir) {
  std::ifstream f(Dir + "/memory.max");
  std::string s;
  // The digit test turns "max" away; a number too large for stoll throws and is caught below, so
  // it too counts as no limit.
  if (!f || !(f >> s) || s.empty() || !std::all_of(s.begin(), s.end(), ::isdigit)) return -1;
  try {
    return int64_t(std::stoll(s));
  } catch (...) {
    return -1;
  }
}

int64_t CgroupLimit() {
  std::ifstream f("/proc/self/cgroup");
  std::string line, path;
  bool found = false;
  while (std::getline(f, line)) {
    // The cgroup v2 entry has the form "0::/a/b", which leaves the path "/a/b"; v1 entries start
    // with other text.
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      found = true;
      break;
    }
  }
  if (!found) return -1;
  int64_t best = -1;
  // Walk from the own group up to the root: the smallest limit wins.
  while (true) {
    // The root is passed as an empty path to avoid a double slash. For "/a/b" the directories read
    // are those of /a/b, /a and the root.
    int64_t v = ReadMemoryMax("/sys/fs/cgroup" + (path == "/" ? std::string() : path));
    if (v >= 0 && (best < 0 || v < best)) best = v;
    if (path.empty() || path == "/") break;
    size_t p = path.find_last_of('/');
    // A slash at position 0 means the parent is the root, which gets one more pass before the loop
    // ends.
    path = p == 0 || p == std::string::npos ? std::string("/") : path.substr(0, p);
  }
  return best;
}

}  // namespace

namespace {
int64_t ComputePhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  int64_t total = (pages > 0 && pageSize > 0) ? int64_t(pages) * int64_t(pageSize) : 0;
  int64_t limit = CgroupLimit();
  // An unknown total (0) takes the limit as it is; a limit of 0 is ignored.
  if (limit > 0 && (total == 0 || limit < total)) total = limit;
  return total;
}
}  // namespace

// Read once: every new bitmap asks for it.
int64_t VNPhysicalMemory() {
  // The static is initialised once even when threads race for it; a limit changed later is not
  // noticed.
  static const int64_t total = ComputePhysicalMemory();
  return total;
}

std::string VNTempFolder(const std::string& TempPath) {
  if (!TempPath.empty()) return TempPath;
  std::string t = Env("TMPDIR");
  // TMPDIR counts when it names an existing directory, whereas a TempPath from the caller is taken
  // untested.
  if (!t.empty() && DirectoryExists(t)) return t;
  return "/tmp";
}

bool FileExists(const std::string& FileName) {
  struct stat st;
  if (FileName.empty() || ::stat(FileName.c_str(), &st) != 0) return false;
  // Devices, sockets and FIFOs therefore count as existing files.
  return !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& Directory) {
  struct stat st;
  if (Directory.empty() || ::stat(Directory.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

std::string IncludeTrailingPathDelimiter(const std::string& Path) {
  if (Path.empty() || Path.back() == '/') return Path;
  return Path + '/';
}

std::string VNReadUserDir(const std::string& ConfigFile, const std::string& Key, const std::string& Home) {
  std::ifstream f(ConfigFile);
  std::string line;
  std::string result;
  while (std::getline(f, line)) {
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line[p] == '#') continue;
    if (line.compare(p, Key.size(), Key) != 0) continue;
    size_t eq = p + Key.size();
    // The '=' must follow the key at once, so XDG_DESKTOP_DIR does not match a line for a longer
    // key that starts the same way.
    if (eq >= line.size() || line[eq] != '=') continue;
    std::string v = line.substr(eq + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    // Quotes go before $HOME is expanded: "$HOME/Desk" in quotes with Home /home/u becomes
    // /home/u/Desk. When a key occurs twice, the last absolute value wins.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = Home + v.substr(5);
    else if (v.rfind("${HOME}", 0) == 0) v = Home + v.substr(7);
    // Only absolute paths are meaningful in that file.
    if (!v.empty() && v[0] == '/') result = v;
  }
  return result;
}

namespace {
std::string UserDirsFile(const std::string& Home) {
  std::string cfg = Env("XDG_CONFIG_HOME");
  if (cfg.empty()) cfg = Home + "/.config";
  return cfg + "/user-dirs.dirs";
}
}  // namespace

std::string VNDesktopFolder() {
  std::string home = Env("HOME");
  if (home.empty()) throw EVNException("Could not find Desktop folder location.");
  std::string d = VNReadUserDir(UserDirsFile(home), "XDG_DESKTOP_DIR", home);
  return d.empty() ? home + "/Desktop" : d;
}

std::string VNPicturesFolder() {
  std::string home = Env("HOME");
  // Answers an empty text without HOME, where VNDesktopFolder raises.
  if (home.empty()) return std::string();
  std::string d = VNReadUserDir(UserDirsFile(home), "XDG_PICTURES_DIR", home);
  return d.empty() ? home + "/Pictures" : d;
}

}  // namespace varnix
