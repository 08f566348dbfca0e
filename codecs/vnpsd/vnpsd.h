#pragma once
// Photoshop documents (version 1, and version 2 large documents): the merged picture in every
// colour mode at 1, 8, 16 and 32 bits, raw or PackBits, with the document's resources.
#include <memory>

#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVNMask;

// Dictionary keys of what the layer records tell: the number of layers, and their names one a line.
inline constexpr char kPsdLayerCountKey[] = "PSD_LayerCount";
inline constexpr char kPsdLayerNamesKey[] = "PSD_LayerNames";
// The colour mode number of the header (0 bitmap ... 9 Lab).
inline constexpr char kPsdModeKey[] = "PSD_Mode";

// Reads the document at the stream's position: the header into Params (size, depth, channels,
// PSD_LargeDocumentFormat), the resources (resolution, IPTC, ICC profile, EXIF, XMP, the merged-image
// flag), the layer count and names (into Params.Dict()), then, unless ParamsOnly, the merged picture into Bitmap. Pixel formats follow the mode and
// depth (vn1g, vn8g, vn8p, vn16g, vn32f, vn24RGB, vn48RGB, vnCMYK, vnCIELab); without
// Params.NativePixelFormat every picture but a 1-bit one becomes vn24RGB. The channel after the
// colour channels comes back in Mask. A failed header test, data that ends early or a document
// without a merged picture set *Progress.Aborting.
void ReadPsdImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, std::unique_ptr<TVNMask>& Mask,
                  bool ParamsOnly, TProgressRec& Progress);

}  // namespace varnix
