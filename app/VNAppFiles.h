#pragma once
// File-system facts the window needs: existence tests, counting a folder's files, and the user's
// desktop and pictures folders. Paths are byte strings, never re-encoded.
#include <optional>
#include <string>

namespace varnix::app {

// Links followed: a directory exists when stat() says directory; a file when stat() succeeds
// and the entry is not a directory.
bool DirectoryExists(const std::string& Path);
bool FileExists(const std::string& Path);

// Wildcard match of a name against a mask with '*' and '?', ASCII case-insensitive. "*" and
// "*.*" match every name, also names without a dot.
bool MaskMatches(const std::string& Mask, const std::string& Name);

// Counts the entries of Directory whose names match Mask and that are not directories (links
// followed; a dangling link counts as a file; "." and ".." are skipped). Nothing is opened, so
// FIFOs and devices are counted without being touched. A folder that cannot be read counts 0.
int CountDirectoryFiles(const std::string& Directory, const std::string& Mask);

// The folder the user-dirs configuration names for Key ("XDG_DESKTOP_DIR", "XDG_PICTURES_DIR"),
// else $HOME/Fallback; empty optional when there is no $HOME. Not created, no trailing '/'.
std::optional<std::string> UserDirectory(const std::string& Key, const std::string& Fallback);

// Appends '/' unless Path is empty or already ends with one.
std::string IncludeTrailingPathDelimiter(const std::string& Path);

}  // namespace varnix::app
