// PDF objects and the document builder.
#include "codecs/pdf/vnpdf.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "codecs/jpegfilt/jpegfilt.h"
#include "codecs/ps/psenc.h"
#include "codecs/tiffilt/tifccitt.h"
#include "codecs/tiffilt/tifcomp.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "platform/VNBase.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

void Put(TStream& S, const std::string& Text) { S.WriteBuffer(Text.data(), int64_t(Text.size())); }

// Paper sizes in points, portrait, in the order of TIOPDFPaperSize (vnpAuto is 0 x 0).
constexpr int kPaper[][2] = {{2380, 3368}, {1684, 2380}, {1190, 1684}, {842, 1190}, {595, 842},
                             {421, 595},   {297, 421},   {501, 709},   {612, 792},  {612, 1008},
                             {1224, 792},  {792, 1224},  {0, 0}};

std::string Fixed2(double Value) {
  char buf[64];
  // std::to_chars does not consult the locale and writes no terminator, so the string is cut at
  // r.ptr; 0.5 gives "0.50".
  const auto r = std::to_chars(buf, buf + sizeof(buf), Value, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

std::string Int(int64_t Value) { return std::to_string(Value); }

std::unique_ptr<TVNPDFObject> Name(const std::string& V) { return std::make_unique<TVNPDFNameObject>(V); }
std::unique_ptr<TVNPDFObject> Integer(int32_t V) { return std::make_unique<TVNPDFIntegerObject>(V); }
// Copies the object number at the time of the call, so O has to be registered first; before that
// its Index is 0 and the reference would read "0 0 R".
std::unique_ptr<TVNPDFObject> Ref(const TVNPDFObject* O) { return std::make_unique<TVNPDFRefObject>(O->Index); }
std::unique_ptr<TVNPDFObject> Boolean(bool V) { return std::make_unique<TVNPDFBooleanObject>(V); }

// "D:yyyymmddhhmmss+hh'mm'" in local time.
std::string PdfDate(std::time_t When) {
  std::tm t{};
  localtime_r(&When, &t);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &t);
  long off = t.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  // The sign is split off before the division so that hours and minutes come out positive: -12600
  // seconds gives "-03'30'".
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof(zone), "%c%02ld'%02ld'", sign, off / 3600, (off / 60) % 60);
  return std::string("D:") + buf + zone;
}

std::string NewId() {
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const uint32_t v = rd();
    // Highest nibble first and with leading zeros, so four 32-bit values give exactly 32 digits, a
    // 16-byte hexadecimal string.
    for (int j = 7; j >= 0; --j) s += hex[(v >> (j * 4)) & 15];
  }
  return "<" + s + ">";
}

}  // namespace

std::string VNPDFReal(double Value) {
  // The bound lies just under the int64_t maximum of about 9.22e18, which keeps the cast defined.
  // PDF has no notation for NaN or infinity, so those become 0.00.
  if (std::isfinite(Value) && Value == std::trunc(Value) && std::fabs(Value) < 9.2e18) return Int(int64_t(Value));
  return Fixed2(std::isfinite(Value) ? Value : 0.0);
}

void TVNPDFRefObject::Write(TStream& S) { Put(S, Int(ObjectNumber) + " " + Int(GenerationNumber) + " R"); }
void TVNPDFBooleanObject::Write(TStream& S) { Put(S, Value ? "true" : "false"); }
void TVNPDFIntegerObject::Write(TStream& S) { Put(S, Int(Value)); }
void TVNPDFRealObject::Write(TStream& S) { Put(S, VNPDFReal(Value)); }

void TVNPDFStringObject::Write(TStream& S) {
  std::string out = "(";
  for (const char c : Value) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      // Escaping both parentheses means they need not balance: a(b is written as (a\(b).
      case '(': case ')': case '\\': out += '\\'; out += c; break;
      default: out += c;
    }
  }
  Put(S, out + ")");
}

