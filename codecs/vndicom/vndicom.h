#pragma once
// DICOM medical images: files with the 128-byte preamble and "DICM", and bare data sets; explicit
// and implicit value representations in either byte order, nested sequences, native pixel data and
// the run-length and lossless-JPEG encapsulations (baseline JPEG frames go through the JPEG codec).
#include <cstdint>
#include <string>

#include "io/VNCodecApi.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;

// Dictionary key of the reason a file was refused, when the reader can name it.
inline constexpr char kDicomRefusalKey[] = "DICOM_Refusal";

// Reads the data set at the stream's position: every element into Params.DICOM_Tags (the pixel
// data element is listed without its value), the image-pixel module into the size, depth, frame
// count and the DICOM_ fields, then (unless ParamsOnly) frame Params.ImageIndex into Bitmap, or
// every frame in turn into Sink when it is set. Grey data is mapped to 8-bit grey (vn8g): by
// DICOM_Range, vndrAdjust spreads the frame's smallest to largest value over 0..255 (8-bit
// unsigned data without rescale is kept as stored), vndrSetBlackWhite applies the file's window
// centre and width (shifted by DICOM_WindowCenterOffset) when it has one. Colour data gives
// vn24RGB. Bad or truncated data sets *Progress.Aborting; so does a transfer syntax that is not
// decoded, with a message naming it in Params.Dict() under kDicomRefusalKey.
void ReadDicomImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress,
                    const TVNFrameSink& Sink = nullptr);

// Frames of the data set at the stream's position (0 when it holds no readable image).
int CountDicomFrames(TStream& Stream);

// Transfer syntax UID with its usual name, e.g. "1.2.840.10008.1.2.5 (RLE lossless)".
std::string DicomTransferSyntaxName(const std::string& Uid);

}  // namespace varnix
