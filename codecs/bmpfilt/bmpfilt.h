#pragma once
// Reader and writer of device-independent bitmaps (BMP, DIB, RLE files).
#include <cstdint>
#include <memory>

#include "io/VNCodecApi.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVNMask;

// Reads one bitmap from the stream's position into Bitmap and fills Params (size, resolution,
// depth, BMP_Version, BMP_Compression, ColorMap).
//  ParamsOnly: fill Params only.
//  NoFileHeader: the stream starts with the info header (also when Params.IsResource()).
//  IgnoreAlpha: the fourth byte of 32-bit pixels is not delivered.
//  ByteBudget: bytes available from the start of the image (0 = unknown: the file header's size).
//  Mask: receives the alpha values of a 32-bit image read as vn24RGB when they are neither all 0
//        nor all 255; otherwise it is left empty.
// Bad or unsupported data sets *Progress.Aborting and returns.
void LoadBmpImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly,
                  bool NoFileHeader, bool IgnoreAlpha, int64_t ByteBudget, std::unique_ptr<TVNMask>& Mask);

// Writes Bitmap as a bitmap file at the stream's position; depth, header version, compression and
// resolution come from Params, which receives the palette written in ColorMap. Without
// HandleTransparency an alpha channel is merged onto white first (on a copy). A short write or an
// abort through progress sets *Progress.Aborting (the headers then stay unpatched).
void SaveBmpImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool HandleTransparency,
                  TProgressRec& Progress);

// The adapters the load/save component calls (registered in bmpfilt_codec.cpp).
void BmpCodecRead(TVNCodecCall& Call);
void BmpCodecWrite(TVNCodecCall& Call);

}  // namespace varnix
