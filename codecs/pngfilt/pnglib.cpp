// TVNNativePngR and TVNNativePngW: the PNG library interfaces over the system libpng 1.6.
//
// libpng reports errors by a long jump. Each fallible call sets its own recovery point with
// setjmp and makes the library call right after it, with no C++ object created in between; the
// error handler copies the message into a plain buffer and jumps back. The stream callbacks
// finish their C++ work (which may throw) before they raise a library error.
#include "codecs/pngfilt/pnglib.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace varnix {

namespace {

// Shared by a wrapper object and its callbacks: libpng hands the pointer back as its error pointer
// and as its I/O pointer. The wrapper holds it by value, so the wrapper must not move while fPng
// exists.
struct TPngContext {
  TStream* Stream = nullptr;
  bool WriteFailed = false;
  char Message[256] = {};  // filled by the error callback before it jumps
  std::string Error;       // what the caller is told

  // For failures that come with no library message, such as a null result from a create call. The
  // false result lets a caller record the text and leave in one statement.
  bool Fail(const char* Text) {
    Error = Text;
    return false;
  }
  // Runs after the jump has landed in the calling method. The copy into a std::string waits until
  // here because ErrorFn leaves by a jump, which runs no destructors.
  bool Failed() {
    Error = Message;
    return false;
  }
};

[[noreturn]] void ErrorFn(png_structp Png, png_const_charp Message) {
  if (auto* ctx = static_cast<TPngContext*>(png_get_error_ptr(Png))) {
    std::strncpy(ctx->Message, Message ? Message : "PNG error", sizeof ctx->Message - 1);
    // strncpy adds no terminator when the text fills the space, so one is set by hand: a message
    // of 300 characters keeps its first 255.
    ctx->Message[sizeof ctx->Message - 1] = 0;
  }
  // Makes the setjmp of the calling method answer 1, which takes it to fCtx.Failed(). libpng does
  // not expect its error handler to return.
  png_longjmp(Png, 1);
}

// Installed although empty, because libpng prints warnings to stderr when it is given no handler.
void WarningFn(png_structp, png_const_charp) {}

void ReadFn(png_structp Png, png_bytep Data, size_t Length) {
  auto* ctx = static_cast<TPngContext*>(png_get_io_ptr(Png));
  // -1 equals no requested length, so an exception and a short read end in the same png_error
  // below. The exception itself must not travel through the C frames of libpng.
  int64_t got = -1;
  try {
    got = ctx->Stream->Read(Data, int64_t(Length));
  } catch (...) {
    got = -1;
  }
  if (got != int64_t(Length)) png_error(Png, "Read Error");
}

void WriteFn(png_structp Png, png_bytep Data, size_t Length) {
  auto* ctx = static_cast<TPngContext*>(png_get_io_ptr(Png));
  int64_t put = -1;
  try {
    put = ctx->Stream->Write(Data, int64_t(Length));
  } catch (...) {
    put = -1;
  }
  if (put != int64_t(Length)) {
    // Set before png_error, which does not come back. The flag is what lets the caller tell a
    // failed stream from an error of the library, since both make the method answer false.
    ctx->WriteFailed = true;
    png_error(Png, "Write Error");
  }
}

// Must be passed even though it does nothing: with a null flush function libpng falls back to one
// that treats the I/O pointer as a FILE, and here it is a TPngContext.
void FlushFn(png_structp) {}

// The library's allocations. No block of a sound file comes near the cap (rows of the widest image
// the library accepts are 8 MB); a chunk that claims more is refused instead of being allocated
// and cleared.
constexpr png_alloc_size_t kMaxBlock = png_alloc_size_t(64) << 20;
// A null result is an ordinary out-of-memory case to libpng. FreeFn has to stay the counterpart of
// this allocator.
png_voidp MallocFn(png_structp, png_alloc_size_t Size) { return Size > kMaxBlock ? nullptr : std::malloc(Size); }
void FreeFn(png_structp, png_voidp Ptr) { std::free(Ptr); }

// Expected order: Create, ReadInfo, the getters and transformation requests, ReadUpdateInfo,
// ReadRow for the rows of each pass, ReadEnd. The object owns the three libpng structures; the
// stream is only borrowed and must outlive it.
class TVNNativePngR final : public TVNLibPngR {
 public:
  ~TVNNativePngR() override {
    // Covers a Create that stopped halfway: an info structure that was never made is passed as
    // null.
    if (fPng) png_destroy_read_struct(&fPng, fInfo ? &fInfo : nullptr, fEnd ? &fEnd : nullptr);
  }

