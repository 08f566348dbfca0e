#pragma once
// The layer that calls libjpeg. libjpeg reports errors by calling error_exit, which here jumps
// back (longjmp) into the one small function of the phase that was running. Those functions hold
// no C++ object with a destructor, and the stream callbacks catch everything before returning
// to libjpeg, so no destructor is ever skipped and no exception crosses a C frame.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

namespace varnix {

class TStream;

inline constexpr size_t kJpegBufferSize = 65536;

struct TJpegErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  int warnings;
  int lastWarning;  // message code of the last warning
};

struct TJpegSourceMgr {
  jpeg_source_mgr pub;
  TStream* stream;
  bool startOfFile;
  bool emptyAtStart;  // the stream had no byte at the first fill
  bool streamError;   // the stream raised; the data was ended there
  bool ended;         // a fake end-of-image marker was supplied
  JOCTET buffer[kJpegBufferSize];
};

struct TJpegDestMgr {
  jpeg_destination_mgr pub;
  TStream* stream;
  bool writeError;  // a short or failed write
  JOCTET buffer[kJpegBufferSize];
};

struct TJpegDecoder {
  jpeg_decompress_struct cinfo;
  TJpegErrorMgr err;
  TJpegSourceMgr src;
  jpeg_progress_mgr progress;
  int maxScans;       // more scans than this end the decode with an error; 0 = any number
  bool tooManyScans;  // the decode was ended for that reason
  bool created;
};

struct TJpegEncoder {
  jpeg_compress_struct cinfo;
  TJpegErrorMgr err;
  TJpegDestMgr dest;
  bool created;
};

// Decoder phases; each answers false (or -1) when libjpeg reported an error.
// MaxScans: see TJpegDecoder::maxScans.
bool JpegDecCreate(TJpegDecoder* d, int MaxScans = 0);
void JpegDecSetSource(TJpegDecoder* d, TStream* Stream);
// Keeps COM and APP0..APP15 markers up to 65535 bytes.
bool JpegDecSaveMarkers(TJpegDecoder* d);
// jpeg_read_header; answers its result or -1.
int JpegDecReadHeader(TJpegDecoder* d, bool RequireImage);
bool JpegDecCalcOutputDimensions(TJpegDecoder* d);
bool JpegDecStart(TJpegDecoder* d);
// Up to MaxLines lines into Rows; -1 on error.
int JpegDecReadScanlines(TJpegDecoder* d, JSAMPROW* Rows, int MaxLines);
bool JpegDecFinish(TJpegDecoder* d);
void JpegDecDestroy(TJpegDecoder* d);

// Settings of one encode (plain data, set before JpegEncSetup).
struct TJpegEncodeSettings {
  J_COLOR_SPACE inColorSpace;
  int inComponents;
  J_COLOR_SPACE fileColorSpace;
  bool forceJFIF;  // write the JFIF header whatever the file colour space
  int densityX, densityY;
  J_DCT_METHOD dctMethod;
  bool optimizeCoding;
  int smoothing;
  int quality;
  int hSamp0, vSamp0;  // sampling of component 0 for YCbCr (0 = libjpeg's default)
  bool progressive;
};

bool JpegEncCreate(TJpegEncoder* e, TStream* Stream, int Width, int Height);
bool JpegEncSetup(TJpegEncoder* e, const TJpegEncodeSettings* s);
bool JpegEncStart(TJpegEncoder* e);
bool JpegEncWriteMarker(TJpegEncoder* e, int Marker, const JOCTET* Data, unsigned Length);
// Answers the lines written or -1 on error.
int JpegEncWriteScanlines(TJpegEncoder* e, JSAMPROW* Rows, int Lines);
bool JpegEncFinish(TJpegEncoder* e);
void JpegEncDestroy(TJpegEncoder* e);

}  // namespace varnix
