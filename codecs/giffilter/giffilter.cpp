// GIF reader, writer and file edits.
#include "codecs/giffilter/giffilter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <new>

#include "codecs/giffilter/giflzw.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNQuantizer.h"
#include "image/VNSettings.h"
#include "io/VNFileReplace.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Reads, writes and edits GIF data along two separate paths. Reading goes through TGifWalker:
// Start must come first and takes the header and global table, then each Next call moves to one
// image, and the loading, counting and summary functions loop on it until it answers false.
// Writing has PrepareFrame turn a bitmap into a TGifOut, which the Put helpers and the LZW encoder
// serialise. Edits read the whole stream into memory, let LayOut split it into byte ranges, and
// rebuild the file by copying those ranges around the change, so existing frames are not
// re-encoded. Bad data met by the walker raises the abort flag of the caller's progress record.
uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Clears all 256 entries first, so a pixel index past a short table reads as black instead of a
// colour left from an earlier frame. With Count 4, index 9 gives black. Raw must hold 3 * Count
// bytes.
void ReadTable(const uint8_t* Raw, int Count, std::array<TRGB, 256>& Map) {
  Map.fill(TRGB{0, 0, 0});
  for (int i = 0; i < Count; ++i) Map[size_t(i)] = CreateRGB(Raw[3 * i], Raw[3 * i + 1], Raw[3 * i + 2]);
}

// Frames larger than this many pixels must be backed by data: LZW yields at most about 2730
// pixels per byte of code data, so a frame needing more than 4096 per remaining byte cannot be
// filled and is refused instead of allocated.
constexpr int64_t kFreePixels = int64_t(1) << 22;
constexpr int64_t kPixelsPerByte = 4096;

