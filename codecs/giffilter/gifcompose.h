#pragma once
// Composition of animated GIF files into full frames: disposal methods, the transparent index,
// frames smaller or larger than the logical screen, and the frame cache of the load component.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/VNDefs.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVarnixIO;

// The composed canvas of one file after some frame, so that the next frame of the same file starts
// from it instead of from frame 0.
struct TGifCanvasState {
  std::unique_ptr<TVNBitmap> Canvas;  // vn24RGB with an alpha channel
  int Index = -1;                     // frame it shows
  int Disposal = 0;                   // disposal method of that frame
  int X = 0, Y = 0, W = 0, H = 0;     // that frame's rectangle
  TVNPixelFormat Format = vnNull;     // highest pixel format met up to it
  // The part of the canvas under that frame as it was before the frame was drawn (for a frame
  // disposed by restoring the previous picture).
  std::unique_ptr<TVNBitmap> Saved;
};

// Called with every composed frame when composing a whole file: the frame index, the composed
// picture (converted to the highest pixel format met) and the params describing it. Answer false to
// stop.
using TGifFrameSink = std::function<bool(int Index, TVNBitmap& Picture, TIOParams& Params)>;

// Composes frame Params.GIF_ImageIndex of the GIF at the stream's position into Bitmap (with an
// alpha channel where nothing opaque was drawn) and fills Params for the composed picture.
// Start: a canvas of the same data showing an earlier frame (frame Target - 1 or Target itself) to
// continue from, or null; on return State holds the canvas after the target frame when Keep is set.
// Sink: when set, every frame from the first to the last is composed and handed over (Bitmap then
// holds the last one). Answers the file's frame count (0 when nothing was composed).
int ComposeGifFrames(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress,
                     TGifCanvasState* State, bool Keep, const TGifFrameSink& Sink = nullptr);

}  // namespace varnix
