// PNG reader and writer: the metadata scan, the mapping of PNG colour types onto the bitmap's
// pixel formats, and the writer's choice of colour type, palette and transparency.
#include "codecs/pngfilt/pngfilt.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/pngfilt/pngexif.h"
#include "codecs/pngfilt/pnglib.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNQuantizer.h"
#include "image/VNSettings.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Loading walks the stream twice: one pass over the raw chunks fills the EXIF, XMP, text and ICC
// fields, then the stream goes back to its start and the decoder reads the pixels. The decoder's
// transforms are set before its info is updated, so that its rows arrive in the layout of the
// bitmap format picked afterwards. Saving first settles one output kind from the requested bits,
// the bitmap format and its alpha. That kind then drives the header, the palette and the packing
// of each row. Both directions report progress per row and per interlace pass, and signal failure
// through the progress record or an exception.
constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// Metadata chunks larger than this are skipped, and inflated texts and profiles stop there.
constexpr int64_t kMaxMetadataBytes = int64_t(16) << 20;
// Deflate cannot compress by more than about 1032:1, so image data that would need more than this
// many bytes per byte left in the stream cannot be there.
constexpr int64_t kMaxInflateRatio = 1040;

// Chunk lengths are stored high byte first, so the bytes 0, 0, 1, 0 give 256. The caller must
// supply four readable bytes.
uint32_t GetBE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Gate for both loading and saving: with any other engine setting they set the abort flag and
// return before touching the stream.
bool EngineIsNative() {
  switch (VNGlobalSettings().PNGEngine()) {
    case vnenAuto:
    case vnenNative:
    case vnenLegacy:
      return true;
    default:
      return false;  // no external module or system imaging component is built in
  }
}

// Latin-1 byte values equal their code points, so a byte from 0x80 up always becomes exactly two
// UTF-8 bytes: 0xE9 gives 0xC3 0xA9. No input is refused.
std::string Latin1ToUtf8(const uint8_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes UTF-8 into code points; answers false for malformed input.
bool DecodeUtf8(const std::string& s, std::vector<uint32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    // The lead byte's high bits give the sequence length. A stray continuation byte such as 0x80
    // matches no pattern and yields 0, which is rejected below together with sequences cut off by
    // the end of the string.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + size_t(len) > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto d = static_cast<uint8_t>(s[i + size_t(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Rejects overlong forms, so that one character has one encoding: 0xC0 0x80 would decode to 0
    // in two bytes. Four-byte values beyond the Unicode range fail as well.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    out.push_back(cp);
    i += size_t(len);
  }
  return true;
}

// The text as Latin-1 bytes when every character fits; otherwise false. Text that is not valid
// UTF-8 is taken as Latin-1 bytes already.
bool Utf8ToLatin1(const std::string& s, std::string& out) {
  std::vector<uint32_t> cps;
  if (!DecodeUtf8(s, cps)) {
    out = s;
    return true;
  }
  out.clear();
  for (uint32_t cp : cps) {
    // On this exit Out holds only the characters before the misfit, so the caller must go back to
    // its original string.
    if (cp > 0xFF) return false;
    out += char(cp);
  }
  return true;
}