  bool Create(TStream& Stream) override {
    fCtx.Stream = &Stream;
    fPng = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &fCtx, ErrorFn, WarningFn, nullptr, MallocFn, FreeFn);
    if (!fPng) return fCtx.Fail("Cannot create the PNG reader");
    fInfo = png_create_info_struct(fPng);
    // A second info structure takes the chunks that follow the image data, so ReadEnd leaves the
    // values in fInfo as they were.
    fEnd = png_create_info_struct(fPng);
    if (!fInfo || !fEnd) return fCtx.Fail("Cannot create the PNG reader");
    png_set_read_fn(fPng, &fCtx, ReadFn);
    // Bounds for what a file can make the library allocate, whatever the library was built with.
    png_set_chunk_malloc_max(fPng, 8000000);
    png_set_chunk_cache_max(fPng, 1000);
    return true;
  }

  void SetReadChunkSize(size_t Size) override { png_set_compression_buffer_size(fPng, Size); }

  bool ReadInfo() override {
    // setjmp answers 0 when the point is set and 1 when ErrorFn jumps back to it. The point is
    // valid only while this frame is active, so each method that relies on one sets it anew.
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_read_info(fPng, fInfo);
    return true;
  }

  // Before ReadUpdateInfo these are the values of the file; after it, depth and colour type
  // describe the transformed rows.
  TVNPngHeader GetIHDR() override {
    TVNPngHeader h;
    h.Width = png_get_image_width(fPng, fInfo);
    h.Height = png_get_image_height(fPng, fInfo);
    h.BitDepth = png_get_bit_depth(fPng, fInfo);
    h.ColorType = png_get_color_type(fPng, fInfo);
    h.Interlace = png_get_interlace_type(fPng, fInfo);
    return h;
  }

  std::vector<TVNPngText> GetText() override {
    std::vector<TVNPngText> out;
    png_textp text = nullptr;
    int count = 0;
    if (png_get_text(fPng, fInfo, &text, &count) == 0 || !text) return out;
    for (int i = 0; i < count; ++i) {
      TVNPngText t;
      // iTXt texts are UTF-8 already; tEXt and zTXt texts are Latin-1.
      const bool utf8 = text[i].compression == PNG_ITXT_COMPRESSION_NONE || text[i].compression == PNG_ITXT_COMPRESSION_zTXt;
      // Keywords are Latin-1 in all three kinds of text chunk, iTXt included, so the key is
      // converted whatever the text's encoding.
      t.Key = Latin1ToUtf8(text[i].key ? text[i].key : "");
      const char* s = text[i].text ? text[i].text : "";
      t.Text = utf8 ? std::string(s) : Latin1ToUtf8(s);
      out.push_back(std::move(t));
    }
    return out;
  }

  bool GetBackground(TVNPngColor16& Color) override {
    png_color_16p bg = nullptr;
    // The pointer leads into memory of fInfo, so the fields are copied out. Without a bKGD chunk
    // Color is left untouched.
    if (!png_get_bKGD(fPng, fInfo, &bg) || !bg) return false;
    Color.Index = bg->index;
    Color.Red = bg->red;
    Color.Green = bg->green;
    Color.Blue = bg->blue;
    Color.Gray = bg->gray;
    return true;
  }

  std::vector<TVNPngPaletteEntry> GetPalette() override {
    std::vector<TVNPngPaletteEntry> out;
    png_colorp pal = nullptr;
    int count = 0;
    if (!png_get_PLTE(fPng, fInfo, &pal, &count) || !pal) return out;
    for (int i = 0; i < count && i < 256; ++i) out.push_back({pal[i].red, pal[i].green, pal[i].blue});
    return out;
  }

  bool GetTRNS(std::vector<uint8_t>& Alpha, TVNPngColor16& Color) override {
    png_bytep alpha = nullptr;
    int count = 0;
    png_color_16p color = nullptr;
    if (!png_get_tRNS(fPng, fInfo, &alpha, &count, &color)) return false;
    // Cleared only once a tRNS chunk is known to exist; on a false result both arguments keep what
    // they held.
    Alpha.clear();
    if (alpha && count > 0) Alpha.assign(alpha, alpha + std::min(count, 256));
    if (color) {
      Color.Red = color->red;
      Color.Green = color->green;
      Color.Blue = color->blue;
      Color.Gray = color->gray;
    }
    return true;
  }