// The fixed allowance lets small frames through however little data follows: with 0 bytes left,
// 4194304 pixels (2048 x 2048) still pass, and 1000 bytes left raise the limit to 8290304.
bool FillableBy(int64_t Pixels, int64_t BytesLeft) { return Pixels <= kFreePixels + kPixelsPerByte * BytesLeft; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Walking the blocks

TGifWalker::TGifWalker(TStream& Stream, TProgressRec& Progress) : fStream(Stream), fProgress(Progress) {}

// Sets fEnded as well, so later Next calls answer false at once, and raises the shared abort flag
// that stops the loop in LoadGifFrame.
void TGifWalker::Fail() {
  fFailed = true;
  fEnded = true;
  SetAbort(fProgress);
}

// Must run once before Next: it sets fSize, the limit for SkipSubBlocks and the frame size check,
// and leaves the stream at the first block after the global table.
bool TGifWalker::Start(TIOParams& Params) {
  fSize = fStream.Size();
  uint8_t h[13];
  // Only the three signature letters are compared; the version characters are stored as found,
  // whatever they are.
  if (fStream.Read(h, 13) != 13 || std::memcmp(h, "GIF", 3) != 0) {
    Fail();
    return false;
  }
  Params.SetGIF_Version(std::string(reinterpret_cast<const char*>(h), 6));
  fScreenWidth = GetLE16(h + 6);
  fScreenHeight = GetLE16(h + 8);
  Params.SetGIF_WinWidth(fScreenWidth);
  Params.SetGIF_WinHeight(fScreenHeight);
  Params.SetGIF_Ratio(h[12]);
  Params.UpdateDpi(VNGlobalSettings().DefaultDpiX(), VNGlobalSettings().DefaultDpiY());
  Params.SetSamplesPerPixel(1);
  // Bit 7 of the packed byte announces a global table and the low three bits give its size: 0xF7
  // means 7 + 1 = 8 bits, 256 entries, 768 bytes. Without the flag fGlobalBits stays 0, which Next
  // takes as no global table.
  if (h[10] & 0x80) {
    fGlobalBits = (h[10] & 7) + 1;
    const int n = 1 << fGlobalBits;
    uint8_t raw[768] = {};
    // A short table keeps black entries; the end check below catches the truncation.
    fStream.Read(raw, 3 * n);
    ReadTable(raw, n, fGlobal);
    // The background index is one byte, so it stays inside the 256-entry array; an index past the
    // real table gives black.
    Params.SetGIF_Background(fGlobal[h[11]]);
  }
  if (fStream.Position() >= fSize) {
    Fail();
    return false;
  }
  return true;
}

// Follows the chain of length-prefixed sub-blocks to the zero length that ends it. Answers false
// when the chain is cut short; if a block claims more bytes than remain, the stream is moved to
// its end so that the next read finds nothing.
bool TGifWalker::SkipSubBlocks() {
  while (true) {
    uint8_t len = 0;
    if (fStream.Read(&len, 1) != 1) return false;
    if (len == 0) return true;
    const int64_t pos = fStream.Position();
    if (pos + len > fSize) {
      fStream.SetPosition(fSize);
      return false;
    }
    fStream.SetPosition(pos + len);
  }
}

// Consumes extensions until an image descriptor turns up, then fills Frame from it. Comments are
// added to Params and the loop count is noted on the way, whether or not the image is decoded.
// Frame may be reused between calls, as its fields are overwritten for each image.
bool TGifWalker::Next(TGifFrame& Frame, bool Decode, TIOParams& Params) {
  if (fEnded) return false;
  // Local to the call, so a control extension affects only the next image and an image without one
  // gets zeros. If two precede an image, the later one wins.
  uint8_t control[4] = {0, 0, 0, 0};
  while (true) {
    uint8_t b = 0;
    if (fStream.Read(&b, 1) != 1 || b == 0x3B) {
      fEnded = true;
      return false;
    }
    if (b == 0x21) {
      uint8_t label = 0;
      if (fStream.Read(&label, 1) != 1) {
        fEnded = true;
        return false;
      }
      if (label == 0xF9) {
        // Size byte (not checked), packed, delay, transparent index, terminator.
        uint8_t g[6] = {};
        fStream.Read(g, 6);
        // Keeps packed byte, delay and transparent index. For the bytes 04 05 0A 00 03 00 the
        // packed value 5 means transparency on and disposal 1, the delay is 10 and the transparent
        // index 3. A short read leaves zeros in the missing places.
        std::memcpy(control, g + 1, 4);
      } else if (label == 0xFE) {
        // Each sub-block becomes its own string, so a comment text longer than 255 bytes arrives
        // in pieces.
        while (true) {
          uint8_t len = 0;
          if (fStream.Read(&len, 1) != 1 || len == 0) break;
          char text[256];
          const int64_t got = fStream.Read(text, len);
          if (got > 0) Params.GIF_Comments().emplace_back(text, size_t(got));
          if (got != len) break;
        }
      } else if (label == 0xFF) {
        // Application block: the looping block's count is noted for summaries.
        uint8_t len = 0;
        uint8_t id[256];
        if (fStream.Read(&len, 1) == 1 && len > 0) {
          const int64_t got = fStream.Read(id, len);
          if (got == len && len == 11 && std::memcmp(id, "NETSCAPE2.0", 11) == 0) {
            // First data sub-block: 1, then the 16-bit loop count.
            uint8_t sub[4] = {0, 0, 0, 0};
            // A zero length here is already the terminator of the block. Falling through to
            // SkipSubBlocks would take the first byte of the next block for a length.
            if (fStream.Read(sub, 1) != 1 || sub[0] == 0) continue;
            const int64_t start = fStream.Position();
            if (sub[0] >= 3 && fStream.Read(sub + 1, 3) == 3 && sub[1] == 1) fLoopCount = GetLE16(sub + 2);
            // Returns to the end of this sub-block however much of it was read, so SkipSubBlocks
            // resumes exactly on a length byte. The sub-block 03 01 05 00 gives a loop count of 5.
            fStream.SetPosition(start + sub[0]);
          }
          SkipSubBlocks();
        }
      } else {
        SkipSubBlocks();
      }
      continue;
    }
    // A byte that starts no block is passed over singly, which lets the walk find its place again
    // after padding. LayOut does the same.
    if (b != 0x2C) continue;

    uint8_t d[9];
    if (fStream.Read(d, 9) != 9) {
      fEnded = true;
      return false;
    }
    Frame.X = GetLE16(d);
    Frame.Y = GetLE16(d + 2);
    Frame.Width = GetLE16(d + 4);
    Frame.Height = GetLE16(d + 6);
    Frame.LocalTable = d[8] & 0x80;
    Frame.Interlaced = d[8] & 0x40;
    Frame.ControlPacked = control[0];
    Frame.Delay = GetLE16(control + 1);
    Frame.TranspIndex = control[3];
    Frame.Indices.clear();
    Frame.Decoded = false;
    if (Frame.LocalTable) {
      Frame.Bits = (d[8] & 7) + 1;
      uint8_t raw[768] = {};
      fStream.Read(raw, 3 * (1 << Frame.Bits));
      ReadTable(raw, 1 << Frame.Bits, Frame.Map);
    } else if (fGlobalBits > 0) {
      // The global table is copied into the frame, so the code that follows looks up colours in
      // Frame.Map without asking where they came from.
      Frame.Bits = fGlobalBits;
      Frame.Map = fGlobal;
    } else {
      // No table at all: the indices read as gray levels.
      Frame.Bits = 8;
      for (int i = 0; i < 256; ++i) Frame.Map[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
    }
    // Counted before the pixel data is touched, so an image whose data is cut off still counts
    // when it is not decoded.
    ++fFrames;
    if (!Decode) {
      uint8_t root = 0;
      // The code size byte stands before the sub-block chain and has to be read separately, or it
      // would be taken for a length. Cut data still yields this frame; fEnded makes the following
      // call stop.
      if (fStream.Read(&root, 1) != 1 || !SkipSubBlocks()) fEnded = true;
      return true;
    }

    // Computed in 64 bits: 65535 x 65535 is 4294836225, more than a 32-bit integer holds.
    const int64_t pixels = int64_t(Frame.Width) * Frame.Height;
    if (pixels == 0) {
      // Nothing to decode; the data is skipped.
      uint8_t root = 0;
      if (fStream.Read(&root, 1) != 1 || !SkipSubBlocks()) fEnded = true;
      Frame.Decoded = true;
      return true;
    }
    // Tested before allocating. The tables are already read, so the bytes left are an upper bound
    // for the code data of this frame.
    if (!FillableBy(pixels, fSize - fStream.Position())) {
      Fail();
      return false;
    }
    VNCheckPixelLimit(Frame.Width, Frame.Height);
    try {
      // Filled with zeros, so any pixel the decoder does not reach shows colour 0.
      Frame.Indices.assign(size_t(pixels), 0);
    } catch (const std::bad_alloc&) {
      // No pixels, and no failure flag: the load ends here.
      Frame.Indices.clear();
      fEnded = true;
      // Takes back the count made above, so FramesMet leaves out an image that could not be
      // stored.
      --fFrames;
      return false;
    }
    const int64_t before = fStream.Position();
    GifLzwDecode(fStream, Frame.Height, Frame.Width, false, Frame.Indices.data(), Frame.Interlaced);
    // A decoder that did not move the stream found no data at all, which counts as bad data. Data
    // that ends early is accepted with the pixels decoded so far.
    if (fStream.Position() == before) {
      Fail();
      return false;
    }
    Frame.Decoded = true;
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Frames into bitmaps

namespace {

// The order matters: a 1-bit bitmap is filled straight from the index bits, so entry 0 must be
// black and entry 1 white. A table of white then black is handled as a colour frame.
bool IsBlackAndWhite(const TGifFrame& F) {
  return F.Bits == 1 && F.Map[0] == TRGB{0, 0, 0} && F.Map[1] == CreateRGB(255, 255, 255);
}

}  // namespace

// Decided by the table alone, not by the pixels, and used by GifFrameToBitmap itself, so both
// agree.
TVNPixelFormat GifFrameFormat(const TGifFrame& Frame, bool Native) {
  if (IsBlackAndWhite(Frame)) return vn1g;
  return Native ? vn8p : vn24RGB;
}

void GifFrameToParams(const TGifFrame& Frame, TIOParams& Params) {
  // The index comes from a single byte and so fits the 256-entry map. A frame without a control
  // extension reports the colour of entry 0, with the transparency flag off.
  Params.SetGIF_TranspColor(Frame.Map[size_t(Frame.TranspIndex)]);
  Params.SetGIF_XPos(Frame.X);
  Params.SetGIF_YPos(Frame.Y);
  Params.SetWidth(Frame.Width);
  Params.SetHeight(Frame.Height);
  Params.SetOriginalWidth(Frame.Width);
  Params.SetOriginalHeight(Frame.Height);
  Params.SetGIF_DelayTime(Frame.Delay);
  Params.SetGIF_FlagTranspColor(Frame.HasTransparency());
  Params.SetGIF_Interlaced(Frame.Interlaced);
  Params.SetGIF_Action(TVNGIFAction(Frame.Disposal()));
  Params.SetBitsPerSample(Frame.Bits);
  Params.InitColorMap(1 << Frame.Bits, Frame.Map.data());
}

void GifFrameToBitmap(TGifFrame& Frame, TVNBitmap& Bitmap, bool Native, bool IgnoreTransparency,
                      std::unique_ptr<TVNMask>& Mask) {
  const int w = Frame.Width, h = Frame.Height;
  // Frames of zero area and frames that were not decoded have too few indices and end here with
  // the bitmap freed.
  if (w <= 0 || h <= 0 || Frame.Indices.size() < size_t(w) * size_t(h)) {
    Bitmap.FreeImage(true);
    return;
  }
  const TVNPixelFormat pf = GifFrameFormat(Frame, Native);
  if (!Bitmap.Allocate(w, h, pf)) return;
  const uint8_t* idx = Frame.Indices.data();
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = idx + size_t(y) * size_t(w);
    uint8_t* dst = Bitmap.ScanLine(y);
    if (!dst) continue;
    if (pf == vn1g) {
      // The row must be cleared first because the loop only sets bits. The leftmost pixel is the
      // highest bit: x = 10 goes to byte 1 with mask 0x20.
      std::memset(dst, 0, size_t((w + 7) / 8));
      for (int x = 0; x < w; ++x)
        if (src[x] & 1) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (pf == vn8p) {
      std::memcpy(dst, src, size_t(w));
    } else {
      TRGB* px = reinterpret_cast<TRGB*>(dst);
      for (int x = 0; x < w; ++x) px[x] = Frame.Map[src[x]];
    }
  }
  if (pf == vn8p) {
    // All 256 entries are set, not just those of the table, since a pixel may carry an index
    // beyond it; such an index shows black.
    for (int i = 0; i < 256; ++i) Bitmap.SetPalette(i, Frame.Map[size_t(i)]);
    Bitmap.SetPaletteUsed(1 << Frame.Bits);
  }
  Mask.reset();
  if (Frame.HasTransparency() && !IgnoreTransparency) {
    const uint8_t t = uint8_t(Frame.TranspIndex);
    bool any = false;
    // Looks for a pixel that really uses the transparent index and stops at the first one. Without
    // any, no mask is made and the frame counts as opaque.
    for (size_t i = 0, n = size_t(w) * size_t(h); i < n && !any; ++i) any = idx[i] == t;
    if (any) {
      auto m = std::make_unique<TVNMask>(w, h, 8);
      for (int y = 0; y < h; ++y) {
        const uint8_t* src = idx + size_t(y) * size_t(w);
        uint8_t* dst = m->ScanLine(y);
        for (int x = 0; x < w; ++x) dst[x] = src[x] == t ? 0 : 255;
      }
      Mask = std::move(m);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// LoadGifFrame

void LoadGifFrame(TStream& Stream, TVNBitmap& Bitmap, int& FrameCount, bool IgnoreTransparency,
                  std::unique_ptr<TVNMask>& Mask, bool ParamsOnly, TProgressRec& Progress, TIOParams& Params) {
  int last = -1;
  FrameCount = 0;
  if (!VNReportProgress(Progress, 0, last)) return;
  TGifWalker walker(Stream, Progress);
  if (!walker.Start(Params)) return;
  // An index beyond the last image is not an error here: no frame matches, the bitmap is not
  // filled, and the count and comments are still collected.
  const int wanted = Params.GIF_ImageIndex();
  TGifFrame frame;
  TGifFrame other;
  while (!IsAborted(Progress)) {
    // Before Next runs, the number of images met equals the index of the image it will answer: 0
    // met means image 0 comes next. The loop goes on after the wanted frame because the count and
    // comments need the whole file.
    const bool isWanted = walker.FramesMet() == wanted;
    if (isWanted && !ParamsOnly && !VNReportProgress(Progress, 30, last)) break;
    if (!walker.Next(isWanted ? frame : other, isWanted && !ParamsOnly, Params)) break;
    if (!isWanted) continue;
    GifFrameToParams(frame, Params);
    if (ParamsOnly) continue;
    if (!VNReportProgress(Progress, 70, last)) break;
    // A huge colour frame followed by almost nothing is a broken file.
    if (!IsBlackAndWhite(frame) && (frame.Width > 65000 || frame.Height > 65000) &&
        Stream.Size() - Stream.Position() < 2000) {
      SetAbort(Progress);
      break;
    }
    GifFrameToBitmap(frame, Bitmap, Params.NativePixelFormat(), IgnoreTransparency, Mask);
    // Assigning an empty vector gives up the pixel memory while the remaining frames are walked;
    // clear() would keep the capacity.
    frame.Indices = std::vector<uint8_t>();
  }
  FrameCount = walker.FramesMet();
  Params.SetImageCount(FrameCount);
  if (!IsAborted(Progress)) VNReportProgress(Progress, 100, last);
}

// Walks with its own abort flag and throwaway params, so counting leaves no trace in the caller's
// state. The stream position moves on.
int CountGifFrames(TStream& Stream) {
  std::atomic<bool> abort{false};
  TProgressRec progress = NullProgressRec(abort);
  TIOParams params;
  TGifWalker walker(Stream, progress);
  if (!walker.Start(params)) return 0;
  TGifFrame f;
  while (walker.Next(f, false, params)) {
  }
  return walker.FramesMet();
}

int CountGifFrames(const std::string& FileName) {
  try {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    TVNBufferedReadStream s(file, 65536);
    return CountGifFrames(s);
  } catch (...) {
    return 0;
  }
}

TGifSummary SummarizeGif(TStream& Stream) {
  TGifSummary out;
  std::atomic<bool> abort{false};
  TProgressRec progress = NullProgressRec(abort);
  TIOParams params;
  TGifWalker walker(Stream, progress);
  if (!walker.Start(params)) return out;
  TGifFrame f;
  while (walker.Next(f, false, params)) out.Delays.push_back(f.Delay);
  // Valid depends on the header only: a file with a readable header but no image has Valid true
  // and Frames 0.
  out.Valid = true;
  out.Width = walker.ScreenWidth();
  out.Height = walker.ScreenHeight();
  out.Frames = walker.FramesMet();
  out.LoopCount = walker.LoopCount();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Low byte first; higher bits are dropped, so 0x12345 is written as 45 23.
void PutLE16(std::vector<uint8_t>& Out, int Value) {
  Out.push_back(uint8_t(Value & 0xFF));
  Out.push_back(uint8_t((Value >> 8) & 0xFF));
}

// Nearest entry: smallest sum of absolute channel differences, first one on ties.
int NearestEntry(const TRGB* Map, int Count, const TRGB& C) {
  // The start distance lies above the largest possible one, 3 * 255 = 765, so entry 0 is taken
  // first. Between black and white, a gray of 128 has distances 384 and 381 and picks white. An
  // empty table gives 0.
  int best = 0, bestD = 1 << 30;
  for (int i = 0; i < Count; ++i) {
    const int d = std::abs(Map[i].r - C.r) + std::abs(Map[i].g - C.g) + std::abs(Map[i].b - C.b);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// One frame made ready for writing: indices, its table of 2^Bits entries, and the special indices.
struct TGifOut {
  int Width = 0, Height = 0;
  int Bits = 8;
  // Must have exactly 2^Bits entries: the headers announce the size from Bits, while PutTable
  // writes whatever is here.
  std::vector<TRGB> Table;
  std::vector<uint8_t> Indices;
  bool Transparent = false;
  int TranspIndex = 0;
  int BackgroundIndex = 0;
};

// Builds the frame. ForInsert: a 1-bit frame needs an exact two-colour picture (its two colours
// become the table), otherwise it is written with 8 bits.
bool PrepareFrame(TVNBitmap& Bitmap, TIOParams& Params, bool ForInsert, TGifOut& Out) {
  if (Bitmap.IsEmpty()) return false;
  // The depth is corrected in Params too, so the caller sees what was used: 24 and 0 both become
  // 8, while 4 stays 4.
  if (Params.BitsPerSample() > 8) Params.SetBitsPerSample(8);
  if (Params.BitsPerSample() < 1) Params.SetBitsPerSample(8);
  int bits = Params.BitsPerSample();
  const int w = Bitmap.Width(), h = Bitmap.Height();
  Out.Width = w;
  Out.Height = h;
  Out.Indices.assign(size_t(w) * size_t(h), 0);
  TVNBitmap* alpha = Bitmap.HasAlphaChannel() ? Bitmap.AlphaChannel() : nullptr;
  if (alpha && alpha->Full()) alpha = nullptr;

  std::unique_ptr<TVNBitmap> conv;
  TVNBitmap* src = &Bitmap;
  if (bits == 1) {
    TRGB c0{0, 0, 0}, c1 = CreateRGB(255, 255, 255);
    if (src->PixelFormat() != vn1g) {
      // Both colours start at the same marker value. If the conversion leaves both at it, no exact
      // colour pair was reported.
      TRGB e0 = CreateRGB(1, 2, 3), e1 = e0;
      auto two = VNConvertTo1Bit(src, e0, e1, true);
      if (!two || two->IsEmpty()) return false;
      const bool exact = !(e0 == CreateRGB(1, 2, 3) && e1 == CreateRGB(1, 2, 3));
      if (ForInsert && !exact) {
        // src still points at the original picture, so the 8-bit path below works from the full
        // colours and not from the 1-bit conversion.
        bits = 8;
        Params.SetBitsPerSample(8);
      } else {
        if (ForInsert) {
          c0 = e0;
          c1 = e1;
        }
        conv = std::move(two);
        src = conv.get();
      }
    }
    if (bits == 1) {
      Out.Bits = 1;
      Out.Table = {c0, c1};
      for (int y = 0; y < h; ++y) {
        const uint8_t* r = src->ScanLine(y);
        uint8_t* d = Out.Indices.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x) d[x] = (r[x >> 3] >> (7 - (x & 7))) & 1;
      }
      // Both entries are black and white: an alpha channel is not written at 1 bit, as a
      // transparent entry 1 would make every white pixel transparent.
      Out.BackgroundIndex = NearestEntry(Out.Table.data(), 2, Params.GIF_Background());
      Out.Transparent = Params.GIF_FlagTranspColor();
      Out.TranspIndex = NearestEntry(Out.Table.data(), 2, Params.GIF_TranspColor());
      return true;
    }
  }

  // The code below reads rows either as palette indices or as TRGB pixels, so other formats are
  // converted to vn24RGB first.
  if (src->PixelFormat() != vn8p && src->PixelFormat() != vn24RGB) {
    conv = std::make_unique<TVNBitmap>();
    conv->Allocate(w, h, vn24RGB);
    conv->CopyAndConvertFormat(src);
    if (conv->PixelFormat() != vn24RGB) VNConvertPixelFormat(*conv, vn24RGB);
    src = conv.get();
  }
  // p is the number of entries open to opaque pixels. With an alpha channel the last entry is set
  // aside for transparency: at 8 bits p is 255 and index 255 means transparent.
  int p = 1 << bits;
  if (alpha) {
    p -= 1;
    Params.SetGIF_FlagTranspColor(true);
  }
  Out.Bits = bits;
  Out.Table.assign(size_t(1) << bits, TRGB{0, 0, 0});

  // A palette picture keeps its indices when they all fit below the entries available.
  bool keep = src->PixelFormat() == vn8p;
  // Indices of pixels that are not fully opaque don't matter, as the alpha pass overwrites them
  // with p. One opaque pixel at p or above forces new quantizing: at 4 bits without alpha, index
  // 16 is enough.
  if (keep) {
    for (int y = 0; y < h && keep; ++y) {
      const uint8_t* r = src->ScanLine(y);
      const uint8_t* a = alpha ? alpha->ScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x)
        if (r[x] >= p && (!a || a[x] == 255)) {
          keep = false;
          break;
        }
    }
    if (!keep) {
      conv = std::make_unique<TVNBitmap>();
      conv->Allocate(w, h, vn24RGB);
      conv->CopyAndConvertFormat(src);
      if (conv->PixelFormat() != vn24RGB) VNConvertPixelFormat(*conv, vn24RGB);
      src = conv.get();
    }
  }
  if (keep) {
    for (int i = 0; i < p; ++i) Out.Table[size_t(i)] = src->GetPalette(i);
    for (int y = 0; y < h; ++y) std::memcpy(Out.Indices.data() + size_t(y) * size_t(w), src->ScanLine(y), size_t(w));
    Out.BackgroundIndex = NearestEntry(Out.Table.data(), p, Params.GIF_Background());
    Out.TranspIndex = NearestEntry(Out.Table.data(), p, Params.GIF_TranspColor());
  } else {
    // The quantizer is given only the first p entries and its answers are clamped below p, so no
    // opaque pixel can land on the reserved entry.
    TVNQuantizer q(src, std::span<TRGB>(Out.Table.data(), size_t(p)), p);
    for (int y = 0; y < h; ++y) {
      const TRGB* r = reinterpret_cast<const TRGB*>(src->ScanLine(y));
      uint8_t* d = Out.Indices.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x) d[x] = uint8_t(std::clamp(q.GetRGBIndex(r[x]), 0, p - 1));
    }
    Out.BackgroundIndex = std::clamp(q.GetRGBIndex(Params.GIF_Background()), 0, p - 1);
    Out.TranspIndex = std::clamp(q.GetRGBIndex(Params.GIF_TranspColor()), 0, p - 1);
  }
  if (alpha) {
    // GIF transparency is all or nothing, so any alpha below 255, even 254, makes the pixel
    // transparent. This must follow the index assignment above, which would otherwise overwrite
    // it.
    for (int y = 0; y < h; ++y) {
      const uint8_t* a = alpha->ScanLine(y);
      uint8_t* d = Out.Indices.data() + size_t(y) * size_t(w);
      for (int x = 0; x < w; ++x)
        if (a[x] != 255) d[x] = uint8_t(p);
    }
    Out.TranspIndex = p;
    // The reserved entry carries the transparent colour.
    Out.Table[size_t(p)] = Params.GIF_TranspColor();
  }
  Out.Transparent = Params.GIF_FlagTranspColor();
  return true;
}

void PutTable(std::vector<uint8_t>& Out, const std::vector<TRGB>& Table) {
  for (const TRGB& c : Table) {
    Out.push_back(c.r);
    Out.push_back(c.g);
    Out.push_back(c.b);
  }
}

void PutControl(std::vector<uint8_t>& Out, const TIOParams& Params, const TGifOut& F) {
  const uint8_t head[] = {0x21, 0xF9, 0x04};
  Out.insert(Out.end(), head, head + 3);
  // The disposal method sits in bits 2 to 4 and the transparency flag in bit 0: action 2 with
  // transparency gives 9.
  Out.push_back(uint8_t(((int(Params.GIF_Action()) & 7) << 2) | (F.Transparent ? 1 : 0)));
  PutLE16(Out, Params.GIF_DelayTime() & 0xFFFF);
  Out.push_back(uint8_t(F.TranspIndex));
  Out.push_back(0);
}

// The comments as one comment extension; texts are split into sub-blocks of at most 255 bytes
// and empty ones are left out.
void PutComments(std::vector<uint8_t>& Out, const TVNStringList& Comments) {
  Out.push_back(0x21);
  Out.push_back(0xFE);
  for (const std::string& c : Comments)
    for (size_t i = 0; i < c.size(); i += 255) {
      // A text of 600 bytes is cut into 255, 255 and 90. Every text starts a sub-block of its own,
      // so texts up to 255 bytes come back from the walker as separate strings.
      const size_t n = std::min<size_t>(255, c.size() - i);
      Out.push_back(uint8_t(n));
      Out.insert(Out.end(), c.begin() + ptrdiff_t(i), c.begin() + ptrdiff_t(i + n));
    }
  Out.push_back(0);
}

bool WriteAll(TStream& Stream, const std::vector<uint8_t>& Bytes) {
  return Bytes.empty() || Stream.Write(Bytes.data(), int64_t(Bytes.size())) == int64_t(Bytes.size());
}

// The LZW data of a frame as bytes.
bool EncodeFrame(const TGifOut& F, bool Interlaced, std::vector<uint8_t>& Out) {
  // The encoder writes to a stream, while InsertGifFrame assembles its frame in a byte vector; the
  // memory stream bridges the two.
  TMemoryStream m;
  GifLzwEncode(m, F.Height, F.Width, F.Bits, F.Indices.data(), Interlaced);
  Out.insert(Out.end(), m.Memory(), m.Memory() + m.Size());
  return true;
}

}  // namespace

void SaveGifImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  int last = -1;
  if (!VNReportProgress(Progress, 0, last)) return;
  TGifOut f;
  if (!PrepareFrame(Bitmap, Params, false, f)) {
    SetAbort(Progress);
    return;
  }
  if (!VNReportProgress(Progress, 30, last)) return;
  bool ok = true;
  std::vector<uint8_t> out;
  std::string version = Params.GIF_Version();
  // Forced to six characters so that the fields after it land at their fixed offsets.
  version.resize(6, ' ');
  out.insert(out.end(), version.begin(), version.end());
  PutLE16(out, f.Width);
  PutLE16(out, f.Height);
  // Global table flag, colour resolution and table size in one byte: 0xF7 for 8 bits, 0x80 for 1
  // bit.
  out.push_back(uint8_t(0x80 + (f.Bits - 1) * 16 + (f.Bits - 1)));
  out.push_back(uint8_t(f.BackgroundIndex));
  out.push_back(0);
  PutTable(out, f.Table);
  PutControl(out, Params, f);
  out.push_back(0x2C);
  PutLE16(out, Params.GIF_XPos());
  PutLE16(out, Params.GIF_YPos());
  PutLE16(out, f.Width);
  PutLE16(out, f.Height);
  // The local table flag stays off, so the single frame uses the global table written above.
  out.push_back(Params.GIF_Interlaced() ? 0x40 : 0);
  ok = WriteAll(Stream, out) && ok;
  // The buffer is reused for the comments and trailer; without this the header would be written a
  // second time.
  out.clear();
  if (!VNReportProgress(Progress, 70, last)) return;
  ok = GifLzwEncode(Stream, f.Height, f.Width, f.Bits, f.Indices.data(), Params.GIF_Interlaced()) && ok;
  PutComments(out, Params.GIF_Comments());
  out.push_back(0x3B);
  ok = WriteAll(Stream, out) && ok;
  if (!ok) SetAbort(Progress);
  VNReportProgress(Progress, 100, last);
}

// ---------------------------------------------------------------------------------------------
// Edits: the file as a list of blocks

namespace {

// Begin and End are a half-open byte range in the vector given to LayOut, so a block can only be
// copied together with that same vector.
struct TBlock {
  enum TKind : uint8_t { Extension, Image, Trailer } Kind = Extension;
  uint8_t Label = 0;
  size_t Begin = 0, End = 0;
  int Frame = 0;  // the image an extension precedes, or the image's own index
};

struct TGifLayout {
  bool Valid = false;
  bool Truncated = false;  // the data ends inside a block
  size_t HeaderEnd = 0;    // after the screen descriptor and the global table
  std::vector<TBlock> Blocks;
  int Frames = 0;
};

// Splits the bytes into blocks; bytes between blocks that start none are skipped.
TGifLayout LayOut(const std::vector<uint8_t>& D) {
  TGifLayout L;
  if (D.size() < 13 || std::memcmp(D.data(), "GIF", 3) != 0) return L;
  L.Valid = true;
  size_t p = 13;
  if (D[10] & 0x80) p += size_t(3) << ((D[10] & 7) + 1);
  // A table cut short still counts as a GIF, but HeaderEnd is held at the data size so that
  // PutHeader copies no more than exists.
  if (p > D.size()) {
    L.Truncated = true;
    L.HeaderEnd = D.size();
    return L;
  }
  L.HeaderEnd = p;
  // Moves q past the terminator of a sub-block chain; false when the data ends first.
  auto subBlocks = [&](size_t& q) {
    while (true) {
      if (q >= D.size()) return false;
      const size_t n = D[q];
      ++q;
      if (n == 0) return true;
      if (q + n > D.size()) return false;
      q += n;
    }
  };
  while (p < D.size()) {
    const uint8_t b = D[p];
    if (b == 0x3B) {
      // Bytes after the trailer do not become blocks, so edits rebuilt from the block list drop
      // them.
      L.Blocks.push_back({TBlock::Trailer, 0, p, p + 1, L.Frames});
      return L;
    }
    if (b == 0x21) {
      size_t q = p + 2;
      if (q > D.size() || !subBlocks(q)) {
        L.Truncated = true;
        return L;
      }
      // L.Frames is the index of the next image, which ties the extension to the image after it.
      // Extensions behind the last image carry the frame count itself.
      L.Blocks.push_back({TBlock::Extension, D[p + 1], p, q, L.Frames});
      p = q;
    } else if (b == 0x2C) {
      // Ten bytes cover the separator and the descriptor, whose packed byte is at p + 9. A local
      // table, if flagged, comes before the code size.
      size_t q = p + 10;
      if (q > D.size()) {
        L.Truncated = true;
        return L;
      }
      if (D[p + 9] & 0x80) q += size_t(3) << ((D[p + 9] & 7) + 1);
      ++q;  // code size
      if (q > D.size() || !subBlocks(q)) {
        L.Truncated = true;
        return L;
      }
      L.Blocks.push_back({TBlock::Image, 0, p, q, L.Frames});
      ++L.Frames;
      p = q;
    } else {
      ++p;
    }
  }
  // Reached when the data ends between blocks without a trailer. That does not count as truncated;
  // insert and remove add the trailer themselves.
  return L;
}

std::vector<uint8_t> ReadAll(TStream& Stream) {
  Stream.SetPosition(0);
  const int64_t size = Stream.Size();
  std::vector<uint8_t> d(size_t(std::max<int64_t>(0, size)));
  // Shrinks to the bytes really read, so a short read shows up as truncated data and not as
  // trailing zeros.
  if (!d.empty()) d.resize(size_t(std::max<int64_t>(0, Stream.Read(d.data(), int64_t(d.size())))));
  return d;
}

bool ReplaceContents(TStream& Stream, const std::vector<uint8_t>& Bytes) {
  Stream.SetPosition(0);
  const bool ok = WriteAll(Stream, Bytes);
  // Needed when the new contents are shorter; the end of the old file would otherwise remain
  // behind them.
  Stream.SetSize(int64_t(Bytes.size()));
  return ok;
}

// Out must be empty, because the version and screen size are patched at fixed offsets from its
// start. L must be valid, which ensures at least 13 bytes. The version becomes 89a since the edits
// may add extensions that GIF87a lacks.
void PutHeader(std::vector<uint8_t>& Out, const std::vector<uint8_t>& D, const TGifLayout& L, int MinW = 0,
               int MinH = 0) {
  Out.insert(Out.end(), D.begin(), D.begin() + ptrdiff_t(L.HeaderEnd));
  std::memcpy(Out.data() + 3, "89a", 3);
  // The screen only grows: a width of 300 with MinW 320 becomes 320, stored as 40 01. Values are
  // capped at 65535.
  const int w = std::max<int>(GetLE16(D.data() + 6), MinW), h = std::max<int>(GetLE16(D.data() + 8), MinH);
  Out[6] = uint8_t(std::min(w, 0xFFFF) & 0xFF);
  Out[7] = uint8_t(std::min(w, 0xFFFF) >> 8);
  Out[8] = uint8_t(std::min(h, 0xFFFF) & 0xFF);
  Out[9] = uint8_t(std::min(h, 0xFFFF) >> 8);
}

void PutBlock(std::vector<uint8_t>& Out, const std::vector<uint8_t>& D, const TBlock& B) {
  Out.insert(Out.end(), D.begin() + ptrdiff_t(B.Begin), D.begin() + ptrdiff_t(B.End));
}

// 14 bytes are the introducer, label, length and the 11-character name; testing the size first
// keeps the comparison inside the block.
bool IsLoopBlock(const std::vector<uint8_t>& D, const TBlock& B) {
  return B.Kind == TBlock::Extension && B.Label == 0xFF && B.End - B.Begin >= 14 && D[B.Begin + 2] == 11 &&
         std::memcmp(D.data() + B.Begin + 3, "NETSCAPE2.0", 11) == 0;
}

}  // namespace

// Builds the complete new file in memory and changes the stream's contents only in
// ReplaceContents, so a cancel or refusal before that leaves the old data in place.
int InsertGifFrame(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  int last = -1;
  if (!VNReportProgress(Progress, 0, last)) return 0;
  const std::vector<uint8_t> d = ReadAll(Stream);
  const TGifLayout L = LayOut(d);
  if (!L.Valid || L.Truncated) {
    SetAbort(Progress);
    return 0;
  }
  TGifOut f;
  if (!PrepareFrame(Bitmap, Params, true, f)) {
    SetAbort(Progress);
    return 0;
  }
  if (!VNReportProgress(Progress, 30, last)) return 0;
  // A negative index inserts at the front and one past the end appends.
  const int n = std::clamp(Params.GIF_ImageIndex(), 0, L.Frames);

  std::vector<uint8_t> frame;
  PutControl(frame, Params, f);
  frame.push_back(0x2C);
  PutLE16(frame, Params.GIF_XPos());
  PutLE16(frame, Params.GIF_YPos());
  PutLE16(frame, f.Width);
  PutLE16(frame, f.Height);
  // The frame brings its own local table, so its colours do not depend on the file's global one.
  // Interlaced at 8 bits this is 0xC7.
  frame.push_back(uint8_t(0x80 + (Params.GIF_Interlaced() ? 0x40 : 0) + (f.Bits - 1)));
  PutTable(frame, f.Table);
  EncodeFrame(f, Params.GIF_Interlaced(), frame);

  // Where the frame goes: before the control extension of frame n, else after the image of frame
  // n - 1 (frame 0 without a control extension: right before its image), else before the trailer.
  size_t at = L.Blocks.size();
  for (size_t i = 0; i < L.Blocks.size(); ++i) {
    const TBlock& b = L.Blocks[i];
    // Decides the place for n = 0: the new frame goes before the first control extension, while
    // comment or looping blocks ahead of it stay in front.
    if (b.Frame == n && b.Kind == TBlock::Extension && b.Label == 0xF9) {
      at = i;
      break;
    }
    // Decides the place for every n above 0, since image n - 1 comes before all extensions of
    // frame n. Comments belonging to frame n therefore end up behind the new frame.
    if (b.Kind == TBlock::Image && b.Frame == n - 1) {
      at = i + 1;
      break;
    }
    if (b.Kind == TBlock::Image && b.Frame == n && n == 0) {
      at = i;
      break;
    }
    if (b.Kind == TBlock::Trailer) {
      at = i;
      break;
    }
  }
  std::vector<uint8_t> out;
  out.reserve(d.size() + frame.size() + 1);
  PutHeader(out, d, L);
  bool trailer = false;
  // Runs one step past the last block so that a position equal to the block count, as in a file
  // without a trailer, is still served.
  for (size_t i = 0; i <= L.Blocks.size(); ++i) {
    if (i == at) {
      if (!VNReportProgress(Progress, 70, last)) return 0;
      out.insert(out.end(), frame.begin(), frame.end());
    }
    if (i == L.Blocks.size()) break;
    PutBlock(out, d, L.Blocks[i]);
    if (L.Blocks[i].Kind == TBlock::Trailer) trailer = true;
  }
  if (!trailer) out.push_back(0x3B);
  if (!ReplaceContents(Stream, out)) {
    SetAbort(Progress);
    return 0;
  }
  VNReportProgress(Progress, 100, last);
  return L.Frames + 1;
}

bool GifBlocksComplete(TStream& Stream) {
  // A missing trailer alone does not make the answer false, as LayOut reports truncation only
  // inside the header table or a block.
  const TGifLayout L = LayOut(ReadAll(Stream));
  return L.Valid && !L.Truncated;
}

int RemoveGifFrame(TStream& Stream, int Index, bool Save) {
  const std::vector<uint8_t> d = ReadAll(Stream);
  const TGifLayout L = LayOut(d);
  if (!L.Valid) return 0;
  std::vector<uint8_t> out;
  PutHeader(out, d, L);
  int kept = 0;
  for (const TBlock& b : L.Blocks) {
    if (b.Kind == TBlock::Trailer) break;
    // Drops the image and its control extension together, since a leftover control would apply to
    // the next image. Other extensions before it, such as comments and the looping block, are
    // kept.
    if (b.Frame == Index && (b.Kind == TBlock::Image || b.Label == 0xF9)) continue;
    PutBlock(out, d, b);
    if (b.Kind == TBlock::Image) ++kept;
  }
  // The loop stops before the old trailer, so exactly one is written here whether or not the file
  // had one.
  out.push_back(0x3B);
  if (Save && !ReplaceContents(Stream, out)) return 0;
  return kept;
}

int RemoveGifFrame(const std::string& FileName, int Index, bool Save) {
  try {
    if (!Save) {
      TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
      return RemoveGifFrame(file, Index, false);
    }
    // The rewrite goes to a sibling file that replaces the original only when it is complete.
    TMemoryStream work;
    {
      // The inner scope closes the file before VNReplaceFile has to replace it.
      TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
      work.CopyFrom(file, 0);
    }
    const int kept = RemoveGifFrame(work, Index, true);
    // A count of 0 is not a failure by itself, since removing the only frame gives it too. The
    // size test merely refuses data too short for a GIF header.
    if (work.Size() < 13) return 0;
    return VNReplaceFile(FileName, [&](TStream& Out) { return Out.Write(work.Memory(), work.Size()) == work.Size(); })
               ? kept
               : 0;
  } catch (...) {
    return 0;
  }
}

bool AddGifLoopBlock(TStream& Stream, int LoopCount, int MinWidth, int MinHeight) {
  const std::vector<uint8_t> d = ReadAll(Stream);
  const TGifLayout L = LayOut(d);
  if (!L.Valid) return false;
  std::vector<uint8_t> out;
  // 19 is the size of the looping block: 16 fixed bytes, 2 for the count and the terminator.
  out.reserve(d.size() + 19);
  PutHeader(out, d, L, MinWidth, MinHeight);
  const uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01};
  out.insert(out.end(), loop, loop + sizeof loop);
  PutLE16(out, LoopCount & 0xFFFF);
  out.push_back(0);
  // The rest is copied unparsed, so bytes after the trailer or an incomplete last block survive,
  // unlike in the other edits. An existing looping block is replaced only if it is the first
  // block; copying then resumes at its end.
  size_t rest = L.HeaderEnd;
  if (!L.Blocks.empty() && IsLoopBlock(d, L.Blocks.front())) rest = L.Blocks.front().End;
  out.insert(out.end(), d.begin() + ptrdiff_t(rest), d.end());
  return ReplaceContents(Stream, out);
}

bool AddGifLoopBlock(const std::string& FileName, int LoopCount, int MinWidth, int MinHeight) {
  try {
    TMemoryStream work;
    {
      TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
      work.CopyFrom(file, 0);
    }
    // Works on a copy in memory, so the file is not touched when the data is refused.
    if (!AddGifLoopBlock(work, LoopCount, MinWidth, MinHeight)) return false;
    return VNReplaceFile(FileName, [&](TStream& Out) { return Out.Write(work.Memory(), work.Size()) == work.Size(); });
  } catch (...) {
    return false;
  }
}

}  // namespace varnix