// A keyword the format accepts: printable Latin-1, no leading, trailing or double spaces, 1 to 79
// bytes. Characters outside Latin-1 become '?'.
std::string PngKeyword(const std::string& Key) {
  std::vector<uint32_t> cps;
  std::string raw;
  if (DecodeUtf8(Key, cps)) {
    for (uint32_t cp : cps) raw += cp > 0xFF ? '?' : char(cp);
  } else {
    raw = Key;
  }
  std::string out;
  for (char ch : raw) {
    auto c = static_cast<uint8_t>(ch);
    // Control characters and the range 127 to 160 turn into spaces, and the next test drops a
    // space at the start or after another space. A tab between two words therefore ends up as one
    // single space.
    const bool printable = (c >= 32 && c <= 126) || c >= 161;
    if (!printable) c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += char(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // The cut can leave a space as the last byte, which is why trailing spaces are removed once more
  // after it.
  if (out.size() > 79) out.resize(79);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Inflates a zlib stream, at most kMaxMetadataBytes. Answers false when the data is damaged or
// does not end.
bool Inflate(const uint8_t* Data, size_t Size, std::string& Out) {
  Out.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(Data);
  // zlib counts its input in a 32-bit field, so the size is capped before it is narrowed.
  z.avail_in = uInt(std::min<size_t>(Size, 0x7FFFFFFF));
  uint8_t buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof buf - z.avail_out;
    // The limit is tested before appending, so Out never grows beyond it. The error code also
    // replaces a stream end reached in this same block, so an oversized text is refused, not
    // truncated.
    if (int64_t(Out.size() + got) > kMaxMetadataBytes) {
      rc = Z_MEM_ERROR;
      break;
    }
    Out.append(reinterpret_cast<const char*>(buf), got);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    // Without input left and without output produced another call could not get further, so the
    // loop stops here with a result that counts as failure.
    if (rc == Z_OK && got == 0 && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Only a stream that reached its own end counts; Out may hold partial data when the answer is
  // false.
  return rc == Z_STREAM_END;
}

// Returns -1 for anything that is not a hexadecimal digit, which lets the raw profile decoder step
// over line breaks and spaces.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A raw profile: a line break, the profile name, the length in bytes, then hexadecimal digits
// over several lines.
bool DecodeRawProfile(const std::string& Text, std::string& Out) {
  // Traced on a small text: a line break, "exif", a line break, "4", a line break and "45786966".
  // The name is skipped, length becomes 4, and the digit pairs 45 78 69 66 yield the bytes "Exif".
  Out.clear();
  size_t i = 0;
  while (i < Text.size() && (Text[i] == '\n' || Text[i] == '\r' || Text[i] == ' ')) ++i;
  while (i < Text.size() && Text[i] != '\n') ++i;  // the name
  while (i < Text.size() && (Text[i] == '\n' || Text[i] == '\r' || Text[i] == ' ' || Text[i] == '\t')) ++i;
  int64_t length = 0;
  bool digits = false;
  while (i < Text.size() && Text[i] >= '0' && Text[i] <= '9') {
    length = length * 10 + (Text[i] - '0');
    // Testing after each digit keeps a long run of digits from overflowing the 64-bit number.
    if (length > kMaxMetadataBytes) return false;
    digits = true;
    ++i;
  }
  if (!digits || length <= 0) return false;
  // Each byte takes two digits, so half the text length bounds the output. A large announced
  // length in a short text reserves no more than that.
  Out.reserve(size_t(std::min<int64_t>(length, int64_t(Text.size() / 2))));
  int high = -1;
  for (; i < Text.size() && int64_t(Out.size()) < length; ++i) {
    const int v = HexValue(Text[i]);
    // Line breaks and other non-digits are skipped even between the two halves of a byte; the
    // pending half waits in high.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      Out += char(high << 4 | v);
      high = -1;
    }
  }
  // Too few digits make the profile invalid. Surplus ones are never looked at, because the loop
  // stops once the announced length is reached.
  return int64_t(Out.size()) == length;
}

// Serves both eXIf chunks and decoded raw profiles. The TIFF structure starts after a six-byte
// prefix, four letters and two more bytes, if that prefix is present, and at byte 0 otherwise. A
// block with nothing after the prefix is ignored.
void ReadExif(const std::string& Block, TIOParams& Params) {
  size_t offset = 0;
  if (Block.size() >= 6 && Block.compare(0, 4, "Exif") == 0) offset = 6;
  if (Block.size() > offset)
    VNPngReadExifBlock(reinterpret_cast<const uint8_t*>(Block.data()) + offset, Block.size() - offset, Params);
}

// Sorts a text by keyword: EXIF and XMP carriers go to their own fields, the rest is kept as
// "key=text". A raw profile that does not decode is dropped and does not appear among the plain
// texts. Key and Text are expected in UTF-8 by now.
void TextFound(const std::string& Key, const std::string& Text, TIOParams& Params) {
  std::string bytes;
  if (Key == "Raw profile type exif") {
    if (DecodeRawProfile(Text, bytes)) ReadExif(bytes, Params);
  } else if (Key == "XML:com.adobe.xmp") {
    Params.SetXMP_Info(Text);
  } else if (Key == "Raw profile type xmp") {
    if (DecodeRawProfile(Text, bytes)) Params.SetXMP_Info(bytes);
  } else {
    Params.PNG_Chunks().push_back(Key + "=" + Text);
  }
}

// Position of the first 0 byte at or after From, or Size.
size_t FindZero(const uint8_t* p, size_t From, size_t Size) {
  while (From < Size && p[From] != 0) ++From;
  return From;
}

// Apart from eXIf, the types handled here begin with a Latin-1 keyword and a 0 byte, so the
// keyword is split off once for them all. A chunk without the 0 byte or with an empty keyword is
// ignored.
void MetadataChunk(const char* Type, const std::string& Data, TIOParams& Params) {
  const auto* p = reinterpret_cast<const uint8_t*>(Data.data());
  const size_t n = Data.size();
  if (std::memcmp(Type, "eXIf", 4) == 0) {
    ReadExif(Data, Params);
    return;
  }
  const size_t keyEnd = FindZero(p, 0, n);
  if (keyEnd >= n || keyEnd == 0) return;
  const std::string key = Latin1ToUtf8(p, keyEnd);
  if (std::memcmp(Type, "tEXt", 4) == 0) {
    TextFound(key, Latin1ToUtf8(p + keyEnd + 1, n - keyEnd - 1), Params);
  } else if (std::memcmp(Type, "zTXt", 4) == 0) {
    std::string text;
    // One compression method byte follows the keyword's 0 byte, and only method 0, deflate, is
    // accepted. The length test comes first so that this byte is known to exist.
    if (keyEnd + 2 <= n && p[keyEnd + 1] == 0 && Inflate(p + keyEnd + 2, n - keyEnd - 2, text))
      TextFound(key, Latin1ToUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size()), Params);
  } else if (std::memcmp(Type, "iTXt", 4) == 0) {
    // After the keyword come a compression flag, a method byte, a language tag ending in 0, a
    // translated keyword ending in 0, and then the text. The tag and the translated keyword are
    // only skipped. The text is UTF-8 already and is passed on without the Latin-1 conversion.
    if (keyEnd + 3 > n) return;
    const bool compressed = p[keyEnd + 1] != 0;
    const size_t langEnd = FindZero(p, keyEnd + 3, n);
    if (langEnd >= n) return;
    const size_t transEnd = FindZero(p, langEnd + 1, n);
    if (transEnd >= n) return;
    const uint8_t* text = p + transEnd + 1;
    const size_t textLen = n - transEnd - 1;
    if (compressed) {
      std::string inflated;
      if (p[keyEnd + 2] == 0 && Inflate(text, textLen, inflated)) TextFound(key, inflated, Params);
    } else {
      TextFound(key, std::string(reinterpret_cast<const char*>(text), textLen), Params);
    }
  } else if (std::memcmp(Type, "iCCP", 4) == 0) {
    std::string profile;
    // Laid out like zTXt: the keyword is the profile's name, followed by the method byte and the
    // deflated profile. A profile that does not inflate completely leaves the input profile
    // untouched.
    if (keyEnd + 2 <= n && p[keyEnd + 1] == 0 && Inflate(p + keyEnd + 2, n - keyEnd - 2, profile))
      Params.InputICCProfile().LoadFromBuffer(profile.data(), profile.size());
  }
}

bool IsMetadataChunk(const char* Type) {
  return std::memcmp(Type, "eXIf", 4) == 0 || std::memcmp(Type, "tEXt", 4) == 0 || std::memcmp(Type, "zTXt", 4) == 0 ||
         std::memcmp(Type, "iTXt", 4) == 0 || std::memcmp(Type, "iCCP", 4) == 0;
}

// Walks the chunks from the stream's position to IEND for EXIF, texts, XMP and the ICC profile.
// Damaged data ends the walk quietly; the stream position is restored. Answers false when a chunk
// runs past the end of the stream (the file is cut).
bool ScanMetadata(TStream& Stream, TIOParams& Params) {
  // The decoder starts reading where this scan started, so the position is kept and put back on
  // each path, including after an exception caught below.
  const int64_t start = Stream.Position();
  bool whole = true;
  try {
    const int64_t size = Stream.Size();
    uint8_t sig[8];
    if (Stream.Read(sig, 8) == 8 && std::memcmp(sig, kSignature, 8) == 0) {
      int64_t pos = start + 8;
      std::string data;
      // Every chunk has 12 bytes around its data: length, type and checksum. A header chunk with
      // 13 data bytes at offset 8 therefore puts the next chunk at 8 + 12 + 13 = 33.
      while (pos + 12 <= size) {
        uint8_t head[8];
        Stream.SetPosition(pos);
        if (Stream.Read(head, 8) != 8) break;
        const uint32_t length = GetBE32(head);
        char type[5] = {char(head[4]), char(head[5]), char(head[6]), char(head[7]), 0};
        // Lengths above 31 bits are not valid in PNG. The sum is done in 64 bits so that a large
        // length cannot wrap around and pass the test.
        if (length > 0x7FFFFFFFu || pos + 12 + int64_t(length) > size) {
          whole = false;
          break;
        }
        if (std::memcmp(type, "IEND", 4) == 0) break;
        // Other chunks, and oversized metadata, are stepped over by position without reading their
        // data. The limit also bounds the memory taken by the resize below.
        if (IsMetadataChunk(type) && int64_t(length) <= kMaxMetadataBytes) {
          data.resize(length);
          if (Stream.Read(data.data(), length) != int64_t(length)) break;
          MetadataChunk(type, data, Params);
        }
        pos += 12 + int64_t(length);
      }
    }
  } catch (...) {
  }
  Stream.SetPosition(start);
  return whole;
}

// Reads through a buffer unless the stream is in memory already; the source stream is put at the
// reader's position when it ends.
class TReadSource {
 public:
  explicit TReadSource(TStream& Stream) : fStream(Stream) {
    // Streams that already read from memory or through a buffer are used directly, since a second
    // buffer would only add copying. In that case the source stream's own position moves with the
    // reader.
    if (!dynamic_cast<TMemoryStream*>(&Stream) && !dynamic_cast<TReadOnlyMemoryStream*>(&Stream) &&
        !dynamic_cast<TVNBufferedReadStream*>(&Stream))
      fBuffered = std::make_unique<TVNBufferedReadStream>(Stream, 65536);
  }
  ~TReadSource() {
    if (fBuffered) {
      // The buffer reads ahead, so the source stream can stand beyond the last byte the decoder
      // used. Seeking back may throw, and an exception must not leave a destructor.
      try {
        fStream.SetPosition(fBuffered->Position());
      } catch (...) {
      }
    }
  }
  TReadSource(const TReadSource&) = delete;
  TReadSource& operator=(const TReadSource&) = delete;
  TStream& Get() { return fBuffered ? *fBuffered : fStream; }

 private:
  // Only referenced, so the stream must outlive this object; the destructor still seeks in it.
  TStream& fStream;
  std::unique_ptr<TVNBufferedReadStream> fBuffered;
};

TRGB Background8(const TVNPngHeader& H, const TVNPngColor16& C, const std::vector<TVNPngPaletteEntry>& Palette,
                 bool& Valid) {
  Valid = true;
  // Brings a sample of the file's depth to 8 bits. At depth 4 the largest value is 15, so 10
  // becomes 10 * 255 / 15 = 170. At 16 bits the high byte is taken.
  auto scale = [&](uint16_t v) -> uint8_t {
    if (H.BitDepth == 16) return uint8_t(v >> 8);
    if (H.BitDepth == 8) return uint8_t(v);
    const int max = (1 << H.BitDepth) - 1;
    return uint8_t(std::min(int(v), max) * 255 / max);
  };
  switch (H.ColorType) {
    case vnPngPalette:
      // An index beyond the palette has no colour. Valid becomes false and the caller leaves the
      // background in Params as it was.
      if (C.Index < Palette.size()) {
        const auto& e = Palette[C.Index];
        return CreateRGB(e.Red, e.Green, e.Blue);
      }
      Valid = false;
      return TRGB{};
    case vnPngGray:
    case vnPngGrayAlpha: {
      const uint8_t g = scale(C.Gray);
      return CreateRGB(g, g, g);
    }
    default:
      return CreateRGB(scale(C.Red), scale(C.Green), scale(C.Blue));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

void LoadPngImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress, bool ParamsOnly) {
  if (!EngineIsNative()) {
    SetAbort(Progress);
    return;
  }
  // Done before the decoder is set up, so the metadata fields are filled for a parameters-only
  // call too, and also when decoding fails later. The answer only influences the size of the read
  // pieces below.
  const bool whole = ScanMetadata(Stream, Params);

  TReadSource source(Stream);
  std::unique_ptr<TVNLibPngR> png = VNCreateNativePngR();
  if (!png->Create(source.Get())) {
    SetAbort(Progress);
    return;
  }
  // A cut file is read in small pieces so that the rows before the cut come out.
  png->SetReadChunkSize(whole ? 65536 : 256);
  if (!png->ReadInfo()) {
    SetAbort(Progress);
    return;
  }
  const TVNPngHeader h = png->GetIHDR();
  const int depth = h.BitDepth;
  const int ct = h.ColorType;
  const bool gray = ct == vnPngGray || ct == vnPngGrayAlpha;

  Params.PNG_TextKeys().clear();
  Params.PNG_TextValues().clear();
  for (auto& t : png->GetText()) {
    Params.PNG_TextKeys().push_back(std::move(t.Key));
    Params.PNG_TextValues().push_back(std::move(t.Text));
  }
  // Only palette images have their palette fetched; for other colour types the list stays empty
  // and the code below relies on that.
  const std::vector<TVNPngPaletteEntry> palette = ct == vnPngPalette ? png->GetPalette() : std::vector<TVNPngPaletteEntry>{};
  if (TVNPngColor16 bg; png->GetBackground(bg)) {
    bool valid = false;
    const TRGB c = Background8(h, bg, palette, valid);
    if (valid) Params.SetPNG_Background(c);
  }

  // Native loading keeps palette indices and gray levels as stored. It applies only to 8 and 16
  // bit palette or gray images; for the rest the request is ignored and the samples are converted
  // to 24-bit colour or, for 1-bit gray, kept as bits.
  const bool native = Params.NativePixelFormat() && (depth == 8 || depth == 16) && (ct == vnPngPalette || ct == vnPngGray);
  if (native) {
    // PNG stores 16-bit samples high byte first while vn16g rows hold the low byte first.
    if (depth == 16) png->SetSwap();
  } else {
    // These transforms turn everything deeper than 1 bit into 8-bit BGR, with a fourth channel
    // where the image has transparency. One-bit rows stay packed: gray ones fit vn1g directly,
    // palette ones are unpacked by the row loop.
    if (ct == vnPngPalette && depth >= 2) png->SetExpand();
    if (ct == vnPngGray && (depth == 2 || depth == 4)) png->SetExpandGray1248();
    if (depth == 16) png->SetStrip16();
    if (depth == 2 || depth == 4) png->SetPacking();
    if (gray && depth > 1) png->SetGrayToRGB();
    if (depth > 1) {
      png->SetBGR();
      png->SetTRNSToAlpha();
    }
  }
  // Must come before the info update, since it is one of the transforms that the update settles.
  // It gives the number of passes, each of which runs over all rows.
  const int passes = std::max(1, png->SetInterlaceHandling());
  if (!png->ReadUpdateInfo()) {
    SetAbort(Progress);
    return;
  }

  const int width = int(h.Width), height = int(h.Height);
  Params.SetImageCount(1);
  Params.SetWidth(width);
  Params.SetHeight(height);
  Params.SetOriginalWidth(width);
  Params.SetOriginalHeight(height);
  Params.SetBitsPerSample(ct == vnPngPalette ? 8 : depth);
  Params.SetSamplesPerPixel(ct == vnPngRGB ? 3 : ct == vnPngGrayAlpha ? 2 : ct == vnPngRGBAlpha ? 4 : 1);
  // The file counts pixels per metre: 11811 / 100 * 2.54 gives about 300 dpi.
  Params.UpdateDpi(png->GetXPixelsPerMeter() / 100.0 * 2.54, png->GetYPixelsPerMeter() / 100.0 * 2.54);
  if (ct == vnPngPalette) {
    std::vector<TRGB> map;
    for (const auto& e : palette) map.push_back(CreateRGB(e.Red, e.Green, e.Blue));
    Params.InitColorMap(int(map.size()), map.data());
  } else {
    Params.FreeColorMap();
  }
  Params.SetPNG_Interlaced(png->GetInterlaceType() != 0);
  // All image parameters are set by now and no pixel memory has been allocated.
  if (ParamsOnly) return;

  // Read after the info update, so both values describe the transformed rows and not the layout in
  // the file.
  const int channels = png->GetChannels();
  const int64_t rowBytes = png->GetRowBytes();
  // The pixel data the header announces must be able to come out of what is left of the stream.
  TStream& in = source.Get();
  const int64_t left = std::max<int64_t>(0, in.Size() - in.Position());
  // One extra byte per row is the filter type. For 20000 by 20000 RGB pixels this is 60001 * 20000
  // bytes; divided by 1040 that is 1153865, so the load is refused when fewer than 1088329 bytes
  // are left. The 65536 added below keeps small images clear of the limit.
  const int64_t needed = (rowBytes + 1) * int64_t(height);
  if (width < 1 || height < 1 || needed / kMaxInflateRatio > left + 65536) {
    SetAbort(Progress);
    return;
  }

  TVNPixelFormat format = vn24RGB;
  if (depth == 1 && ct != vnPngPalette) format = vn1g;
  else if (native) format = ct == vnPngPalette ? vn8p : depth == 8 ? vn8g : vn16g;
  const bool palette1 = ct == vnPngPalette && depth == 1;
  const bool rgba = channels == 4 && format == vn24RGB;

  // The row length the chosen format needs, to be compared with what the decoder will deliver.
  // Some rows are decoded straight into the bitmap, so a mismatch would write past a scan line or
  // leave part of it unset. Ten pixels at 1 bit need (10 + 7) / 8 = 2 bytes.
  int64_t expected = 0;
  switch (format) {
    case vn1g: expected = (int64_t(width) + 7) / 8; break;
    case vn8p: case vn8g: expected = width; break;
    case vn16g: expected = int64_t(width) * 2; break;
    default: expected = palette1 ? (int64_t(width) + 7) / 8 : int64_t(width) * (rgba ? 4 : 3); break;
  }
  if (rowBytes != expected || (format == vn24RGB && !palette1 && channels != 3 && channels != 4)) {
    SetAbort(Progress);
    return;
  }

  // Claims the data can back may still be more than a reader is allowed to allocate.
  VNCheckPixelLimit(width, height);
  // Interlaced images are filled first so that pixels of passes never read stay defined.
  if (!Bitmap.Allocate(width, height, format, passes > 1 ? 0.0 : -1.0)) {
    SetAbort(Progress);
    return;
  }
  if (format == vn8p) {
    // All 256 entries are set, with default ones after the file's last, so an index beyond the
    // file's palette still finds a defined entry.
    for (int i = 0; i < 256; ++i) {
      const TVNPngPaletteEntry e = i < int(palette.size()) ? palette[size_t(i)] : TVNPngPaletteEntry{};
      Bitmap.SetPalette(i, CreateRGB(e.Red, e.Green, e.Blue));
    }
    Bitmap.SetPaletteUsed(256);
  }
  TVNBitmap* alpha = nullptr;
  if (rgba) {
    if (Bitmap.IsAlpha()) throw EVNException("Cannot load PNG into alpha channel");
    alpha = Bitmap.AlphaChannel();
    alpha->SetFull(false);
  }

  // An RGBA row needs one interleaved line, which is split into bitmap and alpha afterwards.
  // Packed palette rows need only one line too, unless the image is interlaced: then every row is
  // kept, because later passes add bits to it. Other formats decode in place and leave this empty.
  std::vector<uint8_t> buffer;
  if (rgba) buffer.resize(size_t(width) * 4);
  else if (palette1) buffer.resize(size_t(rowBytes) * (passes > 1 ? size_t(height) : 1));
  TRGB pal1[2] = {TRGB{}, TRGB{}};
  for (int i = 0; i < 2 && i < int(palette.size()); ++i)
    pal1[i] = CreateRGB(palette[size_t(i)].Red, palette[size_t(i)].Green, palette[size_t(i)].Blue);

  Progress.per1 = 100.0 / (double(height) * passes);
  int lastPercent = -1;
  int64_t done = 0;
  bool failed = false, stopped = false;
  for (int pass = 0; pass < passes && !failed && !stopped && !IsAborted(Progress); ++pass) {
    for (int y = 0; y < height; ++y) {
      if (rgba) {
        uint8_t* dst = Bitmap.ScanLine(y);
        uint8_t* a = alpha->ScanLine(y);
        uint8_t* b = buffer.data();
        // A pass supplies only some pixels of a row and leaves the others in the buffer alone. The
        // row is therefore rebuilt from the bitmap and its alpha first; otherwise the copy back
        // would overwrite earlier passes with pixels of the previous row.
        if (passes > 1) {
          for (int x = 0; x < width; ++x) {
            b[4 * x] = dst[3 * x];
            b[4 * x + 1] = dst[3 * x + 1];
            b[4 * x + 2] = dst[3 * x + 2];
            b[4 * x + 3] = a[x];
          }
        }
        if (!png->ReadRow(b)) {
          failed = true;
          break;
        }
        for (int x = 0; x < width; ++x) {
          dst[3 * x] = b[4 * x];
          dst[3 * x + 1] = b[4 * x + 1];
          dst[3 * x + 2] = b[4 * x + 2];
          a[x] = b[4 * x + 3];
        }
      } else if (palette1) {
        uint8_t* packed = buffer.data() + (passes > 1 ? size_t(y) * size_t(rowBytes) : 0);
        if (!png->ReadRow(packed)) {
          failed = true;
          break;
        }
        auto* dst = reinterpret_cast<TRGB*>(Bitmap.ScanLine(y));
        // The leftmost pixel sits in the highest bit. Pixel 10 is in byte 1 at shift 7 - 2 = 5,
        // and its bit selects one of the two palette colours.
        for (int x = 0; x < width; ++x) dst[x] = pal1[(packed[x >> 3] >> (7 - (x & 7))) & 1];
      } else if (!png->ReadRow(Bitmap.ScanLine(y))) {
        failed = true;
        break;
      }
      ++done;
      // done counts rows over all passes, so a 200-row image with 7 passes reaches 100 percent
      // after 1400 rows.
      if (!VNReportProgress(Progress, int(Trunc(double(done) * Progress.per1)), lastPercent)) {
        stopped = true;
        break;
      }
    }
  }

  if (failed) {
    // Rows the decoder never reached read as zero rather than as stale memory.
    if (passes == 1) {
      // For 24-bit bitmaps the decoder's row length is no guide, as it may count four channels or
      // packed bits. The size is therefore worked out from the width and capped at the bitmap's
      // row length.
      const int64_t bytes = std::min<int64_t>(Bitmap.RowLen(), format == vn24RGB ? int64_t(width) * 3 : rowBytes);
      // With a single pass, done is also the index of the row that failed, so that row is cleared
      // along with the ones after it.
      for (int y = int(done); y < height; ++y) {
        std::memset(Bitmap.ScanLine(y), 0, size_t(bytes));
        if (alpha) std::memset(alpha->ScanLine(y), 0, size_t(width));
      }
    }
    SetAbort(Progress);
  } else if (!IsAborted(Progress) && !stopped) {
    // Every row is in: an error in the trailing chunks does not cost the image.
    png->ReadEnd();
  }

  // Indices were kept, so the decoder did not turn the palette's transparency into a channel and
  // it is applied here by table. The transparency list may be shorter than the palette: with three
  // entries, index 5 gets 255, fully opaque.
  if (native && ct == vnPngPalette) {
    std::vector<uint8_t> trns;
    TVNPngColor16 unused;
    if (png->GetTRNS(trns, unused) && !trns.empty()) {
      uint8_t lut[256];
      for (int i = 0; i < 256; ++i) lut[i] = i < int(trns.size()) ? trns[size_t(i)] : 255;
      TVNBitmap* a = Bitmap.AlphaChannel();
      a->SetFull(false);
      for (int y = 0; y < height; ++y) {
        const uint8_t* s = Bitmap.ScanLine(y);
        uint8_t* d = a->ScanLine(y);
        for (int x = 0; x < width; ++x) d[x] = lut[s[x]];
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Fixed once in SavePngImage and then used for the header, the transparency entry and the row
// packing. A new value needs a case in both switches, as the header switch treats unlisted kinds
// as palette images.
enum TOutKind : uint8_t { okRGB, okRGBA, okGray1, okPalette1, okPalette, okPaletteT, okGray8, okGray16 };

// True when the alpha channel fits the bitmap and is not 255 everywhere.
bool HasTransparency(TVNBitmap& Bitmap) {
  // A channel of another size or format counts as no alpha. The scan stops at the first value
  // below 255, and a fully opaque channel lets the image be written without transparency.
  TVNBitmap* a = Bitmap.AlphaChannelOpt();
  if (!a || a->Width() != Bitmap.Width() || a->Height() != Bitmap.Height() || a->PixelFormat() != vn8g) return false;
  for (int y = 0; y < a->Height(); ++y) {
    const uint8_t* r = a->ScanLine(y);
    for (int x = 0; x < a->Width(); ++x)
      if (r[x] != 255) return true;
  }
  return false;
}

// Converts into a new bitmap, so the caller's image keeps its format. Failure to allocate throws,
// and the result is never null.
std::unique_ptr<TVNBitmap> CopyAs(TVNBitmap& Source, TVNPixelFormat Format) {
  auto copy = std::make_unique<TVNBitmap>();
  if (!copy->Allocate(Source.Width(), Source.Height(), Format)) throw EVNException("Bitmap is unavailable");
  VNCopyAndConvertFormat(*copy, Source);
  return copy;
}

// Smallest squared RGB distance, with the lowest index winning a tie. Gray 100 against black and
// white gives 30000 and 72075, so black is chosen. From lets callers keep low entries out of the
// search; if nothing lies at or after it, From itself is returned.
int Nearest(const std::vector<TVNPngPaletteEntry>& Palette, const TRGB& c, int From) {
  int best = From;
  int64_t bestD = INT64_MAX;
  for (int i = From; i < int(Palette.size()); ++i) {
    const int dr = Palette[size_t(i)].Red - c.r, dg = Palette[size_t(i)].Green - c.g, db = Palette[size_t(i)].Blue - c.b;
    const int64_t d = int64_t(dr) * dr + int64_t(dg) * dg + int64_t(db) * db;
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

TVNPngPaletteEntry Entry(const TRGB& c) { return {c.r, c.g, c.b}; }

int FilterMask(TIOPNGFilter Filter) {
  switch (Filter) {
    case ioPNG_FILTER_SUB: return vnPngFilterSub;
    case ioPNG_FILTER_PAETH: return vnPngFilterPaeth;
    case ioPNG_FILTER_UP: return vnPngFilterUp;
    case ioPNG_FILTER_AVG: return vnPngFilterAvg;
    case ioPNG_FILTER_ALL: return vnPngFilterAll;
    default: return vnPngFilterNone;
  }
}

[[noreturn]] void CreateError() { throw EInvalidGraphic("Error on creating PNG"); }

}  // namespace

void SavePngImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress) {
  if (Bitmap.Width() < 1 || Bitmap.Height() < 1) throw EInvalidGraphic("Invalid bitmap");
  if (!EngineIsNative()) {
    SetAbort(Progress);
    return;
  }
  const int width = Bitmap.Width(), height = Bitmap.Height();

  int bps = Params.BitsPerSample();
  const int spp = Params.SamplesPerPixel();
  // The requested depth is reduced to what is written below: 12 becomes 16, 4 becomes 8 for a
  // single sample, and images with several samples per pixel always use 8. The result is stored
  // back, so Params shows the depth actually used.
  if (bps >= 9) bps = 16;
  // Two and four bits per sample are written as 8.
  if (spp == 1 && bps != 1 && bps != 8 && bps != 16) bps = 8;
  if (spp != 1) bps = 8;
  Params.SetBitsPerSample(bps);

  const TVNPixelFormat bmpFormat = Bitmap.PixelFormat();
  TVNBitmap* src = &Bitmap;
  std::unique_ptr<TVNBitmap> owned;
  // Converts from the original bitmap, never from an earlier copy, and src then points into owned.
  // When the format already matches, nothing is copied and src stays as it is.
  auto use = [&](TVNPixelFormat f) {
    if (Bitmap.PixelFormat() != f) {
      owned = CopyAs(Bitmap, f);
      src = owned.get();
    }
  };
  const bool transparent = HasTransparency(Bitmap);
  // Taken from the caller's bitmap, not from src, since src may later point to a converted copy.
  // It is non-null exactly when the image counts as transparent, which the two alpha row cases
  // rely on.
  TVNBitmap* alpha = transparent ? Bitmap.AlphaChannelOpt() : nullptr;
  const TRGB background = Params.PNG_Background();

  TOutKind kind = okRGB;
  int depth = 8;
  std::vector<TVNPngPaletteEntry> palette;
  std::vector<TRGB> qmap(256);
  std::unique_ptr<TVNQuantizer> quantizer;
  TVNPngColor16 bkgd;
  int nearestToZero = 1;

  if (spp != 1) {
    use(vn24RGB);
    kind = transparent ? okRGBA : okRGB;
    bkgd.Red = background.r;
    bkgd.Green = background.g;
    bkgd.Blue = background.b;
  } else if (bps == 1) {
    depth = 1;
    kind = okGray1;
    if (bmpFormat != vn1g) {
      // Both colours start out equal. If they are still equal after the conversion, the image is
      // written as 1-bit gray; if they differ, they become a two-entry palette.
      TRGB c0{1, 2, 3}, c1{1, 2, 3};
      owned = VNConvertTo1Bit(&Bitmap, c0, c1, true);
      if (!owned) throw EVNException("Bitmap is unavailable");
      src = owned.get();
      if (!(c0 == c1)) {
        kind = okPalette1;
        palette = {Entry(c0), Entry(c1)};
        bkgd.Index = uint8_t(Nearest(palette, background, 0));
      }
    }
  } else {
    if (bmpFormat == vn8p || bmpFormat == vn8g || bmpFormat == vn24RGB || (bmpFormat == vn16g && bps == 16)) {
      src = &Bitmap;
    } else {
      use(vn24RGB);
    }
    const TVNPixelFormat f = src->PixelFormat();
    // Index 0 is reserved for transparent pixels and is the only entry given transparency later.
    // The three branches below each keep opaque pixels away from it in their own way, and the row
    // loop must match them.
    if (transparent) {
      kind = okPaletteT;
      depth = 8;
      if (f == vn16g) {
        use(vn24RGB);
      }
      const TVNPixelFormat sf = src->PixelFormat();
      palette.resize(256);
      if (sf == vn8p) {
        for (int i = 0; i < 256; ++i) palette[size_t(i)] = Entry(src->GetPalette(i));
        // The bitmap's palette is written unchanged, so opaque pixels that use index 0 have to
        // move to the closest colour among the other entries.
        nearestToZero = Nearest(palette, src->GetPalette(0), 1);
      } else if (sf == vn8g) {
        // Entry i is gray i, so that a gray level is its own index.
        palette[0] = Entry(background);
        for (int i = 1; i < 256; ++i) palette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i)};
      } else {
        palette[0] = Entry(background);
        // Only 255 colours are requested and stored from index 1 on, so quantizer index n is file
        // index n + 1.
        quantizer = std::make_unique<TVNQuantizer>(src, std::span<TRGB>(qmap.data(), 255), 255);
        for (int i = 0; i < 255; ++i) palette[size_t(i) + 1] = Entry(qmap[size_t(i)]);
      }
      bkgd.Index = 0;
    } else if (f == vn8g || f == vn16g) {
      kind = bps == 16 ? okGray16 : okGray8;
      depth = bps;
    } else {
      quantizer = std::make_unique<TVNQuantizer>(src, std::span<TRGB>(qmap.data(), 256), 256);
      // An image that turns out to be gray is written as gray levels, without a palette. The row
      // loop then takes the quantizer's index as the level itself.
      if (quantizer->GrayScale()) {
        kind = bps == 16 ? okGray16 : okGray8;
        depth = bps;
      } else {
        kind = okPalette;
        depth = 8;
        palette.resize(256);
        for (int i = 0; i < 256; ++i) palette[size_t(i)] = Entry(qmap[size_t(i)]);
        int idx = quantizer->GetRGBIndex(background);
        // The quantizer's answer counts only if it is in range and its colour is exactly the
        // background; otherwise the closest of the 256 entries is used.
        if (idx < 0 || idx > 255 || !(qmap[size_t(idx)] == background)) idx = Nearest(palette, background, 0);
        bkgd.Index = uint8_t(idx);
      }
    }
  }

  TVNPngHeader header;
  header.Width = uint32_t(width);
  header.Height = uint32_t(height);
  header.BitDepth = depth;
  header.Interlace = Params.PNG_Interlaced() ? 1 : 0;
  switch (kind) {
    case okRGB: header.ColorType = vnPngRGB; break;
    case okRGBA: header.ColorType = vnPngRGBAlpha; break;
    case okGray1: case okGray8: case okGray16: header.ColorType = vnPngGray; break;
    default: header.ColorType = vnPngPalette; break;
  }
  if (kind == okGray16) bkgd.Gray = 0;

  // Texts: Latin-1 when every character fits (tEXt), else UTF-8 (iTXt).
  std::vector<TVNPngText> texts;
  std::vector<bool> iso;
  // Keys and values are parallel lists; an entry without a partner is left out.
  const size_t pairs = std::min(Params.PNG_TextKeys().size(), Params.PNG_TextValues().size());
  for (size_t i = 0; i < pairs; ++i) {
    TVNPngText t;
    t.Key = PngKeyword(Params.PNG_TextKeys()[i]);
    if (t.Key.empty()) continue;
    std::string latin;
    const bool fits = Utf8ToLatin1(Params.PNG_TextValues()[i], latin);
    t.Text = fits ? latin : Params.PNG_TextValues()[i];
    // Both lists grow together, after the skip for empty keywords, so iso[i] always belongs to
    // texts[i].
    texts.push_back(std::move(t));
    iso.push_back(fits);
  }

  std::unique_ptr<TVNLibPngW> png = VNCreateNativePngW();
  // Separates two kinds of failure: a failed write to the stream sets the abort flag and answers
  // false, so the caller returns; any other encoder error throws.
  auto check = [&](bool ok) {
    if (ok) return true;
    if (png->WriteFailed()) {
      SetAbort(Progress);
      return false;
    }
    CreateError();
  };
  if (!png->Create(Stream)) CreateError();
  // The order matters: the header comes first, the palette precedes the transparency that refers
  // to its entries, and everything must be set before WriteInfo puts it into the stream.
  if (!check(png->SetIHDR(header))) return;
  if (!palette.empty() && !check(png->SetPalette(palette))) return;
  // The list has one entry, which makes index 0 fully transparent; entries without a value count
  // as opaque.
  if (kind == okPaletteT && !check(png->SetTRNS({0}))) return;
  // The reverse of the conversion on loading: 300 dpi becomes 11811 pixels per metre. Negative
  // resolutions are raised to 0 before the unsigned cast.
  const uint32_t ppmX = uint32_t(std::max<int64_t>(0, Round(Params.DpiX() * 100 / 2.54)));
  const uint32_t ppmY = uint32_t(std::max<int64_t>(0, Round(Params.DpiY() * 100 / 2.54)));
  if (!check(png->SetPHYs(ppmX, ppmY))) return;
  if (!check(png->SetFilter(FilterMask(Params.PNG_Filter())))) return;
  if (!check(png->SetBackground(bkgd))) return;
  if (!check(png->SetCompressionLevel(std::clamp(Params.PNG_Compression(), 0, 9)))) return;
  if (!check(png->SetBGR())) return;
  if (!texts.empty() && !check(png->SetText(texts, iso))) return;
  if (!check(png->WriteInfo())) return;
  const int passes = std::max(1, png->SetInterlaceHandling());

  const int threshold = VNGlobalSettings().DefaultAlphaThreshold();
  // Four bytes per pixel cover the widest packing, RGBA; 16-bit gray uses two and indices one.
  std::vector<uint8_t> row(size_t(width) * 4);
  const TVNPixelFormat sf = src->PixelFormat();
  Progress.per1 = 100.0 / (double(height) * passes);
  int lastPercent = -1;
  int64_t done = 0;
  bool stopped = false;
  // Interlaced output also hands over every row in each pass, so the packing below runs again per
  // pass and must give the same bytes each time.
  for (int pass = 0; pass < passes && !stopped && !IsAborted(Progress); ++pass) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* s = src->ScanLine(y);
      const uint8_t* out = row.data();
      uint8_t* r = row.data();
      switch (kind) {
        case okRGB:
        case okGray1:
        case okPalette1:
          // The scan line already has the file's layout and goes out without a copy.
          out = s;
          break;
        case okRGBA: {
          const uint8_t* a = alpha->ScanLine(y);
          for (int x = 0; x < width; ++x) {
            r[4 * x] = s[3 * x];
            r[4 * x + 1] = s[3 * x + 1];
            r[4 * x + 2] = s[3 * x + 2];
            r[4 * x + 3] = a[x];
          }
          break;
        }
        case okPalette:
          if (sf == vn8p) {
            out = s;
          } else {
            const auto* p = reinterpret_cast<const TRGB*>(s);
            // The clamp keeps a negative or too large index from wrapping in the cast to a byte.
            for (int x = 0; x < width; ++x) r[x] = uint8_t(std::clamp(quantizer->GetRGBIndex(p[x]), 0, 255));
          }
          break;
        case okPaletteT: {
          const uint8_t* a = alpha->ScanLine(y);
          if (sf == vn8p) {
            // Alpha becomes all or nothing: below the threshold a pixel gets the transparent
            // index, otherwise its colour is written as opaque. With a threshold of 128, alpha 127
            // gives index 0 and alpha 128 keeps the colour.
            for (int x = 0; x < width; ++x) r[x] = a[x] < threshold ? 0 : s[x] == 0 ? uint8_t(nearestToZero) : s[x];
          } else if (sf == vn8g) {
            // Opaque black would fall on the reserved index, so it is written as gray level 1.
            for (int x = 0; x < width; ++x) r[x] = a[x] < threshold ? 0 : std::max<uint8_t>(s[x], 1);
          } else {
            const auto* p = reinterpret_cast<const TRGB*>(s);
            for (int x = 0; x < width; ++x)
              r[x] = a[x] < threshold ? 0 : uint8_t(std::clamp(quantizer->GetRGBIndex(p[x]), 0, 254) + 1);
          }
          break;
        }
        case okGray8:
        case okGray16: {
          // The 8-bit level of each pixel; 16-bit output of an 8-bit source carries it in the
          // high byte, a vn16g source keeps all 16 bits.
          auto level = [&](int x) -> uint8_t {
            switch (sf) {
              case vn8p: return src->GetPalette(s[x]).r;
              case vn8g: return s[x];
              case vn16g: return s[2 * x + 1];
              default: {
                // Reached for 24-bit sources that the quantizer found to be gray, so the quantizer
                // exists here.
                const auto* p = reinterpret_cast<const TRGB*>(s);
                return uint8_t(std::clamp(quantizer->GetRGBIndex(p[x]), 0, 255));
              }
            }
          };
          if (kind == okGray8) {
            for (int x = 0; x < width; ++x) r[x] = level(x);
          } else if (sf == vn16g) {
            for (int x = 0; x < width; ++x) {
              r[2 * x] = s[2 * x + 1];  // little-endian storage, big-endian sample
              r[2 * x + 1] = s[2 * x];
            }
          } else {
            for (int x = 0; x < width; ++x) {
              r[2 * x] = level(x);  // big-endian sample: high byte first, low byte 0
              r[2 * x + 1] = 0;
            }
          }
          break;
        }
      }
      if (!check(png->WriteRow(out))) return;
      ++done;
      if (!VNReportProgress(Progress, int(Trunc(double(done) * Progress.per1)), lastPercent)) {
        stopped = true;
        break;
      }
    }
  }
  // A stopped save leaves without the closing chunk, because the image still lacks rows. What was
  // already written remains in the stream.
  if (stopped || IsAborted(Progress)) return;
  check(png->WriteEnd());
}

}  // namespace varnix
