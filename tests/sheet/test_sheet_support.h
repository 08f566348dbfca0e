#pragma once
// Fixtures of the composer tests: a component over its own store of solid images, and page
// pixel probes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"
#include "platform/VNBase.h"
#include "sheet/VNSheet.h"

namespace varnix::test {

// A distinct colour for image i, neither white nor black nor grey, and far from its neighbours.
inline TColor SheetColor(int i) {
  const int r = 40 + (i * 67) % 180, g = 30 + (i * 113) % 190, b = 20 + (i * 151) % 200;
  return TColor(r | (g << 8) | (b << 16));
}

// The colour of a vn24RGB pixel, as a TColor.
inline TColor PixelAt(TVNBitmap& B, int x, int y) {
  const uint8_t* p = B.ScanLine(y) + 3 * x;
  return TColor(p[2] | (p[1] << 8) | (p[0] << 16));
}

inline std::string Hex(TColor c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06X", unsigned(c));
  return buf;
}

// Appends Count solid Width x Height images of SheetColor(First + i) to the component's store.
inline void AddSolidImages(TVarnixMIO& MIO, int Count, int Width = 100, int Height = 100, int First = 0) {
  for (int i = 0; i < Count; ++i) {
    TVNBitmap b(Width, Height, vn24RGB);
    b.Fill(double(SheetColor(First + i)));
    MIO.MultiBitmap().AppendImage(&b);
  }
}

// What the component reports: progress values as numbers, finishes as -1.
struct TEventLog {
  std::vector<int> Events;
  void Attach(TVarnixMIO& MIO) {
    MIO.OnProgress = [this](TObject*, int per) { Events.push_back(per); };
    MIO.OnFinishWork = [this](TObject*) { Events.push_back(-1); };
  }
  int Finishes() const {
    int n = 0;
    for (int e : Events) n += e == -1;
    return n;
  }
};

// Loads a written page; fails the test when it cannot.
inline std::unique_ptr<TVNBitmap> LoadPage(const std::string& File) {
  auto b = std::make_unique<TVNBitmap>();
  auto io = TVarnixIO::CreateFromBitmap(*b);
  EXPECT_TRUE(io->LoadFromFile(File, true)) << File;
  if (b->PixelFormat() != vn24RGB) b->SetPixelFormat(vn24RGB);
  return b;
}

// The page composer arguments of the main window, on a page of the given size.
inline TVNSheetFileArgs WindowArgs(const std::string& FileName, int Width = 1920, int Height = 1080) {
  TVNSheetFileArgs a;
  a.sFilename = FileName;
  a.iImageWidth = Width;
  a.iImageHeight = Height;
  return a;
}

}  // namespace varnix::test
