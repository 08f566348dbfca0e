// The GIF entry of the codec registry: composed loads with the component's frame cache, saves,
// frame counts and the insert and replace edits.
#include "codecs/giffilter/gifcompose.h"
#include "codecs/giffilter/giffilter.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// What the component keeps between loads of one GIF file.
class TGifCache : public TObject {
 public:
  // Name is the whole key of the cache: a load for any other file name treats the stored object as
  // a miss.
  std::string Name;
  TGifCanvasState State;
  // vnfcAllFrames: every composed frame with its params.
  std::vector<std::unique_ptr<TVNBitmap>> Frames;
  // Runs parallel to Frames: both are pushed together in ReadAllFrames, so one index serves both.
  std::vector<std::unique_ptr<TIOParams>> FrameParams;
  // Tells which part is filled. True means Frames and FrameParams, false means State. Each loading
  // mode treats a cache of the other kind as a miss.
  bool AllFrames = false;
};

// Null both when nothing is stored and when the stored object is of another class, so callers need
// only one test.
TGifCache* CacheOf(TVarnixIO& IO) { return dynamic_cast<TGifCache*>(IO.CodecCache().get()); }

// Alpha is handled apart from the picture, and the else branch drops one that To may still carry
// from an earlier load.
void CopyBitmap(TVNBitmap& From, TVNBitmap& To) {
  To.Assign(&From);
  if (TVNBitmap* a = From.AlphaChannelOpt()) {
    auto copy = std::make_unique<TVNBitmap>();
    copy->Assign(a);
    To.ReplaceAlphaChannel(std::move(copy));
  } else {
    To.RemoveAlphaChannel(false);
  }
}

// Must run after the decode, because it reads params that the load fills in. The transparent
// colour wins over the file's background when its flag is set.
void SetComponentBackground(TVNCodecCall& Call) {
  const TIOParams& p = Call.Params;
  Call.IO.SetBackground(TRGB2TColor(p.GIF_FlagTranspColor() ? p.GIF_TranspColor() : p.GIF_Background()));
}

// Composes the whole file once, then serves each later request for the same name by copying one
// stored frame into the call.
void ReadAllFrames(TVNCodecCall& Call) {
  TGifCache* cache = CacheOf(Call.IO);
  const int wanted = Call.Params.GIF_ImageIndex();
  if (!cache || !cache->AllFrames || cache->Name != Call.FileName) {
    auto fresh = std::make_unique<TGifCache>();
    fresh->Name = Call.FileName;
    fresh->AllFrames = true;
    TVNBitmap scratch;
    TGifCache& c = *fresh;
    ComposeGifFrames(Call.Stream, scratch, Call.Params, Call.Progress, nullptr, false,
                     [&c](int, TVNBitmap& Picture, TIOParams& Params) {
                       auto b = std::make_unique<TVNBitmap>();
                       CopyBitmap(Picture, *b);
                       auto p = std::make_unique<TIOParams>();
                       p->Assign(Params);
                       c.Frames.push_back(std::move(b));
                       c.FrameParams.push_back(std::move(p));
                       return true;
                     });
    // The move empties the local pointer, so the cache is fetched again through its owner.
    Call.IO.CodecCache() = std::move(fresh);
    cache = CacheOf(Call.IO);
  }
  if (cache->Frames.empty()) {
    SetAbort(Call.Progress);
    return;
  }
  // With 5 frames a wanted index of 9 gives 4 and -1 gives 0. The test for an empty list above
  // must come first, since the upper bound would then be -1.
  const int i = std::clamp(wanted, 0, int(cache->Frames.size()) - 1);
  CopyBitmap(*cache->Frames[size_t(i)], Call.Bitmap);
  const std::string name = Call.Params.Filename();
  Call.Params.Assign(*cache->FrameParams[size_t(i)]);
  Call.Params.SetImageCount(int(cache->Frames.size()));
  // Count and index are set after Assign, which replaces the call's params with those stored for
  // the frame. The index goes back as requested, not clamped.
  Call.Params.SetImageIndex(wanted);
}

}  // namespace

