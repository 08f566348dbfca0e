// C-style layer over libjpeg: one setjmp per phase, nothing with a destructor in those frames.
#include "codecs/jpegfilt/jpegshim.h"

#include <algorithm>
#include <cstring>

#include "platform/VNStreams.h"

namespace varnix {

namespace {

// libjpeg keeps whole-image coefficient buffers (progressive and multi-scan files) within this;
// a file that needs more is refused instead of exhausting memory.
constexpr long kMaxDecoderMemory = 1L << 30;

// libjpeg requires that this handler never returns. It jumps to the setjmp made last on err->jump,
// so every phase must set its own before it calls the library. The cast relies on pub being the
// first member of TJpegErrorMgr.
void ErrorExit(j_common_ptr cinfo) {
  TJpegErrorMgr* err = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  longjmp(err->jump, 1);
}

// Negative levels are warnings about damaged data; trace messages are dropped. The library resets
// num_warnings when it starts a new datastream, while warnings keeps counting from InitErrorMgr
// on.
void EmitMessage(j_common_ptr cinfo, int msg_level) {
  TJpegErrorMgr* err = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  if (msg_level < 0) {
    err->pub.num_warnings++;
    err->warnings++;
    err->lastWarning = err->pub.msg_code;
  }
}

void OutputMessage(j_common_ptr) {}

void InitErrorMgr(TJpegErrorMgr* err) {
  // Fills the whole handler table, so the replacements below must come after it.
  jpeg_std_error(&err->pub);
  err->pub.error_exit = ErrorExit;
  err->pub.emit_message = EmitMessage;
  err->pub.output_message = OutputMessage;
  err->warnings = 0;
  err->lastWarning = 0;
}

// Called by libjpeg between steps of its input passes; ends the decode once the scan count
// passes the limit.
void ProgressMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  TJpegDecoder* d = static_cast<TJpegDecoder*>(cinfo->client_data);
  // With maxScans 100, the decode ends once scan 101 has begun; 0 or less means no limit. The flag
  // is set first because ErrorExit doesn't return, and it tells this stop from other errors.
  if (d && d->maxScans > 0 && d->cinfo.input_scan_number > d->maxScans) {
    d->tooManyScans = true;
    ErrorExit(cinfo);
  }
}

// ---- Source manager over a TStream

TJpegSourceMgr* Src(j_decompress_ptr cinfo) { return reinterpret_cast<TJpegSourceMgr*>(cinfo->src); }

void InitSource(j_decompress_ptr cinfo) { Src(cinfo)->startOfFile = true; }

// Answers TRUE even at the end of the data, since FALSE would ask libjpeg to suspend. Exceptions
// are caught here so that they don't unwind through the library's C frames.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
  TJpegSourceMgr* src = Src(cinfo);
  int64_t got = 0;
  if (!src->streamError) {
    try {
      got = src->stream->Read(src->buffer, int64_t(kJpegBufferSize));
    } catch (...) {
      src->streamError = true;
      got = 0;
    }
  }
  if (got <= 0) {
    if (src->startOfFile) src->emptyAtStart = true;
    src->ended = true;
    // The data ended: a fake end-of-image marker lets libjpeg finish the picture.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = size_t(got);
  src->startOfFile = false;
  return TRUE;
}

// Skips inside the buffer when it can, otherwise moves the stream. With 1200 bytes buffered, a
// skip of 5000 empties the buffer and moves the stream on by 3800. The target is capped at the
// stream's size, so the next fill finds no data and supplies the end marker.
void SkipInputData(j_decompress_ptr cinfo, long num_bytes) {
  TJpegSourceMgr* src = Src(cinfo);
  if (num_bytes <= 0) return;
  if (size_t(num_bytes) <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += num_bytes;
    src->pub.bytes_in_buffer -= size_t(num_bytes);
    return;
  }
  const int64_t rest = int64_t(num_bytes) - int64_t(src->pub.bytes_in_buffer);
  src->pub.bytes_in_buffer = 0;
  if (src->streamError) return;
  try {
    const int64_t pos = src->stream->Position();
    const int64_t size = src->stream->Size();
    src->stream->SetPosition(std::min(size, pos + rest));
  } catch (...) {
    src->streamError = true;
  }
}

void TermSource(j_decompress_ptr) {}

// ---- Destination manager over a TStream

TJpegDestMgr* Dest(j_compress_ptr cinfo) { return reinterpret_cast<TJpegDestMgr*>(cinfo->dest); }

// A short write counts as a failure. After the first failure nothing more is written, so the
// output has no gap followed by later data.
bool WriteOut(TJpegDestMgr* dest, size_t Count) {
  if (dest->writeError || Count == 0) return !dest->writeError;
  int64_t put = -1;
  try {
    put = dest->stream->Write(dest->buffer, int64_t(Count));
  } catch (...) {
    put = -1;
  }
  if (put != int64_t(Count)) dest->writeError = true;
  return !dest->writeError;
}

void InitDestination(j_compress_ptr cinfo) {
  TJpegDestMgr* dest = Dest(cinfo);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kJpegBufferSize;
}

// libjpeg calls this when the buffer is full, so all of it is written whatever free_in_buffer
// says. A failure shows only in writeError; compression runs on.
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  TJpegDestMgr* dest = Dest(cinfo);
  WriteOut(dest, kJpegBufferSize);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kJpegBufferSize;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  TJpegDestMgr* dest = Dest(cinfo);
  // Only the used part is written: with 100 bytes free, that is kJpegBufferSize - 100 bytes.
  WriteOut(dest, kJpegBufferSize - dest->pub.free_in_buffer);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kJpegBufferSize;
}

}  // namespace

