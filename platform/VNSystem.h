#pragma once
// Facts about the machine and the user's folders, and existence tests.
#include <cstdint>
#include <string>

namespace varnix {

// Total physical memory in bytes, lowered to the cgroup v2 memory.max of this process (and of its
// parent groups) when that is a number. 0 when it cannot be obtained.
int64_t VNPhysicalMemory();

// The temporary folder: TempPath when it is not empty, else $TMPDIR, else /tmp. No trailing '/'
// is added or removed.
std::string VNTempFolder(const std::string& TempPath = "");

// Links are followed. A file exists when stat succeeds and it is not a directory.
bool FileExists(const std::string& FileName);
bool DirectoryExists(const std::string& Directory);

// Appends '/' unless the text already ends with one (an empty text stays empty).
std::string IncludeTrailingPathDelimiter(const std::string& Path);

// The user's desktop folder: XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config) with $HOME expanded, else $HOME/Desktop. The folder is not created. Raises
// EVNException "Could not find Desktop folder location." without $HOME.
std::string VNDesktopFolder();
// The user's pictures folder: XDG_PICTURES_DIR, else $HOME/Pictures; empty without $HOME.
std::string VNPicturesFolder();

// Value of a user-dirs.dirs key (for instance "XDG_DESKTOP_DIR") with $HOME expanded; empty when
// the file or key is missing. Exposed for tests.
std::string VNReadUserDir(const std::string& ConfigFile, const std::string& Key, const std::string& Home);

}  // namespace varnix
