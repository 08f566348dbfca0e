#pragma once
// GIF reading and writing (GIF87a and GIF89a): single frames, frame counts, transparency,
// comments, interlacing, and the edits of existing files (insert, remove, looping block).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/VNDefs.h"
#include "io/VNCodecApi.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVNMask;

// Reads from the stream's position to the trailer: decodes frame Params.GIF_ImageIndex into
// Bitmap (vn1g for an exact black-and-white two-entry table, else vn8p with NativePixelFormat, else
// vn24RGB), counts every frame (FrameCount and Params.ImageCount) and collects the comments of all
// frames. Unless IgnoreTransparency, a frame with a transparent index that it uses gets an 8-bit
// Mask (0 transparent, 255 opaque). ParamsOnly: the header, tables and frame fields only.
// Bad data sets *Progress.Aborting.
void LoadGifFrame(TStream& Stream, TVNBitmap& Bitmap, int& FrameCount, bool IgnoreTransparency,
                  std::unique_ptr<TVNMask>& Mask, bool ParamsOnly, TProgressRec& Progress, TIOParams& Params);

// Writes Bitmap as a complete one-frame GIF at the stream's position.
void SaveGifImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Rewrites the GIF held in Stream (read/write, any position) with Bitmap inserted as frame
// Params.GIF_ImageIndex; the stream is truncated to the new size. Answers the frames written.
int InsertGifFrame(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// Rewrites the GIF held in Stream without frame Index (-1: none); answers the frames kept (0 when
// the data is not a GIF). Save false leaves the stream as it was.
int RemoveGifFrame(TStream& Stream, int Index, bool Save);
// The same on a file: the rewrite replaces the file only when it succeeded.
int RemoveGifFrame(const std::string& FileName, int Index, bool Save);
// True when the stream holds a GIF whose blocks all end inside the data.
bool GifBlocksComplete(TStream& Stream);
// Frames of a GIF file or stream (0 when it cannot be read).
int CountGifFrames(const std::string& FileName);
int CountGifFrames(TStream& Stream);

// Puts a looping block (loop count, 0 = endless) right after the global colour table, replacing a
// looping block already there, and enlarges the screen to at least MinWidth x MinHeight. Data that
// does not begin with "GIF" is left alone. Answers false when nothing was written.
bool AddGifLoopBlock(TStream& Stream, int LoopCount, int MinWidth, int MinHeight);
bool AddGifLoopBlock(const std::string& FileName, int LoopCount, int MinWidth, int MinHeight);

// What a quick walk over a GIF finds (for info displays): frames, screen, loop count (-1 without a
// looping block) and each frame's delay in hundredths of a second.
struct TGifSummary {
  bool Valid = false;
  int Width = 0, Height = 0;
  int Frames = 0;
  int LoopCount = -1;
  std::vector<int> Delays;
};
TGifSummary SummarizeGif(TStream& Stream);

// ---- Internal pieces shared with the frame composer.

// One frame as the file holds it.
struct TGifFrame {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Interlaced = false;
  bool LocalTable = false;
  int Bits = 1;                 // bits of the active colour table
  std::array<TRGB, 256> Map{};  // the active table (local, else global), 2^Bits entries
  // Control extension of the frame (zeros when it has none).
  uint8_t ControlPacked = 0;
  int Delay = 0;
  int TranspIndex = 0;
  bool HasTransparency() const { return ControlPacked & 1; }
  int Disposal() const { return (ControlPacked >> 2) & 7; }
  std::vector<uint8_t> Indices;  // Width x Height when decoded
  bool Decoded = false;
};

// Walks a GIF block by block.
class TGifWalker {
 public:
  TGifWalker(TStream& Stream, TProgressRec& Progress);
  // Reads the header and global table into Params; false (abort flag set) for a bad signature or
  // data that ends right after the header.
  bool Start(TIOParams& Params);
  // Advances to the next image. Decode: read its pixels into Frame.Indices. Answers false at the
  // trailer, at the end of the data or after an error (then Failed() is true).
  bool Next(TGifFrame& Frame, bool Decode, TIOParams& Params);
  bool Failed() const { return fFailed; }
  int FramesMet() const { return fFrames; }
  int ScreenWidth() const { return fScreenWidth; }
  int ScreenHeight() const { return fScreenHeight; }
  int LoopCount() const { return fLoopCount; }

 private:
  bool SkipSubBlocks();
  void Fail();

  TStream& fStream;
  TProgressRec& fProgress;
  int64_t fSize = 0;
  bool fFailed = false;
  bool fEnded = false;
  int fFrames = 0;
  int fScreenWidth = 0, fScreenHeight = 0;
  int fGlobalBits = 0;  // 0: no global table
  std::array<TRGB, 256> fGlobal{};
  int fLoopCount = -1;
};

// Fills Bitmap (and Mask) from a decoded frame as the reader does.
void GifFrameToBitmap(TGifFrame& Frame, TVNBitmap& Bitmap, bool Native, bool IgnoreTransparency,
                      std::unique_ptr<TVNMask>& Mask);
// The pixel format GifFrameToBitmap gives.
TVNPixelFormat GifFrameFormat(const TGifFrame& Frame, bool Native);
// Copies the frame's fields into the params as the reader does.
void GifFrameToParams(const TGifFrame& Frame, TIOParams& Params);

// The adapters the load/save component calls (registered in giffilter_codec.cpp).
void GifCodecRead(TVNCodecCall& Call);
void GifCodecWrite(TVNCodecCall& Call);
void GifCodecInsert(TVNCodecCall& Call);
void GifCodecReplace(TVNCodecCall& Call);
int GifCodecCount(TStream& Stream);

}  // namespace varnix
