#pragma once
// PCX pictures (one page) and DCX files (a table of PCX pages, as fax software writes them).
#include <cstdint>

#include "codecs/pcxfilter/pcxfilter_detect.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;

// Reads one PCX picture from the stream's position. PageLength is the number of bytes of the page
// (0 or less: to the end of the stream); the 256-colour palette is the page's last 768 bytes.
// 1 bit with 1 plane gives vn1g, everything else vn24RGB. Fills Params (size, depth, DPI, ColorMap,
// PCX_Version, PCX_Compression, ImageCount 1). A bad or truncated header, a size of 0, a layout
// this reader does not assemble or data that ends before the last row set *Progress.Aborting.
void ReadPcxImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress,
                  int64_t PageLength);

// Writes Bitmap as one PCX picture at the stream's position: 1, 4, 8 or 24 bits from
// Params.BitsPerSample x SamplesPerPixel, run-length coded when PCX_Compression is ioPCX_RLE.
// Another bit total, an empty bitmap or a short write set *Progress.Aborting.
void WritePcxImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Reads page Params.ImageIndex (clamped to the pages there are) of the DCX file at the stream's
// position; ImageCount := pages. Data that is not DCX sets *Progress.Aborting.
void ReadDcxPage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly, TProgressRec& Progress);

// Writes a new DCX file of one page (Bitmap) at the stream's position.
void WriteDcxFile(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Adds Bitmap as page Params.ImageIndex of the DCX file held by the stream from its position to
// its end (an index at or past the page count appends; no data gives a new one-page file) and
// rewrites that data in place. Data that is not DCX, a file that already has 1024 pages or a
// failed page write set *Progress.Aborting and leave the stream's content as it was.
// Answers the number of pages afterwards (0 on failure).
int InsertDcxPage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

}  // namespace varnix
