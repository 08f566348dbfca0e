#pragma once
// PostScript writer: one raster image per page, level 2 operators, ASCII base-85 data. A document
// is its header, its pages and its trailer; the header's page count is rewritten at every added
// page, so the file is complete (less its trailer) after each page.
#include <cstdint>

#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;

// An open document: where its "%%Pages:" line starts and where the next page or the trailer goes.
struct TVNPSDocument {
  uint32_t PagesPos = 0;
  uint32_t EndPos = 0;
  int Pages = 0;  // pages added through this handle
};

// Writes the header (paper size and title from Params) at the stream's position. Raises
// EVNException "Integer out of range" when a position does not fit in 32 bits.
TVNPSDocument WritePSHeader(TStream& Stream, const TIOParams& Params);
// Adds Bitmap (vn1g or vn24RGB) as the next page. Sets BitsPerSample and SamplesPerPixel of
// Params to the page's. A failed JPEG coding sets *Progress.Aborting and adds nothing.
void WritePSPage(TStream& Stream, TVNPSDocument& Doc, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);
void WritePSTrailer(TStream& Stream, TVNPSDocument& Doc);

// A whole one-page document.
void WritePSImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

}  // namespace varnix