void TVNPDFTextObject::Write(TStream& S) {
  bool ascii = true;
  for (const char c : Value) ascii = ascii && uint8_t(c) < 0x80;
  // An empty value counts as ASCII and becomes "()".
  if (ascii) return TVNPDFStringObject(Value).Write(S);
  // UTF-8 to UTF-16BE; a malformed byte stands for itself (Latin-1).
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < Value.size();) {
    const uint8_t b = uint8_t(Value[i]);
    // The lead byte's top bits give the sequence length: 110 is 2, 1110 is 3, 11110 is 4. A
    // continuation byte or another pattern gives 0 and is treated as malformed.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t cp = b;
    bool ok = len > 0 && i + size_t(len) <= Value.size();
    if (ok && len > 1) {
      // The mask keeps the payload bits of the lead byte, 0x1F for length 2 and 0x07 for length 4.
      // The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
      cp = b & (0x7F >> len);
      for (int k = 1; k < len && ok; ++k) {
        const uint8_t c = uint8_t(Value[i + size_t(k)]);
        ok = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      // Surrogate values are refused here, so a code point below 0x10000 can later be written as a
      // single UTF-16 unit without being mistaken for half of a pair.
      ok = ok && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      // One byte is consumed, not the announced length, so a valid sequence that starts right
      // after the bad byte is still decoded.
      cps.push_back(b);
      ++i;
    } else {
      cps.push_back(cp);
      i += size_t(len);
    }
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "<FEFF";
  auto unit = [&](uint32_t u) {
    for (int j = 3; j >= 0; --j) out += hex[(u >> (j * 4)) & 15];
  };
  for (uint32_t cp : cps) {
    // Splits a code point beyond 16 bits into a surrogate pair: 0x1F600 leaves 0xF600, which gives
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  Put(S, out + ">");
}

void TVNPDFNameObject::Write(TStream& S) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char c : Value) {
    const uint8_t b = uint8_t(c);
    // The # itself is escaped because it introduces an escape; "A B" is written as /A#20B.
    if (b < '!' || b > '~' || c == '#') {
      out += '#';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  Put(S, out);
}

void TVNPDFArrayObject::Write(TStream& S) {
  Put(S, "[");
  for (auto& item : Items) {
    item->Write(S);
    Put(S, " ");
  }
  Put(S, "]");
}

// Replacing a value destroys the old object, so a pointer taken from Get for that key dies with
// it. SaveToStream relies on new keys going to the end, since its cleanup looks at the last entry.
void TVNPDFDictionaryObject::Set(const std::string& Key, std::unique_ptr<TVNPDFObject> Value, int InsertPos) {
  for (auto& e : items)
    if (e.first == Key) {
      e.second = std::move(Value);
      return;
    }
  if (InsertPos < 0 || size_t(InsertPos) > items.size()) {
    items.emplace_back(Key, std::move(Value));
  } else {
    items.emplace(items.begin() + InsertPos, Key, std::move(Value));
  }
}

// The dictionary keeps ownership of the result; a missing key gives nullptr.
TVNPDFObject* TVNPDFDictionaryObject::Get(const std::string& Key) const {
  for (auto& e : items)
    if (e.first == Key) return e.second.get();
  return nullptr;
}

void TVNPDFDictionaryObject::Write(TStream& S) {
  Put(S, "<< ");
  for (auto& e : items) {
    TVNPDFNameObject(e.first).Write(S);
    Put(S, " ");
    e.second->Write(S);
    Put(S, "\n");
  }
  Put(S, ">>");
}

// Reserves the entry; Write later replaces the value in the same place, once the data length is
// known.
TVNPDFStreamObject::TVNPDFStreamObject() { dict.Set("Length", Integer(0)); }

// A second call does nothing. Once the cache exists, DataLength and Write ignore databuf, so data
// must be complete before the move; page content streams, which AddImage keeps appending to,
// therefore stay in memory.
void TVNPDFStreamObject::MoveToCache() {
  if (cache) return;
  auto file = std::make_unique<TVNFileBuffer>();
  file->AllocateFile(std::max<int64_t>(1, int64_t(databuf.size())), "", VNGlobalSettings().TempPath());
  if (!databuf.empty() && !file->WriteAt(0, databuf.data(), int64_t(databuf.size())))
    throw EVNException("Unable to write the temporary file " + file->FileName());
  cacheLength = int64_t(databuf.size());
  cache = std::move(file);
  // Swapping with an empty vector gives the capacity back, which clear() would not. It comes after
  // the write, so a failed write leaves the data in place.
  std::vector<uint8_t>().swap(databuf);
}

void TVNPDFStreamObject::Write(TStream& S) {
  const int64_t length = DataLength();
  // The length is stored as a 32-bit integer object, so a larger stream is refused before its
  // dictionary is written.
  if (length > INT32_MAX) throw EVNException("Integer out of range");
  dict.Set("Length", Integer(int32_t(length)));
  dict.Write(S);
  Put(S, "\nstream\n");
  if (cache) {
    // Copies in pieces of at most 1048576 bytes: 2500000 bytes go out as two full pieces and one
    // of 402848. For an empty stream the loop does not run.
    std::vector<uint8_t> chunk(size_t(std::min<int64_t>(length, 1 << 20)));
    for (int64_t pos = 0; pos < length;) {
      const int64_t n = std::min<int64_t>(length - pos, int64_t(chunk.size()));
      if (!cache->ReadAt(pos, chunk.data(), n)) throw EVNException("Unable to read the temporary file");
      S.WriteBuffer(chunk.data(), n);
      pos += n;
    }
  } else if (!databuf.empty()) {
    S.WriteBuffer(databuf.data(), int64_t(databuf.size()));
  }
  // The line break before endstream is not part of the data and is not counted in Length.
  Put(S, "\nendstream");
}

// ---------------------------------------------------------------------------------------------
// Builder

template <class T>
T* TVNPDFBuilder::Register(std::unique_ptr<T> Object) {
  // Numbers follow registration order, starting at 1. The object moves into fOwned but keeps its
  // heap address, so the raw pointer stays usable while the vectors grow.
  T* raw = Object.get();
  indirectObjects.push_back(raw);
  raw->Index = int(indirectObjects.size());
  fOwned.push_back(std::move(Object));
  return raw;
}

TVNPDFBuilder::TVNPDFBuilder(bool, void*) {
  // The catalog has to be registered first: the trailer in SaveToStream names object 1 as the
  // root.
  catalog = Register(std::make_unique<TVNPDFDictionaryObject>());
  catalog->Set("Type", Name("Catalog"));
  resources = Register(std::make_unique<TVNPDFDictionaryObject>());
  resources->DontFree = true;
  auto procset = std::make_unique<TVNPDFArrayObject>();
  procset->Add(Name("PDF"));
  procset->Add(Name("ImageB"));
  resources->Set("ProcSet", std::move(procset));
  // These dictionaries are created up front because AddImage and OpacityState cast the result of
  // Get without testing it. The pages refer to this one resources object, so images and opacity
  // states are shared between them.
  resources->Set("XObject", std::make_unique<TVNPDFDictionaryObject>());
  resources->Set("Font", std::make_unique<TVNPDFDictionaryObject>());
  resources->Set("ExtGState", std::make_unique<TVNPDFDictionaryObject>());
  info = Register(std::make_unique<TVNPDFDictionaryObject>());
}

TVNPDFBuilder::~TVNPDFBuilder() = default;

void TVNPDFBuilder::SetCurrentPageIndex(int Value) {
  if (Value < 0 || Value >= PageCount()) throw EVNException("Invalid page index");
  fPageIndex = Value;
}

int TVNPDFBuilder::AddPage(double PaperWidth, double PaperHeight, int InsertIndex) {
  auto box = std::make_unique<TVNPDFArrayObject>();
  box->Add(Integer(0));
  box->Add(Integer(0));
  // The page box holds whole points, while pagesSizes keeps the unrounded size that AddImage uses
  // to place images.
  box->Add(Integer(int32_t(std::lround(PaperWidth))));
  box->Add(Integer(int32_t(std::lround(PaperHeight))));
  // Content stream and page are registered before the references to them are made. In a new
  // builder they become objects 4 and 5.
  TVNPDFStreamObject* content = Register(std::make_unique<TVNPDFStreamObject>());
  TVNPDFDictionaryObject* page = Register(std::make_unique<TVNPDFDictionaryObject>());
  page->Set("Type", Name("Page"));
  page->Set("Resources", Ref(resources));
  page->Set("MediaBox", std::move(box));
  page->Set("Contents", Ref(content));
  int at = (InsertIndex < 0 || InsertIndex > PageCount()) ? PageCount() : InsertIndex;
  // pages, contentStreams and pagesSizes are parallel, so an insertion has to happen at the same
  // index in the three of them. Page order comes from this vector and not from the object numbers.
  pages.insert(pages.begin() + at, page);
  contentStreams.insert(contentStreams.begin() + at, content);
  pagesSizes.insert(pagesSizes.begin() + at, {PaperWidth, PaperHeight});
  fPageIndex = at;
  return at;
}

int TVNPDFBuilder::AddPage(TIOPDFPaperSize Size, TVNPageLayout Layout, int InsertIndex) {
  double w = 0, h = 0;
  // vnpAuto is the last row of kPaper, so the test keeps the index inside the table; a larger
  // value leaves the size at 0 x 0.
  if (Size <= vnpAuto) {
    w = kPaper[Size][0];
    h = kPaper[Size][1];
  }
  if (Layout == vnlLandscape) std::swap(w, h);
  return AddPage(w, h, InsertIndex);
}

int TVNPDFBuilder::AddPageWithImage(TVNBitmap& Bitmap, TIOParams& Params, int InsertIndex, TProgressRec* Progress) {
  const int W = Bitmap.Width(), H = Bitmap.Height();
  const double M = Params.PDF_PageMargin();
  double PW = Params.PDF_PaperWidth(), PH = Params.PDF_PaperHeight();
  // If either paper side is below 1 point, both are derived from the bitmap at 110 pixels to the
  // inch: 1100 pixels are 10 inches or 720 points, and a margin of 20 makes the page 760 wide.
  if (PW < 1 || PH < 1) {
    PW = double(std::nearbyint(W / 110.0 * 72)) + 2 * M;
    PH = double(std::nearbyint(H / 110.0 * 72)) + 2 * M;
  }
  const double BW = PW - 2 * M, BH = PH - 2 * M;
  int fw = 0, fh = 0, left = 0, top = 0;
  if (W > 0 && H > 0 && BW > 0 && BH > 0) {
    const bool shrinkOnly = Params.PDF_ImageOptions().Contains(vnpioShrinkOnly);
    double factor;
    // The side with the larger ratio of image to box limits the scale. A 1000 x 500 image in a 500
    // x 700 box compares 2 with 0.71, so the factor is 0.5 and the image becomes 500 x 250;
    // centred, its top offset is 225.
    if (W / BW > H / BH) {
      // Testing the limiting side is enough for shrink-only: if it fits at factor 1, the other
      // side, whose ratio is no larger, fits too. Without the option a small image is enlarged to
      // the box.
      factor = (shrinkOnly && W <= BW) ? 1.0 : BW / W;
    } else {
      factor = (shrinkOnly && H <= BH) ? 1.0 : BH / H;
    }
    fw = int(std::nearbyint(W * factor));
    fh = int(std::nearbyint(H * factor));
    if (Params.PDF_ImageOptions().Contains(vnpioCentered)) {
      left = int(std::trunc(BW / 2 - fw / 2.0));
      top = int(std::trunc(BH / 2 - fh / 2.0));
    }
  }
  // AddPage makes the new page current, and AddImage draws on the current page, so this order
  // matters.
  const int page = AddPage(PW, PH, InsertIndex);
  AddImage(int(M) + left, int(M) + top, fw, fh, Bitmap, 0, 1, Params, Progress);
  return page;
}

void TVNPDFBuilder::AddImage(int X, int Y, int Width, int Height, TVNBitmap& Bitmap, double Rotation, double Opacity,
                             TIOPDFCompression Compression) {
  // A local parameter object supplies defaults for the other settings, such as those of the JPEG
  // coder, and absorbs the changes the full overload makes to its parameters.
  TIOParams params;
  params.SetPDF_Compression(Compression);
  AddImage(X, Y, Width, Height, Bitmap, Rotation, Opacity, params, nullptr);
}

std::string TVNPDFBuilder::OpacityState(double Opacity, bool Stroke) {
  // Opacity is reduced to 256 steps: 0.5 * 255 truncates to 127 and gives "GSF127". Another value
  // in the same step, such as 0.499, reuses that state with the opacity it was first created with.
  const int n = int(std::clamp(std::trunc(Opacity * 255), 0.0, 255.0));
  const std::string name = (Stroke ? "GSS" : "GSF") + Int(n);
  bool& used = Stroke ? usedStrokeTransps[n] : usedFillTransps[n];
  if (!used) {
    used = true;
    auto state = std::make_unique<TVNPDFDictionaryObject>();
    state->Set(Stroke ? "CA" : "ca", std::make_unique<TVNPDFRealObject>(Opacity));
    static_cast<TVNPDFDictionaryObject*>(resources->Get("ExtGState"))->Set(name, std::move(state));
  }
  return name;
}

void TVNPDFBuilder::AddImage(int X, int Y, int Width, int Height, TVNBitmap& Bitmap, double Rotation, double Opacity,
                             TIOParams& Params, TProgressRec* Progress) {
  // These checks come before the first object is registered, so a refused call leaves the document
  // as it was.
  if (fPageIndex < 0) throw EVNException("Invalid page index");
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (W <= 0 || H <= 0) throw EVNException("Bitmap is not valid");
  const TVNPixelFormat pf = Bitmap.PixelFormat();
  if (pf != vn1g && pf != vn24RGB) throw EVNException("Unsupported pixel format for a PDF page");

  // 1. Size in points.
  auto side = [](int v) { return v < 0 && v != -1 ? -v : v; };
  // A negative size other than -1 loses its sign, so -200 becomes 200. Zero is replaced before -1
  // is resolved: -1 with 0 thus gives the full pixel size.
  Width = side(Width);
  Height = side(Height);
  if (Width == 0) Width = W;
  if (Height == 0) Height = H;
  if (Width == -1 && Height == -1) {
    Width = W;
    Height = H;
  } else if (Width == -1) {
    // The 64-bit product avoids overflow. For an 800 x 600 bitmap, -1 with a height of 300 gives a
    // width of 400.
    Width = int(int64_t(Height) * W / H);
  } else if (Height == -1) {
    Height = int(int64_t(Width) * H / W);
  }
  // The truncated division can reach 0 for a very narrow bitmap: 10 x 1000 pixels at height 5
  // gives 50 / 1000.
  Width = std::max(Width, 1);
  Height = std::max(Height, 1);
  // PDF measures y upwards from the bottom edge, so the top edge at Y = 50 on a page 842 high lies
  // at 792.
  const double yUp = pagesSizes[size_t(fPageIndex)].second - Y;

  // 2. Soft mask from a meaningful alpha channel.
  TVNPDFStreamObject* mask = nullptr;
  if (pf != vn1g && Bitmap.HasAlphaChannel(true)) {
    TVNBitmap* alpha = Bitmap.AlphaChannel();
    auto m = std::make_unique<TVNPDFStreamObject>();
    // The mask is stored uncompressed, one byte per pixel with no gap between rows, which is why
    // it is copied row by row and sets no Filter.
    m->databuf.resize(size_t(W) * size_t(H));
    for (int y = 0; y < H; ++y) std::memcpy(m->databuf.data() + size_t(y) * size_t(W), alpha->ScanLine(y), size_t(W));
    m->dict.Set("Type", Name("XObject"));
    m->dict.Set("Subtype", Name("Image"));
    m->dict.Set("ColorSpace", Name("DeviceGray"));
    m->dict.Set("BitsPerComponent", Integer(8));
    m->dict.Set("Width", Integer(W));
    m->dict.Set("Height", Integer(H));
    // The mask is registered before the image so that the SMask reference below has a number to
    // name.
    mask = Register(std::move(m));
    images.push_back(mask);
    mask->MoveToCache();
  }

  // 3./4. The image data.
  auto img = std::make_unique<TVNPDFStreamObject>();
  auto& d = img->dict;
  std::vector<uint8_t>& out = img->databuf;
  if (pf == vn24RGB) {
    // The sample settings are written into the caller's Params, where they remain after the call.
    Params.SetBitsPerSample(8);
    Params.SetSamplesPerPixel(3);
    const TIOPDFCompression c = Params.PDF_Compression();
    if (c == ioPDF_JPEG) {
      TMemoryStream ms;
      TProgressRec local;
      SaveJpegImage(ms, Bitmap, Params, Progress ? *Progress : local);
      // An abort flag found set after coding raises here, before the image is registered or drawn
      // on the page.
      if (Progress && Progress->Aborting && Progress->Aborting->load())
        throw EVNException("JPEG coding of a PDF image failed");
      out.assign(ms.Data().begin(), ms.Data().begin() + ms.Size());
      d.Set("Filter", Name("DCTDecode"));
      d.Set("ColorSpace", Name(Params.JPEG_ColorSpace() == ioJPEG_GRAYLEV ? "DeviceGray" : "DeviceRGB"));
    } else {
      std::vector<uint8_t> row(size_t(W) * 3);
      std::vector<uint8_t> lzw;
      std::unique_ptr<TTIFFLzwEncoder> enc;
      // For colour pages, a choice other than JPEG or LZW stores the raw rows without a Filter;
      // their total size is known and reserved at once.
      if (c == ioPDF_LZW) enc = std::make_unique<TTIFFLzwEncoder>(out);
      else out.reserve(size_t(W) * 3 * size_t(H));
      for (int y = 0; y < H; ++y) {
        const uint8_t* s = Bitmap.ScanLine(y);
        for (int x = 0; x < W; ++x) {
          // The bitmap holds blue first while DeviceRGB expects red first, so the outer bytes
          // change places.
          row[size_t(x) * 3] = s[x * 3 + 2];
          row[size_t(x) * 3 + 1] = s[x * 3 + 1];
          row[size_t(x) * 3 + 2] = s[x * 3];
        }
        if (enc) enc->Add(row.data(), row.size());
        else out.insert(out.end(), row.begin(), row.end());
      }
      if (enc) {
        // The encoder writes into out, so it has to be finished before the stream data is used.
        enc->Finish();
        d.Set("Filter", Name("LZWDecode"));
        // The TIFF coder widens its codes one code late, as PDF's default EarlyChange 1 expects.
      }
      d.Set("ColorSpace", Name("DeviceRGB"));
    }
    d.Set("BitsPerComponent", Integer(8));
  } else {
    Params.SetBitsPerSample(1);
    Params.SetSamplesPerPixel(1);
    // JPEG has no 1-bit samples, so that choice is replaced by two-dimensional Group 3. The change
    // is made in Params before c is read, and the caller sees it.
    if (Params.PDF_Compression() == ioPDF_JPEG) Params.SetPDF_Compression(ioPDF_G3FAX2D);
    const TIOPDFCompression c = Params.PDF_Compression();
    // Rows are packed to whole bytes, as PDF expects: 10 pixels take 2 bytes. Copying rb bytes per
    // row leaves out any scan line padding.
    const size_t rb = (size_t(W) + 7) / 8;
    std::vector<uint8_t> rows(rb * size_t(H));
    for (int y = 0; y < H; ++y) std::memcpy(rows.data() + rb * size_t(y), Bitmap.ScanLine(y), rb);
    if (c == ioPDF_RLE) {
      VNRunLengthEncode(rows.data(), rows.size(), out);
      auto f = std::make_unique<TVNPDFArrayObject>();
      f->Add(Name("RunLengthDecode"));
      d.Set("Filter", std::move(f));
    } else if (c == ioPDF_G4FAX || c == ioPDF_G3FAX2D) {
      const bool g4 = c == ioPDF_G4FAX;
      TIFFCCITTEncode(rows.data(), W, H, int64_t(rb), g4 ? TCCITTMode::G4 : TCCITTMode::G3, !g4, out);
      d.Set("Filter", Name("CCITTFaxDecode"));
      auto p = std::make_unique<TVNPDFDictionaryObject>();
      // K has to match the coding above: negative announces Group 4, positive announces Group 3
      // with mixed one- and two-dimensional rows.
      p->Set("K", Integer(g4 ? -1 : 1));
      // The decoder returns black runs as 1 bits, which DeviceGray shows as white. The picture
      // comes back unchanged provided the encoder codes 1 bits as black.
      p->Set("BlackIs1", Boolean(true));
      p->Set("Columns", Integer(W));
      p->Set("Rows", Integer(H));
      p->Set("EndOfLine", Boolean(false));
      p->Set("Uncompressed", Boolean(true));
      p->Set("EncodedByteAlign", Boolean(false));
      // No end-of-block code is announced, so the decoder stops by the Rows entry, which must
      // equal the number of coded rows.
      p->Set("EndOfBlock", Boolean(false));
      d.Set("DecodeParms", std::move(p));
    } else if (c == ioPDF_LZW) {
      TTIFFLzwEncoder enc(out);
      enc.Add(rows.data(), rows.size());
      enc.Finish();
      d.Set("Filter", Name("LZWDecode"));
    } else {
      // Uncompressed data takes over the packed buffer instead of copying it.
      out.swap(rows);
    }
    d.Set("ColorSpace", Name("DeviceGray"));
    d.Set("BitsPerComponent", Integer(1));
  }
  // 5. Dictionary frame and registration.
  d.Set("Type", Name("XObject"), 0);
  // Type and Subtype go to places 0 and 1, which moves Length, entered by the constructor, to
  // third place.
  d.Set("Subtype", Name("Image"), 1);
  d.Set("Width", Integer(W));
  d.Set("Height", Integer(H));
  if (mask) d.Set("SMask", Ref(mask));
  TVNPDFStreamObject* image = Register(std::move(img));
  images.push_back(image);
  // By now the data and the dictionary entries are complete; the move releases the picture's
  // memory before the next image is added.
  image->MoveToCache();

  // 6.-8. Drawing on the page.
  const std::string imageName = "lm" + Int(int64_t(images.size()) - 1);
  // The number in the name is the place in images, which also holds masks: a first image with a
  // mask is "lm1", without one "lm0".
  static_cast<TVNPDFDictionaryObject*>(resources->Get("XObject"))->Set(imageName, Ref(image));
  const std::string gs = OpacityState(Opacity, false);
  std::string t;
  // The matrices act on the unit square in reverse order of writing: centre it on the origin,
  // scale it, rotate it, then move its centre into place. At X 50, Y 50, a 200 x 100 image on a
  // page 842 high is centred at 150, 742. The q and Q pair keeps this from affecting later images.
  t += "\nq";
  t += "\n1. 0. 0. 1. " + Fixed2(X + Width * 0.5) + " " + Fixed2(yUp - Height * 0.5) + " cm";
  if (Rotation != 0) {
    const double r = Rotation * M_PI / 180;
    // With y pointing up, a positive angle turns the image counterclockwise about its own centre;
    // 90 degrees gives 0.00 1.00 -1.00 0.00.
    t += "\n" + Fixed2(std::cos(r)) + " " + Fixed2(std::sin(r)) + " " + Fixed2(-std::sin(r)) + " " +
         Fixed2(std::cos(r)) + " 0 0 cm";
  }
  t += "\n" + Fixed2(Width) + " 0. 0. " + Fixed2(Height) + " 0. 0. cm";
  t += "\n1. 0. 0. 1. " + Fixed2(-0.5) + " " + Fixed2(-0.5) + " cm";
  t += "\n/" + gs + " gs";
  t += "\n/" + imageName + " Do";
  t += "\nQ";
  auto& buf = contentStreams[size_t(fPageIndex)]->databuf;
  // Drawing commands are appended, so a later image covers an earlier one where they overlap.
  buf.insert(buf.end(), t.begin(), t.end());
}

void TVNPDFBuilder::SaveToStream(TStream& S, const std::string& Title, const std::string& Author,
                                 const std::string& Subject, const std::string& Keywords, const std::string& Creator,
                                 const std::string& Producer, std::time_t CreationDate) {
  // 1. Information.
  info->items.clear();
  // The dictionary was emptied first, so texts from an earlier save do not linger; an empty text
  // gets no entry.
  const std::pair<const char*, const std::string*> texts[] = {{"Title", &Title},     {"Author", &Author},
                                                               {"Subject", &Subject}, {"Keywords", &Keywords},
                                                               {"Creator", &Creator}, {"Producer", &Producer}};
  for (const auto& [key, value] : texts)
    if (!value->empty()) info->Set(key, std::make_unique<TVNPDFTextObject>(*value));
  const std::string date = PdfDate(CreationDate == 0 ? std::time(nullptr) : CreationDate);
  info->Set("CreationDate", std::make_unique<TVNPDFStringObject>(date));
  info->Set("ModDate", std::make_unique<TVNPDFStringObject>(date));

  // 2. Page tree, registered for this save only.
  auto tree = std::make_unique<TVNPDFDictionaryObject>();
  TVNPDFDictionaryObject* pagesDict = tree.get();
  // The tree takes the next free number, which the first object registered after this save will
  // use again. A document with one page and one unmasked image has objects 1 to 6, so the tree is
  // 7.
  indirectObjects.push_back(pagesDict);
  pagesDict->Index = int(indirectObjects.size());
  struct TUnregister {
    std::vector<TVNPDFObject*>& list;
    std::vector<TVNPDFDictionaryObject*>& pages;
    TVNPDFDictionaryObject* catalog;
    ~TUnregister() {
      // Runs on return and on an exception, so that the builder keeps no pointer to the local tree
      // and can be extended or saved again. The key tests allow for a failure before Parent or
      // Pages was set.
      list.pop_back();
      for (auto* p : pages) {
        auto& it = p->items;
        if (!it.empty() && it.back().first == "Parent") it.pop_back();
      }
      auto& c = catalog->items;
      if (!c.empty() && c.back().first == "Pages") c.pop_back();
    }
  } unregister{indirectObjects, pages, catalog};
  pagesDict->Set("Type", Name("Pages"));
  auto kids = std::make_unique<TVNPDFArrayObject>();
  for (auto* p : pages) kids->Add(Ref(p));
  pagesDict->Set("Kids", std::move(kids));
  pagesDict->Set("Count", Integer(PageCount()));
  for (auto* p : pages) p->Set("Parent", Ref(pagesDict));
  catalog->Set("Pages", Ref(pagesDict));

  // 3. Objects.
  const int64_t base = S.Position();
  Put(S, "%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
  for (TVNPDFObject* o : indirectObjects) {
    // Offsets count from where the document begins, so it stays valid when written behind other
    // data in the stream.
    o->Position = S.Position() - base;
    Put(S, Int(o->Index) + " 0 obj\n");
    // References carry just a number, so an object may refer to one that is written later.
    o->Write(S);
    Put(S, "\nendobj\n");
  }
  // 4. Cross-reference table and trailer.
  const int64_t xref = S.Position() - base;
  const int count = int(indirectObjects.size());
  // Entry 0 heads the list of free objects, which is why the table has one entry more than there
  // are objects.
  std::string t = "xref\n0 " + Int(count + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (TVNPDFObject* o : indirectObjects) {
    // A cross-reference entry must be exactly 20 bytes long; the space before the line break makes
    // up that length. The list order supplies the object numbers, which are not written.
    std::snprintf(line, sizeof(line), "%010lld 00000 n \n", static_cast<long long>(o->Position));
    t += line;
  }
  const std::string id = NewId();
  // Both parts of the ID are equal, as is usual for a newly written file; a later update by
  // another program would change the second.
  t += "trailer\n<< /Size " + Int(count + 1) + "\n/Root 1 0 R\n/Info " + Int(info->Index) + " 0 R\n/ID [" + id + " " +
       id + "]\n>>\nstartxref\n" + Int(xref) + "\n%%EOF\n";
  Put(S, t);
}

void TVNPDFBuilder::SaveToFile(const std::string& FileName, const std::string& Title, const std::string& Author,
                               const std::string& Subject, const std::string& Keywords, const std::string& Creator,
                               const std::string& Producer, std::time_t CreationDate) {
  TFileStream file(FileName, fmCreate);
  SaveToStream(file, Title, Author, Subject, Keywords, Creator, Producer, CreationDate);
}

}  // namespace varnix
