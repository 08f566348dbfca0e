#pragma once
// What a codec offers the load/save component, and how the component calls it.
//
// A codec's header (codecs/<unit>/<unit>.h) declares plain functions of this shape:
//
//   void LoadXxxImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
//                     bool ParamsOnly, /* format options, e.g. NoFileHeader, IgnoreAlpha */ ...,
//                     std::unique_ptr<TVNMask>& Mask);     // Mask only for formats that deliver one
//   void SaveXxxImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress
//                     /* , format options */);
//
// Both work from the stream's current position, report with VNReportProgress (io/VNProgress.h)
// and, on bad data or a failed write, set *Progress.Aborting and return; they raise only for
// errors outside that protocol. A reader fills Params (size, depth, DPI, its own group) and may
// hand transparency back as an 8-bit mask (255 opaque); the component copies it into the alpha
// channel. A reader leaves the stream after the image data.
//
// The component reaches a codec only through io/VNCodecCalls.cpp: a codec adds there one reader
// adapter and one writer adapter (functions taking a TVNCodecCall&, see below) that call its
// entry points with the call's members and do what only that format needs (for instance a writer
// converting the bitmap to a pixel format it can write), and one line "case ioXXX: return
// {&ReadXXX, &WriteXXX};" in BuiltInHooks. Everything around the call is done by the component:
// abort flag and progress record, StartWork/FinishWork, ResetInfo, dropping the old alpha channel
// (BMP, PNG, JPEG), turning a delivered Mask into the alpha channel, the PNG background, the DPI
// check, stream header blocks (JPEG, PCX, TIFF), atomic replacement of the target file.
// The record stores no resolution below 2 dpi, so the JPEG adapter itself turns a declared 1 x 1
// dpi into the EXIF resolution (times 2.54 when the EXIF unit is 3, truncated).
#include <memory>

#include "image/VNFileTypes.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVNMask;
class TVarnixIO;

// Arguments of one codec call made by the component.
struct TVNCodecCall {
  TVarnixIO& IO;                  // the calling component (for its options, e.g. Background)
  TStream& Stream;                // positioned at the image data
  TVNBitmap& Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  bool ParamsOnly = false;
  std::unique_ptr<TVNMask> Mask;  // a reader may deliver transparency here
};

using TVNCodecRead = void (*)(TVNCodecCall& Call);
using TVNCodecWrite = void (*)(TVNCodecCall& Call);

struct TVNCodecHooks {
  TVNCodecRead Read = nullptr;    // null: the reader is not built (the load answers as unknown)
  TVNCodecWrite Write = nullptr;  // null: the writer is not built (the save fails)
};

// The hooks of a built-in format id; both empty for a format whose codec is not built.
TVNCodecHooks VNCodecHooks(TIOFileType FileType);

// Puts stand-in hooks in front of the built-in ones of an id (tests use it to drive the component
// without a real codec); empty hooks remove the stand-in. Answers the stand-in it replaced.
TVNCodecHooks VNSetCodecHooksOverride(TIOFileType FileType, TVNCodecHooks Hooks);

}  // namespace varnix
