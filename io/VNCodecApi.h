#pragma once
// The codec registry: the one seam between the load/save component (io/) and the codecs.
//
// Each codec folder holds one file <unit>_codec.cpp with a registration block:
//
//   #include "io/VNCodecApi.h"
//   namespace varnix {
//   VN_CODEC_REGISTRATION(giffilter) {            // the folder's name
//     Registry.Add(TVNCodecEntry{.FileType = ioGIF, .Read = &ReadGif, .Write = &WriteGif,
//                                .FrameCount = &CountGif});
//   }
//   }  // namespace varnix
//
// codecs/CMakeLists.txt finds every such file and generates the table that runs each block, so a
// new codec needs its own folder and nothing else. One block may add several formats (PCX and DCX).
// The component's dispatch, VNFileFrameCount, the dialogs' filters and the command line's format
// list all come from here: a format without a registered reader (or writer) is never offered, and
// loading (or saving) it fails with VNCodecMissingText's message.
//
// A codec's entry points are plain functions over TStream, TVNBitmap, TIOParams and TProgressRec.
// They work from the stream's current position, report with VNReportProgress (io/VNProgress.h)
// and, on bad data or a failed write, set *Progress.Aborting and return; they raise only for errors
// outside that protocol. A reader fills Params (size, depth, DPI, its own group) and may hand
// transparency back as an 8-bit mask (255 opaque); the component copies it into the alpha channel.
// A reader leaves the stream after the image data.
//
// Everything around a call is done by the component: abort flag and progress record,
// StartWork/FinishWork, ResetInfo, dropping the old alpha channel (BMP, PNG, JPEG), turning a
// delivered Mask into the alpha channel, the PNG background, the DPI check, stream header blocks
// (JPEG, PCX, TIFF), atomic replacement of the target file, and for the edit hooks a temporary copy
// of the file that replaces it only when the hook succeeded.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/VNFileTypes.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVNMask;
class TVarnixIO;

// Receives each frame of a multi-frame load in turn (its index, the frame and its params); answer
// false to stop.
using TVNFrameSink = std::function<bool(int Index, TVNBitmap& Frame, TIOParams& Params)>;

// Arguments of one codec call made by the component.
struct TVNCodecCall {
  TVNCodecCall(TVarnixIO& AIO, TStream& AStream, TVNBitmap& ABitmap, TIOParams& AParams, TProgressRec& AProgress,
               bool AParamsOnly = false);

  TVarnixIO& IO;                  // the calling component (for its options, e.g. Background)
  TStream& Stream;                // positioned at the image data
  TVNBitmap& Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  bool ParamsOnly = false;        // a reader fills the parameters and decodes no pixels
  std::string FileName;           // loads: the file being read (empty for streams)
  TVNFrameSink FrameSink;         // loads: when set, a multi-frame reader hands over every frame
  std::unique_ptr<TVNMask> Mask;  // a reader may deliver transparency here
  int Result = 0;                 // a hook's integer answer (for instance frames after an insert)
  int Index = 0;                  // edit hooks: the page an inject hook rewrites
  int64_t DataLength = -1;        // readers: bytes of the image from the position when a stream
                                  // header block gives them; -1: up to the end of the stream
};

using TVNCodecHook = void (*)(TVNCodecCall& Call);
// Frames or pages of the data at the stream's position (0 when it cannot be read).
using TVNCodecCount = int (*)(TStream& Stream);

// What one format offers. Every hook may be null.
struct TVNCodecEntry {
  TIOFileType FileType = ioUnknown;
  TVNCodecHook Read = nullptr;        // load
  TVNCodecHook Write = nullptr;       // save
  TVNCodecCount FrameCount = nullptr; // null: a file of the format holds one image
  // Edits of an existing file. Call.Stream holds the whole existing data, readable and writable,
  // at position 0; the hook rewrites it in place (truncating it to the new size) with Call.Bitmap
  // and Call.Params as the frame, and sets Call.Result to the frames after the edit. Failure is the
  // abort flag, as for the other hooks.
  TVNCodecHook Insert = nullptr;      // insert as the frame of the params' image index
  TVNCodecHook Replace = nullptr;     // replace the frame of the params' image index
  TVNCodecHook InjectEXIF = nullptr;  // write the params' EXIF into the data (page Call.Index)
  TVNCodecHook InjectIPTC = nullptr;  // write the params' IPTC into the data

  bool CanRead() const { return Read != nullptr; }
  bool CanWrite() const { return Write != nullptr; }
};

// Collects the entries of the registration blocks.
class TVNCodecRegistry {
 public:
  virtual ~TVNCodecRegistry() = default;
  // A later entry of the same id replaces an earlier one.
  virtual void Add(const TVNCodecEntry& Entry) = 0;
};

// The entry of an id; an entry with only FileType set when no codec registered the id.
TVNCodecEntry VNCodecFor(TIOFileType FileType);
// Every registered entry, in id order.
std::vector<TVNCodecEntry> VNRegisteredCodecs();

// The message for an id whose reader (ForWriting false) or writer is not built, e.g. "reading GIF
// files is not supported by this build".
std::string VNCodecMissingText(TIOFileType FileType, bool ForWriting);

// Puts a stand-in entry in front of the registered one of its id (tests use it to drive the
// component without a real codec); an entry without any hook removes the stand-in. Answers the
// stand-in it replaced.
TVNCodecEntry VNSetCodecOverride(const TVNCodecEntry& Entry);

// Runs every registration block; generated from the codec folders (codecs/CMakeLists.txt).
void VNRegisterBuiltInCodecs(TVNCodecRegistry& Registry);

}  // namespace varnix

// The registration block of a codec folder, written inside namespace varnix. The generated table
// calls varnix::VNRegisterCodec_<Unit>.
#define VN_CODEC_REGISTRATION(Unit)                         \
  void VNRegisterCodec_##Unit(TVNCodecRegistry& Registry); \
  void VNRegisterCodec_##Unit(TVNCodecRegistry& Registry)