// Picks one of four paths: a raw or params-only load, a sink that receives the frames, the
// all-frames cache, or a single composed frame with an optional canvas state kept for the next
// load.
void GifCodecRead(TVNCodecCall& Call) {
  TIOParams& p = Call.Params;
  if (p.GIF_RAWLoad() || Call.ParamsOnly) {
    int frames = 0;
    LoadGifFrame(Call.Stream, Call.Bitmap, frames, false, Call.Mask, Call.ParamsOnly, Call.Progress, p);
    if (!Call.ParamsOnly) Call.Bitmap.RemoveAlphaChannel(false);
    SetComponentBackground(Call);
    return;
  }
  TVarnixIO& io = Call.IO;
  if (Call.FrameSink) {
    // No composed frame at all counts as a failed load.
    if (ComposeGifFrames(Call.Stream, Call.Bitmap, p, Call.Progress, nullptr, false, Call.FrameSink) == 0)
      SetAbort(Call.Progress);
    SetComponentBackground(Call);
    return;
  }
  const TVNGIFFrameCaching mode = io.GIFFrameCaching();
  // The file name is needed here because it is the cache key; without one the load goes on to the
  // single-frame path.
  if (mode == vnfcAllFrames && io.AttachedVarnix() && !Call.FileName.empty()) {
    ReadAllFrames(Call);
    SetComponentBackground(Call);
    return;
  }
  // In auto mode the canvas is kept only while the component is seeking.
  const bool caching = !Call.FileName.empty() && (mode == vnfcAlways || (mode == vnfcAuto && io.Seeking()));
  TGifCache* cache = CacheOf(io);
  // An unusable cache is dropped before composing, also when caching is off for this load.
  if (!caching || !cache || cache->AllFrames || cache->Name != Call.FileName) {
    if (cache) io.CodecCache().reset();
    cache = nullptr;
  }
  std::unique_ptr<TGifCache> fresh;
  // A new cache stays owned by this function until the compose has worked, so a failed load never
  // installs it.
  if (caching && !cache) {
    fresh = std::make_unique<TGifCache>();
    fresh->Name = Call.FileName;
    cache = fresh.get();
  }
  const int frames =
      ComposeGifFrames(Call.Stream, Call.Bitmap, p, Call.Progress, cache ? &cache->State : nullptr, caching);
  if (frames == 0 && !IsAborted(Call.Progress)) SetAbort(Call.Progress);
  // Only a file with several frames and a canvas is worth keeping. A reused cache is already in
  // place, so just a fresh one has to be moved in; otherwise whatever is stored is dropped.
  if (caching && frames > 1 && cache->State.Canvas) {
    if (fresh) io.CodecCache() = std::move(fresh);
  } else if (CacheOf(io)) {
    io.CodecCache().reset();
  }
  SetComponentBackground(Call);
}

void GifCodecWrite(TVNCodecCall& Call) { SaveGifImage(Call.Stream, Call.Bitmap, Call.Params, Call.Progress); }

void GifCodecInsert(TVNCodecCall& Call) {
  TIOParams& p = Call.Params;
  // The screen grows to hold the new frame.
  p.SetGIF_WinWidth(std::max(p.GIF_WinWidth(), p.GIF_XPos() + Call.Bitmap.Width()));
  // A frame 50 high at y 40 needs 90 rows, so a screen of 80 grows to 90 and one of 100 stays.
  p.SetGIF_WinHeight(std::max(p.GIF_WinHeight(), p.GIF_YPos() + Call.Bitmap.Height()));
  Call.Result = InsertGifFrame(Call.Stream, Call.Bitmap, p, Call.Progress);
  // Comes after the insert and gets the enlarged screen size; an aborted insert leaves the stream
  // without this step.
  if (!IsAborted(Call.Progress)) AddGifLoopBlock(Call.Stream, 0, p.GIF_WinWidth(), p.GIF_WinHeight());
}

void GifCodecReplace(TVNCodecCall& Call) {
  // Removing a frame from damaged data would drop whatever follows the damage with it.
  if (!GifBlocksComplete(Call.Stream)) {
    SetAbort(Call.Progress);
    return;
  }
  // The old frame goes first, then the new one is inserted through the normal path with the same
  // params, which also enlarges the screen if needed.
  RemoveGifFrame(Call.Stream, Call.Params.GIF_ImageIndex(), true);
  GifCodecInsert(Call);
}

int GifCodecCount(TStream& Stream) { return CountGifFrames(Stream); }

VN_CODEC_REGISTRATION(giffilter) {
  Registry.Add(TVNCodecEntry{.FileType = ioGIF,
                             .Read = &GifCodecRead,
                             .Write = &GifCodecWrite,
                             .FrameCount = &GifCodecCount,
                             .Insert = &GifCodecInsert,
                             .Replace = &GifCodecReplace});
}

}  // namespace varnix
