#pragma once
// Scaled drawing of image buffers onto a canvas, as the cell painter uses it: inch rectangles to
// device pixels, the proportional fit, the direct path (the whole image stretched by pixel
// replication) and the filtered path (the image resampled into a buffer of the target size, then
// copied to the canvas one to one in strips), the gamma table and the print trace log.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/VNBitmap.h"
#include "image/VNDefs.h"
#include "platform/VNBase.h"
#include "platform/VNCanvas.h"

namespace varnix {

class TVarnixIO;

// Proportional fit of an ImgW x ImgH image into the box (BoxX, BoxY, BoxW, BoxH). The image is
// bound by the side whose ratio image / box is larger (the other side with Invert), scaled to that
// side when it is larger than the box and CanShrink is set, or smaller and CanEnlarge is set, and
// otherwise kept at its size. Sizes are rounded with Round; CenterH / CenterV centre it in the box.
// Percent 1..99 scales the image to (100 - Percent) % of the bound side beyond the box, 100 fills
// the other side, both limited so that the other side still fits. A zero image or box size gives
// (BoxX, BoxY, 0, 0).
TRect FitImageRect(int ImgW, int ImgH, int BoxW, int BoxH, int BoxX, int BoxY, bool CanEnlarge, bool CanShrink,
                   bool CenterH, bool CenterV, int Percent = 0, bool Invert = false);

// Gamma table: T[i] = Round((i / 255) ^ (1 / Gamma) x 255), limited to 0..255.
std::array<uint8_t, 256> VNGammaTable(double Gamma);

// Draws Bitmap into (xDst, yDst, dxDst, dyDst) on DestCanvas. With MaintainAR the image is first
// refitted into that rectangle (centred, enlarged or reduced). A vn24RGB image with an alpha
// channel that is not Full is merged into its own colour bytes against BackgroundColor first
// (c := bg + floor((c - bg) x alpha / 256)); the alpha channel stays.
// - Filter rfNone, or the image already at the target size: the whole image is stretched onto the
//   rectangle by nearest-pixel sampling (1-, 8- and 24-bit rows as they are, other formats as
//   vn24RGB); Gamma other than 0 and 1 is applied to 24-bit rows.
// - Otherwise the image is resized into a temporary buffer of exactly the target size (vn24RGB
//   through _ResampleEx with Filter, vn1g through _Resample1BitEx, other formats by the
//   nearest-pixel _VNBmpStretchEx) and copied one to one in strips; a strip holds at most a quarter
//   of the image's MinFileSize and at most 40 MiB of 24-bit rows. Gamma above 0 and other than 1
//   is applied when the buffer is vn24RGB.
// An empty image or a target of zero (or negative) size draws nothing; drawing is clipped to the
// canvas. The canvas's copy mode is set to cmSrcCopy on the filtered path.
void RenderToCanvas(TVNBitmap& Bitmap, TVNCanvas& DestCanvas, int xDst, int yDst, int dxDst, int dyDst,
                    TResampleFilter Filter, double Gamma, TColor BackgroundColor, bool MaintainAR);
// The same with the target given as a rectangle (right and bottom exclusive).
void RenderToCanvas(TVNBitmap& Bitmap, TVNCanvas& DestCanvas, const TRect& DestRect, TResampleFilter Filter,
                    double Gamma, TColor BackgroundColor, bool MaintainAR);

// Draws PrintBMP into the inch rectangle (x, y, Width, Height) of a canvas of DpiX x DpiY dots per
// inch: each value is multiplied by its resolution and truncated; with MaintainAR the image is
// fitted into the rectangle keeping its proportions. When the image is reduced horizontally, it
// is drawn with IO's PrintingFilterOnSubsampling (unless that is rfNone), else without a filter;
// partly transparent images are merged onto white.
void PrintImagePosEx(TVarnixIO& IO, TVNBitmap& PrintBMP, TVNCanvas& PrtCanvas, int DpiX, int DpiY, double x, double y,
                     double Width, double Height, double GammaCorrection, bool MaintainAR);

// Print trace log, one per process. Setting a file name creates the file empty at once (replacing
// an older one) and closes the previous log; an empty name turns the log off. A file that cannot
// be created raises EFOpenError and leaves the log off. Each trace message is appended as one line
// "<short date> <long time> : <message>" and written out at once.
std::string PrintLogFile();
void SetPrintLogFile(const std::string& FileName);
// True while a log file is open; callers test it before building a message.
bool PrintTraceEnabled();
// Appends one message to the log (nothing when it is off). Safe from several threads.
void PrintTrace(std::string_view Message);

}  // namespace varnix
