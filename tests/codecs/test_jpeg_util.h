#pragma once
// Helpers of the JPEG tests: a reference decode with libjpeg itself, file and bitmap helpers.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpegfilt/jpegfilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNProgress.h"
#include "platform/VNStreams.h"

namespace varnix::test {

inline std::vector<uint8_t> ReadFileBytes(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// What libjpeg gives for a file with its default decoding choices (islow DCT, fancy
// upsampling): rows of OutComponents bytes, top to bottom.
struct TRefImage {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  J_COLOR_SPACE fileSpace = JCS_UNKNOWN;
  std::vector<uint8_t> pixels;
};

namespace detail {
struct TRefErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
inline void RefErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<TRefErr*>(c->err)->jump, 1); }
inline void RefQuiet(j_common_ptr, int) {}

// C-style: no object with a destructor lives in this frame.
inline bool RefDecodeInto(const uint8_t* Data, size_t Size, int Denom, bool CMYKOut, TRefImage* Out,
                          jpeg_decompress_struct* ci, TRefErr* err) {
  ci->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = RefErrorExit;
  err->pub.emit_message = RefQuiet;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  jpeg_create_decompress(ci);
  jpeg_mem_src(ci, Data, static_cast<unsigned long>(Size));
  jpeg_read_header(ci, TRUE);
  Out->fileSpace = ci->jpeg_color_space;
  ci->scale_num = 1;
  ci->scale_denom = unsigned(Denom);
  ci->out_color_space = CMYKOut ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(ci);
  Out->width = int(ci->output_width);
  Out->height = int(ci->output_height);
  Out->components = ci->output_components;
  Out->pixels.resize(size_t(Out->width) * Out->height * Out->components);
  while (ci->output_scanline < ci->output_height) {
    JSAMPROW row = Out->pixels.data() + size_t(ci->output_scanline) * Out->width * Out->components;
    jpeg_read_scanlines(ci, &row, 1);
  }
  jpeg_finish_decompress(ci);
  jpeg_destroy_decompress(ci);
  return true;
}
}  // namespace detail

// Reference decode to b, g, r (or to the file's CMYK bytes for CMYK and YCCK files with CMYKOut).
inline TRefImage RefDecode(const std::vector<uint8_t>& Data, int Denom = 1, bool CMYKOut = false) {
  TRefImage out;
  jpeg_decompress_struct ci;
  detail::TRefErr err;
  out.ok = !Data.empty() && detail::RefDecodeInto(Data.data(), Data.size(), Denom, CMYKOut, &out, &ci, &err);
  return out;
}

// The bitmap's rows without padding.
inline std::vector<uint8_t> BitmapBytes(TVNBitmap& Bmp) {
  const size_t rowBytes = size_t(VNRowLen(Bmp.Width(), Bmp.BitCount(), 8));
  std::vector<uint8_t> out(rowBytes * size_t(Bmp.Height()));
  for (int y = 0; y < Bmp.Height(); ++y) std::memcpy(out.data() + rowBytes * size_t(y), Bmp.ScanLine(y), rowBytes);
  return out;
}

// Mean absolute difference of two byte images of the same size (255 when the sizes differ).
inline double MeanAbsDiff(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  if (A.size() != B.size() || A.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < A.size(); ++i) sum += std::abs(int(A[i]) - int(B[i]));
  return sum / double(A.size());
}

// A smooth colour picture (b, g, r vary with x and y), so that JPEG round trips stay close.
inline std::unique_ptr<TVNBitmap> MakeGradient(int W, int H) {
  auto bmp = std::make_unique<TVNBitmap>();
  bmp->Allocate(W, H, vn24RGB);
  for (int y = 0; y < H; ++y) {
    uint8_t* row = bmp->ScanLine(y);
    for (int x = 0; x < W; ++x) {
      row[3 * x] = uint8_t(x * 255 / std::max(1, W - 1));
      row[3 * x + 1] = uint8_t(y * 255 / std::max(1, H - 1));
      row[3 * x + 2] = uint8_t((x + y) * 255 / std::max(1, W + H - 2));
    }
  }
  return bmp;
}

// Encodes through the writer as the save core calls it; Aborted tells how it ended.
// Without Prepare the marker list is written as it is (no IPTC, XMP or annotation rebuild).
inline std::vector<uint8_t> EncodeJpeg(TVNBitmap& Bmp, TIOParams& Params, bool* Aborted = nullptr, bool Prepare = true) {
  TMemoryStream ms;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  if (Prepare) PrepareJpegSave(Bmp, Params);
  SaveJpegImage(ms, Bmp, Params, progress);
  if (Aborted) *Aborted = aborting;
  return ms.Data();
}

// Decodes with the load core's arguments (metadata read, ICC collected); answers !aborting.
inline bool DecodeJpeg(const std::vector<uint8_t>& Data, TVNBitmap& Bmp, TIOParams& Params, bool ParamsOnly = false,
                       int LineLimit = -1) {
  TReadOnlyMemoryStream ms(Data.data(), int64_t(Data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  Params.ResetInfo(0);
  LoadJpegImage(ms, nullptr, Bmp, Params.NativePixelFormat(), LineLimit, true, true, false, true, false, ParamsOnly,
                progress, Params);
  return !aborting;
}

}  // namespace varnix::test
