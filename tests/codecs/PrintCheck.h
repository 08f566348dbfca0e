#pragma once
// Shared by the PostScript and PDF writer tests: runs the outside checkers (qpdf, poppler,
// Ghostscript) on written files and reads their renderings back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"

namespace printcheck {

using namespace varnix;

inline bool HaveTool(const std::string& Tool) {
  return std::system(("command -v " + Tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Output (stdout and stderr) of a shell command and its exit status.
struct TRun {
  std::string Out;
  int Status = -1;
};

inline TRun RunCommand(const std::string& Command) {
  TRun r;
  FILE* p = popen((Command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.Out.append(buf, n);
  r.Status = pclose(p);
  return r;
}

inline std::string FileText(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string TempPath(const std::string& Name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vn-print-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  return (dir / Name).string();
}

// Loads a PNG rendering as vn24RGB.
inline bool LoadPng(const std::string& Path, TVNBitmap& Out) {
  auto io = TVarnixIO::CreateFromBitmap(Out);
  io->LoadFromFilePNG(Path);
  if (io->Aborting()) return false;
  if (Out.PixelFormat() != vn24RGB) Out.SetPixelFormat(vn24RGB);
  return true;
}

// Renders page Page (from 1) of a PDF with poppler at Dpi. Poppler smooths images drawn at less
// than four times their size, so the page is rendered at four times Dpi and the centre of every
// 4 x 4 block is taken.
inline bool RenderPdf(const std::string& Pdf, int Page, int Dpi, TVNBitmap& Out) {
  const std::string stem = Pdf + ".p" + std::to_string(Page);
  const TRun r = RunCommand("pdftoppm -png -singlefile -r " + std::to_string(Dpi * 4) + " -f " + std::to_string(Page) +
                            " -l " + std::to_string(Page) + " '" + Pdf + "' '" + stem + "'");
  TVNBitmap big;
  if (r.Status != 0 || !LoadPng(stem + ".png", big)) return false;
  Out.Allocate(big.Width() / 4, big.Height() / 4, vn24RGB);
  for (int y = 0; y < Out.Height(); ++y)
    for (int x = 0; x < Out.Width(); ++x) Out.SetPixels_vn24RGB(x, y, big.Pixels(x * 4 + 2, y * 4 + 2));
  return true;
}

// Renders page Page of a PostScript or PDF file with Ghostscript at Dpi. PostScript states its
// paper only in its bounding box, so PaperW x PaperH points (when given) fix the device's page.
inline bool RenderGs(const std::string& File, int Page, int Dpi, TVNBitmap& Out, int PaperW = 0, int PaperH = 0) {
  const std::string png = File + ".gs" + std::to_string(Page) + ".png";
  const std::string paper = PaperW > 0 ? " -dFIXEDMEDIA -dDEVICEWIDTHPOINTS=" + std::to_string(PaperW) +
                                             " -dDEVICEHEIGHTPOINTS=" + std::to_string(PaperH)
                                       : std::string();
  const TRun r = RunCommand("gs -dSAFER -dBATCH -dNOPAUSE -q -sDEVICE=png16m" + paper + " -r" + std::to_string(Dpi) +
                     " -dFirstPage=" + std::to_string(Page) + " -dLastPage=" + std::to_string(Page) +
                     " -sOutputFile='" + png + "' '" + File + "'");
  return r.Status == 0 && LoadPng(png, Out);
}

// Largest channel difference between Expected and the top-left of Rendered (-1: too small).
inline int MaxDiff(TVNBitmap& Expected, TVNBitmap& Rendered) {
  if (Rendered.Width() < Expected.Width() || Rendered.Height() < Expected.Height()) return -1;
  int worst = 0;
  for (int y = 0; y < Expected.Height(); ++y)
    for (int x = 0; x < Expected.Width(); ++x) {
      const TRGB a = Expected.Pixels(x, y), b = Rendered.Pixels(x, y);
      worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
    }
  return worst;
}

// Mean channel difference over Expected (large when the rendering is too small).
inline double MeanDiff(TVNBitmap& Expected, TVNBitmap& Rendered) {
  if (Rendered.Width() < Expected.Width() || Rendered.Height() < Expected.Height()) return 1e9;
  double sum = 0;
  for (int y = 0; y < Expected.Height(); ++y)
    for (int x = 0; x < Expected.Width(); ++x) {
      const TRGB a = Expected.Pixels(x, y), b = Rendered.Pixels(x, y);
      sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
    }
  return sum / (3.0 * Expected.Width() * Expected.Height());
}

// A colour picture with edges, flat areas and a gradient; a 1-bit picture with runs and dots.
inline void PaintColour(TVNBitmap& B, int W, int H) {
  B.Allocate(W, H, vn24RGB);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      TRGB c;
      if (x < W / 3) c = CreateRGB(uint8_t(x * 255 / W), uint8_t(y * 255 / H), 40);
      else if (x < 2 * W / 3) c = ((x / 4 + y / 4) % 2) ? CreateRGB(255, 0, 0) : CreateRGB(0, 0, 255);
      else c = CreateRGB(10, 200, 30);
      B.SetPixels_vn24RGB(x, y, c);
    }
}

inline void PaintMono(TVNBitmap& B, int W, int H) {
  B.Allocate(W, H, vn1g);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) B.SetPixels_vn1g(x, y, !((x % 7 == 0) || (y > H / 2 && x < y) || x * y % 11 == 3));
}

}  // namespace printcheck
