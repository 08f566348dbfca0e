#pragma once
// Counting a folder's files for the window's "Images: " label. Paths are byte strings, never
// re-encoded.
#include <string>

namespace varnix::app {

// Wildcard match of a name against a mask with '*' and '?', ASCII case-insensitive. "*" and
// "*.*" match every name, also names without a dot.
bool MaskMatches(const std::string& Mask, const std::string& Name);

// Counts the entries of Directory whose names match Mask and that are not directories (links
// followed; a dangling link counts as a file; "." and ".." are skipped). Nothing is opened, so
// FIFOs and devices are counted without being touched. A folder that cannot be read counts 0.
int CountDirectoryFiles(const std::string& Directory, const std::string& Mask);

}  // namespace varnix::app