  // The requests from here to SetTRNSToAlpha only note what is wanted. They belong between
  // ReadInfo and ReadUpdateInfo, which works out the resulting row layout.
  void SetExpand() override { png_set_expand(fPng); }
  void SetExpandGray1248() override { png_set_expand_gray_1_2_4_to_8(fPng); }
  void SetStrip16() override { png_set_strip_16(fPng); }
  // Spreads pixels of less than 8 bits to one per byte without scaling: 1-bit pixels come out as 0
  // and 1, not as 0 and 255.
  void SetPacking() override { png_set_packing(fPng); }
  void SetGrayToRGB() override { png_set_gray_to_rgb(fPng); }
  void SetBGR() override { png_set_bgr(fPng); }
  // Concerns 16-bit samples only, which PNG stores high byte first.
  void SetSwap() override { png_set_swap(fPng); }
  void SetTRNSToAlpha() override { png_set_tRNS_to_alpha(fPng); }
  int SetInterlaceHandling() override { return png_set_interlace_handling(fPng); }

  bool ReadUpdateInfo() override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_read_update_info(fPng, fInfo);
    return true;
  }

  uint32_t GetXPixelsPerMeter() override { return png_get_x_pixels_per_meter(fPng, fInfo); }
  uint32_t GetYPixelsPerMeter() override { return png_get_y_pixels_per_meter(fPng, fInfo); }
  int GetInterlaceType() override { return png_get_interlace_type(fPng, fInfo); }
  int GetChannels() override { return png_get_channels(fPng, fInfo); }
  // Size of a row buffer for ReadRow, to be asked after ReadUpdateInfo: a palette image 10 pixels
  // wide has 10 bytes per row at 8 bits, but 30 once expanded to RGB.
  int64_t GetRowBytes() override { return int64_t(png_get_rowbytes(fPng, fInfo)); }

  bool ReadRow(uint8_t* Row) override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_read_row(fPng, Row, nullptr);
    return true;
  }

  bool ReadEnd() override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_read_end(fPng, fEnd);
    return true;
  }

  const std::string& ErrorMessage() const override { return fCtx.Error; }

 private:
  // Each Latin-1 byte is its own code point, so one or two UTF-8 bytes are enough: 0xE9 gives 0xC0
  // | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static std::string Latin1ToUtf8(const char* s) {
    std::string out;
    for (; *s; ++s) {
      const auto c = static_cast<unsigned char>(*s);
      if (c < 0x80) {
        out += char(c);
      } else {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  TPngContext fCtx;
  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  png_infop fEnd = nullptr;
};

// The Set methods collect the header and chunks in fInfo, WriteInfo sends them, WriteRow follows
// for each row of each pass, and WriteEnd closes the image. The stream is borrowed, the libpng
// structures are owned.
class TVNNativePngW final : public TVNLibPngW {
 public:
  ~TVNNativePngW() override {
    if (fPng) png_destroy_write_struct(&fPng, fInfo ? &fInfo : nullptr);
  }

  bool Create(TStream& Stream) override {
    fCtx.Stream = &Stream;
    fPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, &fCtx, ErrorFn, WarningFn);
    if (!fPng) return fCtx.Fail("Cannot create the PNG writer");
    fInfo = png_create_info_struct(fPng);
    if (!fInfo) return fCtx.Fail("Cannot create the PNG writer");
    png_set_write_fn(fPng, &fCtx, WriteFn, FlushFn);
    return true;
  }

  bool SetPalette(const std::vector<TVNPngPaletteEntry>& Palette) override {
    // The arguments are copied into members and all C++ work is finished before setjmp, so a jump
    // back finds no half-done local state.
    fCount = int(std::min<size_t>(Palette.size(), 256));
    for (int i = 0; i < fCount; ++i)
      fPalette[i] = {Palette[size_t(i)].Red, Palette[size_t(i)].Green, Palette[size_t(i)].Blue};
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_set_PLTE(fPng, fInfo, fPalette, fCount);
    return true;
  }

  bool SetTRNS(const std::vector<uint8_t>& Alpha) override {
    fCount = int(std::min<size_t>(Alpha.size(), 256));
    std::memcpy(fAlpha, Alpha.data(), size_t(fCount));
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    // The last argument is the transparent colour of images without a palette; only alpha per
    // palette index is written here.
    png_set_tRNS(fPng, fInfo, fAlpha, fCount, nullptr);
    return true;
  }

  bool SetIHDR(const TVNPngHeader& H) override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    // Any nonzero Interlace means Adam7.
    png_set_IHDR(fPng, fInfo, H.Width, H.Height, H.BitDepth, H.ColorType,
                 H.Interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    return true;
  }

  bool SetPHYs(uint32_t X, uint32_t Y) override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_set_pHYs(fPng, fInfo, X, Y, PNG_RESOLUTION_METER);
    return true;
  }

  bool SetFilter(int Filters) override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_set_filter(fPng, PNG_FILTER_TYPE_BASE, Filters);
    return true;
  }

  bool SetBackground(const TVNPngColor16& C) override {
    // A plain local structure is enough: it has no destructor to skip, and libpng copies its
    // contents into fInfo.
    png_color_16 bg{};
    bg.index = C.Index;
    bg.red = C.Red;
    bg.green = C.Green;
    bg.blue = C.Blue;
    bg.gray = C.Gray;
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_set_bKGD(fPng, fInfo, &bg);
    return true;
  }

  bool SetCompressionLevel(int Level) override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_set_compression_level(fPng, Level);
    return true;
  }

  bool SetBGR() override {
    png_set_bgr(fPng);
    return true;
  }

  bool SetText(const std::vector<TVNPngText>& Texts, const std::vector<bool>& Iso8859) override {
    // Filled before setjmp, because growing a vector may throw and allocates.
    fTexts.assign(Texts.size(), png_text{});
    for (size_t i = 0; i < Texts.size(); ++i) {
      png_text& t = fTexts[i];
      // Texts beyond the end of a shorter Iso8859 count as UTF-8.
      t.compression = (i < Iso8859.size() && Iso8859[i]) ? PNG_TEXT_COMPRESSION_NONE : PNG_ITXT_COMPRESSION_NONE;
      // png_text wants non-const pointers, but libpng copies the strings and does not change them,
      // so Texts need only live through this call.
      t.key = const_cast<char*>(Texts[i].Key.c_str());
      t.text = const_cast<char*>(Texts[i].Text.c_str());
      t.text_length = Texts[i].Text.size();
      t.itxt_length = 0;
      t.lang = nullptr;
      t.lang_key = nullptr;
    }
    fCount = int(fTexts.size());
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_set_text(fPng, fInfo, fTexts.data(), fCount);
    return true;
  }

  bool WriteInfo() override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    // Sends what has been set so far. A palette or transparency set later would not reach the
    // file.
    png_write_info(fPng, fInfo);
    return true;
  }

  // Ask after WriteInfo: the writer learns of the interlacing when the header goes out, and before
  // that the answer is 1 even for Adam7.
  int SetInterlaceHandling() override { return png_set_interlace_handling(fPng); }

  bool WriteRow(const uint8_t* Row) override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    png_write_row(fPng, Row);
    return true;
  }

  bool WriteEnd() override {
    if (setjmp(png_jmpbuf(fPng))) return fCtx.Failed();
    // Passing fInfo lets texts that were set after WriteInfo still be written; those already sent
    // are not repeated.
    png_write_end(fPng, fInfo);
    return true;
  }

  bool WriteFailed() const override { return fCtx.WriteFailed; }
  const std::string& ErrorMessage() const override { return fCtx.Error; }

 private:
  TPngContext fCtx;
  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  // Arguments of the current call, kept outside the frame that the error jump returns to.
  png_color fPalette[256] = {};
  png_byte fAlpha[256] = {};
  std::vector<png_text> fTexts;
  int fCount = 0;
};

}  // namespace

std::unique_ptr<TVNLibPngR> VNCreateNativePngR() { return std::make_unique<TVNNativePngR>(); }
std::unique_ptr<TVNLibPngW> VNCreateNativePngW() { return std::make_unique<TVNNativePngW>(); }

}  // namespace varnix
