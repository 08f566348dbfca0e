#pragma once
// Folders of small image files for the thumbnail list's tests, and an image file writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "VNTestUtil.h"
#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMView.h"
#include "platform/VNDirectory.h"

namespace varnix::test {

// Writes a Width x Height vn24RGB gradient (colour depending on Seed) as FileType; false when
// the writer is not there.
inline bool WriteImage(const std::string& Path, int Width, int Height, TIOFileType FileType, int Seed = 0) {
  TVNBitmap bmp(Width, Height, vn24RGB);
  for (int y = 0; y < Height; ++y) {
    uint8_t* row = bmp.ScanLine(y);
    for (int x = 0; x < Width; ++x) {
      row[x * 3 + 0] = uint8_t(x * 255 / std::max(1, Width - 1));
      row[x * 3 + 1] = uint8_t(y * 255 / std::max(1, Height - 1));
      row[x * 3 + 2] = uint8_t(Seed * 37);
    }
  }
  auto io = TVarnixIO::CreateFromBitmap(bmp);
  try {
    io->SaveToFile(Path, FileType);
  } catch (...) {
    return false;
  }
  return !io->Aborting();
}

inline void WriteText(const std::string& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// File names of the list's entries (the part after the folder), in list order.
inline std::vector<std::string> EntryNames(TVNCustomMView& View) {
  std::vector<std::string> out;
  for (int i = 0; i < View.ImageCount(); ++i) {
    const std::string f = View.ImageFileName(i);
    out.push_back(f.substr(f.find_last_of('/') + 1));
  }
  return out;
}

inline std::set<std::string> EntrySet(TVNCustomMView& View) {
  const auto v = EntryNames(View);
  return std::set<std::string>(v.begin(), v.end());
}

// The names of a folder in the order the file system gives them.
inline std::vector<std::string> ReaddirOrder(const std::string& Folder) {
  std::vector<std::string> out;
  for (const TVNSearchRec& r : VNListDirectory(Folder, "*")) out.push_back(r.Name);
  return out;
}

// The window's fill: supported images only (detection by content) or every file.
inline void WindowFill(TVNCustomMView& View, const std::string& Folder, bool SupportedOnly) {
  View.FillFromDirectory(Folder, -1, !SupportedOnly, "", SupportedOnly, "", false, true, vndtNone, vndtNone,
                         vndtFilename, false, false, "");
}

}  // namespace varnix::test