// ---- Decoder phases

bool JpegDecCreate(TJpegDecoder* d, int MaxScans) {
  // Cleared first, so that JpegDecDestroy does nothing if creation fails.
  d->created = false;
  d->maxScans = MaxScans;
  d->tooManyScans = false;
  InitErrorMgr(&d->err);
  // The error manager must be in place before creation, which can already fail. Creation zeroes
  // most of the structure, so source, progress and memory limit are set after it.
  d->cinfo.err = &d->err.pub;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  d->cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  d->src.pub.init_source = InitSource;
  d->src.pub.fill_input_buffer = FillInputBuffer;
  d->src.pub.skip_input_data = SkipInputData;
  d->src.pub.resync_to_restart = jpeg_resync_to_restart;
  d->src.pub.term_source = TermSource;
  d->src.pub.bytes_in_buffer = 0;
  d->src.pub.next_input_byte = nullptr;
  d->src.stream = nullptr;
  d->src.startOfFile = true;
  d->src.emptyAtStart = false;
  d->src.streamError = false;
  d->src.ended = false;
  d->cinfo.src = &d->src.pub;
  d->progress = jpeg_progress_mgr{};
  d->progress.progress_monitor = ProgressMonitor;
  d->cinfo.progress = &d->progress;
  d->cinfo.client_data = d;
  return true;
}

// Can be called again to go from a tables stream to the image stream: bytes buffered from the
// former are dropped, while the tables stay in cinfo.
void JpegDecSetSource(TJpegDecoder* d, TStream* Stream) {
  d->src.stream = Stream;
  d->src.pub.bytes_in_buffer = 0;
  d->src.pub.next_input_byte = nullptr;
  d->src.startOfFile = true;
  d->src.streamError = false;
  d->src.ended = false;
}

// Must run before JpegDecReadHeader. The limit of 0xFFFF exceeds the longest marker body (65533
// bytes), so markers are kept whole.
bool JpegDecSaveMarkers(TJpegDecoder* d) {
  if (setjmp(d->err.jump)) return false;
  jpeg_save_markers(&d->cinfo, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&d->cinfo, JPEG_APP0 + m, 0xFFFF);
  return true;
}

// Answers libjpeg's header code, or -1 on an error. Data holding only tables gives
// JPEG_HEADER_TABLES_ONLY, but is an error if RequireImage is set.
int JpegDecReadHeader(TJpegDecoder* d, bool RequireImage) {
  if (setjmp(d->err.jump)) return -1;
  return jpeg_read_header(&d->cinfo, RequireImage ? TRUE : FALSE);
}

bool JpegDecCalcOutputDimensions(TJpegDecoder* d) {
  if (setjmp(d->err.jump)) return false;
  jpeg_calc_output_dimensions(&d->cinfo);
  return true;
}

// For multi-scan files libjpeg reads all scans here, so the scan limit can end this phase.
bool JpegDecStart(TJpegDecoder* d) {
  if (setjmp(d->err.jump)) return false;
  return jpeg_start_decompress(&d->cinfo) != FALSE;
}

// May deliver fewer lines than MaxLines, so callers must loop on the result; -1 marks an error.
int JpegDecReadScanlines(TJpegDecoder* d, JSAMPROW* Rows, int MaxLines) {
  if (setjmp(d->err.jump)) return -1;
  return int(jpeg_read_scanlines(&d->cinfo, Rows, JDIMENSION(MaxLines)));
}

// Fails when not all output lines have been read, as libjpeg treats that as an error.
bool JpegDecFinish(TJpegDecoder* d) {
  if (setjmp(d->err.jump)) return false;
  return jpeg_finish_decompress(&d->cinfo) != FALSE;
}

void JpegDecDestroy(TJpegDecoder* d) {
  if (!d->created) return;
  // Cleared before the call, so neither a second call nor an error inside it destroys the object
  // twice.
  d->created = false;
  if (setjmp(d->err.jump)) return;
  jpeg_destroy_decompress(&d->cinfo);
}

// ---- Encoder phases

bool JpegEncCreate(TJpegEncoder* e, TStream* Stream, int Width, int Height) {
  e->created = false;
  InitErrorMgr(&e->err);
  e->cinfo.err = &e->err.pub;
  if (setjmp(e->err.jump)) return false;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  e->dest.pub.init_destination = InitDestination;
  e->dest.pub.empty_output_buffer = EmptyOutputBuffer;
  e->dest.pub.term_destination = TermDestination;
  e->dest.stream = Stream;
  e->dest.writeError = false;
  e->cinfo.dest = &e->dest.pub;
  e->cinfo.image_width = JDIMENSION(Width);
  e->cinfo.image_height = JDIMENSION(Height);
  return true;
}

bool JpegEncSetup(TJpegEncoder* e, const TJpegEncodeSettings* s) {
  if (setjmp(e->err.jump)) return false;
  jpeg_compress_struct* c = &e->cinfo;
  c->in_color_space = s->inColorSpace;
  c->input_components = s->inComponents;
  // Needs in_color_space and overwrites the other settings, so the choices below must follow it.
  jpeg_set_defaults(c);
  // Resets the JFIF flag and the sampling factors, which is why both are set later.
  jpeg_set_colorspace(c, s->fileColorSpace);
  if (s->forceJFIF) c->write_JFIF_header = TRUE;
  c->density_unit = 1;
  c->X_density = UINT16(s->densityX & 0xFFFF);
  c->Y_density = UINT16(s->densityY & 0xFFFF);
  c->dct_method = s->dctMethod;
  c->optimize_coding = s->optimizeCoding ? TRUE : FALSE;
  c->smoothing_factor = std::clamp(s->smoothing, 0, 100);
  jpeg_set_quality(c, s->quality, TRUE);
  // Luma factors 2x2 over chroma 1x1 give 4:2:0, and 2x1 gives 4:2:2. With hSamp0 at 0 the
  // library's default stays.
  if (s->fileColorSpace == JCS_YCbCr && s->hSamp0 > 0 && c->num_components >= 3) {
    c->comp_info[0].h_samp_factor = s->hSamp0;
    c->comp_info[0].v_samp_factor = s->vSamp0;
    for (int i = 1; i < 3; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
  }
  // Builds the scan script from the file's colour space and component count, so it comes after
  // jpeg_set_colorspace.
  if (s->progressive) jpeg_simple_progression(c);
  return true;
}

// Markers can be written only after this call and before the first scanline.
bool JpegEncStart(TJpegEncoder* e) {
  if (setjmp(e->err.jump)) return false;
  jpeg_start_compress(&e->cinfo, TRUE);
  return true;
}

bool JpegEncWriteMarker(TJpegEncoder* e, int Marker, const JOCTET* Data, unsigned Length) {
  if (setjmp(e->err.jump)) return false;
  jpeg_write_marker(&e->cinfo, Marker, Data, Length);
  return true;
}

int JpegEncWriteScanlines(TJpegEncoder* e, JSAMPROW* Rows, int Lines) {
  if (setjmp(e->err.jump)) return -1;
  return int(jpeg_write_scanlines(&e->cinfo, Rows, JDIMENSION(Lines)));
}

// Flushes the last bytes through TermDestination. A failed write doesn't change the result, so
// dest.writeError must be checked as well.
bool JpegEncFinish(TJpegEncoder* e) {
  if (setjmp(e->err.jump)) return false;
  jpeg_finish_compress(&e->cinfo);
  return true;
}

void JpegEncDestroy(TJpegEncoder* e) {
  if (!e->created) return;
  e->created = false;
  if (setjmp(e->err.jump)) return;
  jpeg_destroy_compress(&e->cinfo);
}

}  // namespace varnix
