// JPEG writing: colour spaces, sampling, progression, quality, density, markers, ICC profile,
// metadata rebuild, alpha, failures; round trips through the reader.
#include <gtest/gtest.h>

#include "codecs/jpegfilt/jpegfilt.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "test_jpeg_util.h"

namespace varnix::test {
namespace {

// Marker codes of a JPEG file up to the first scan, in order.
std::vector<uint8_t> MarkerCodes(const std::vector<uint8_t>& Jpeg) {
  // Starts behind the two bytes of SOI, which has no length field. The codes come out without
  // their 0xFF, and 0xDA is the last one listed when the walk reaches the scan.
  std::vector<uint8_t> out;
  size_t i = 2;
  // Four bytes must remain: 0xFF, the code and the two length bytes read below. Truncated data or
  // a byte other than 0xFF ends the walk with the codes found so far.
  while (i + 4 <= Jpeg.size() && Jpeg[i] == 0xFF) {
    out.push_back(Jpeg[i + 1]);
    if (Jpeg[i + 1] == 0xDA) break;
    // The big-endian length counts its own two bytes but not the 0xFF and the code, hence the
    // extra 2. A JFIF header of length 16 at offset 2 leads to 2 + 2 + 16 = 20.
    i += 2 + (size_t(Jpeg[i + 2]) << 8 | Jpeg[i + 3]);
  }
  return out;
}

// Defaults mean "not found": unit stays -1 without a JFIF header, and h1 and v1 stay 0 for a file
// with one component.
struct THeader {
  bool ok = false;
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  int h0 = 0, v0 = 0, h1 = 0, v1 = 0;
  bool progressive = false;
  int unit = -1, x = 0, y = 0;
};

// pub has to stay the first member: libjpeg hands back a pointer to it, and HeaderErrorExit casts
// that pointer to the whole struct to reach jump.
struct THeaderErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// libjpeg does not expect error_exit to return, and its default handler ends the process. The jump
// lands in the setjmp of ReadHeaderInto, so a broken file only gives false.
void HeaderErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<THeaderErr*>(c->err)->jump, 1); }

// The decoder and error structs belong to the caller, so that this frame holds no object with a
// destructor, which longjmp would skip. Keep it so when adding locals.
bool ReadHeaderInto(const std::vector<uint8_t>& Jpeg, THeader* h, jpeg_decompress_struct* ci, THeaderErr* err) {
  ci->err = jpeg_std_error(&err->pub);
  // Must follow jpeg_std_error, which fills in the whole handler table and would overwrite this
  // entry.
  err->pub.error_exit = HeaderErrorExit;
  // Has to be armed before the first libjpeg call that can fail. It answers 0 when set and 1 after
  // the jump from HeaderErrorExit.
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  jpeg_create_decompress(ci);
  jpeg_mem_src(ci, Jpeg.data(), static_cast<unsigned long>(Jpeg.size()));
  jpeg_read_header(ci, TRUE);
  h->components = ci->num_components;
  h->space = ci->jpeg_color_space;
  // comp_info is memory of the decompressor, so the factors are copied out before
  // jpeg_destroy_decompress releases it.
  h->h0 = ci->comp_info[0].h_samp_factor, h->v0 = ci->comp_info[0].v_samp_factor;
  if (ci->num_components > 1) h->h1 = ci->comp_info[1].h_samp_factor, h->v1 = ci->comp_info[1].v_samp_factor;
  h->progressive = ci->progressive_mode;
  // Without a JFIF header the density fields of libjpeg hold only its defaults, which must not
  // pass for values read from the file.
  if (ci->saw_JFIF_marker) h->unit = ci->density_unit, h->x = ci->X_density, h->y = ci->Y_density;
  jpeg_destroy_decompress(ci);
  return true;
}

// When the header cannot be read, ok is false and the other fields keep their defaults, because
// they are filled only after jpeg_read_header has succeeded.
THeader Header(const std::vector<uint8_t>& Jpeg) {
  THeader h;
  jpeg_decompress_struct ci;
  THeaderErr err;
  h.ok = ReadHeaderInto(Jpeg, &h, &ci, &err);
  return h;
}

// Each case is checked twice: the raw header shows what was written, then a decode into a fresh
// record shows that the reader recognises it. The RGB and CMYK cases ask for ioJPEG_HIGH and still
// expect 1x1 sampling; the setting takes effect in the YCbCr and YCCK cases.
TEST(JpegWrite, ColourSpacesSamplingAndProgression) {
  struct Case {
    const char* name;
    TIOJPEGColorspace space;
    TIOJPEGCromaSubsampling sub;
    bool progressive;
    int components;
    J_COLOR_SPACE file;
    int h0, v0;
    double maxDiff;  // mean difference of the reloaded b, g, r
  };
  const Case cases[] = {
      {"YCbCr 4:2:0", ioJPEG_YCbCr, ioJPEG_HIGH, false, 3, JCS_YCbCr, 2, 2, 2.5},
      {"YCbCr 4:2:2 progressive", ioJPEG_YCbCr, ioJPEG_MEDIUM, true, 3, JCS_YCbCr, 2, 1, 2.5},
      {"YCbCr 4:4:4", ioJPEG_YCbCr, ioJPEG_NONE, false, 3, JCS_YCbCr, 1, 1, 2.5},
      {"RGB", ioJPEG_RGB, ioJPEG_HIGH, false, 3, JCS_RGB, 1, 1, 2.5},
      {"CMYK", ioJPEG_CMYK, ioJPEG_HIGH, false, 4, JCS_CMYK, 1, 1, 4},
      {"YCCK progressive", ioJPEG_YCbCrK, ioJPEG_HIGH, true, 4, JCS_YCCK, 2, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = MakeGradient(96, 64);
    TIOParams p;
    p.SetJPEG_ColorSpace(c.space);
    p.SetJPEG_CromaSubsampling(c.sub);
    p.SetJPEG_Progressive(c.progressive);
    p.SetJPEG_Quality(95);
    // Starts as true, so the check below passes only if the flag comes back false from the save.
    bool aborted = true;
    const std::vector<uint8_t> jpeg = EncodeJpeg(*src, p, &aborted);
    ASSERT_FALSE(aborted);
    const THeader h = Header(jpeg);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.components, c.components);
    EXPECT_EQ(h.space, c.file);
    EXPECT_EQ(h.h0, c.h0);
    EXPECT_EQ(h.v0, c.v0);
    // With factor 1 here, h0 = 2 means chroma at half the width. With h0 = 1 it has full
    // resolution.
    if (c.file == JCS_YCbCr) EXPECT_EQ(h.h1, 1);
    EXPECT_EQ(h.progressive, c.progressive);
    // libjpeg writes the APP14 of RGB, CMYK and YCCK files itself, once; the JFIF header comes
    // with YCbCr files and, by choice, with CMYK ones.
    const std::vector<uint8_t> codes = MarkerCodes(jpeg);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xEE), c.file == JCS_YCbCr ? 0 : 1);
    EXPECT_EQ(codes[0] == 0xE0, c.file == JCS_YCbCr || c.file == JCS_CMYK);

    TVNBitmap back;
    TIOParams q;
    ASSERT_TRUE(DecodeJpeg(jpeg, back, q));
    EXPECT_EQ(q.JPEG_ColorSpace(), c.space);
    EXPECT_EQ(q.JPEG_Progressive(), c.progressive);
    EXPECT_EQ(back.PixelFormat(), vn24RGB);
    // MeanAbsDiff answers 255 for images of different size, so a wrong width or height fails here
    // as well. The four-component cases get a wider bound, 4 instead of 2.5.
    EXPECT_LT(MeanAbsDiff(BitmapBytes(back), BitmapBytes(*src)), c.maxDiff);
  }
}

TEST(JpegWrite, GrayFromColourAndQuality) {
  auto src = MakeGradient(64, 64);
  TIOParams p;
  p.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  const std::vector<uint8_t> gray = EncodeJpeg(*src, p);
  EXPECT_EQ(Header(gray).components, 1);
  TVNBitmap back;
  TIOParams q;
  // DecodeJpeg calls ResetInfo before it reads this setting, so the choice has to survive the
  // reset. With it a one-component file loads as vn8g.
  q.SetNativePixelFormat(true);
  ASSERT_TRUE(DecodeJpeg(gray, back, q));
  EXPECT_EQ(back.PixelFormat(), vn8g);
  // At (32, 32) of the 64 x 64 gradient all three channels are 129: 32 * 255 / 63 and 64 * 255 /
  // 126 both round down to it.
  EXPECT_NEAR(back.ScanLine(32)[32], VNRGB2Gray(src->Pixels_vn24RGB(32, 32)), 3);

  std::vector<size_t> sizes;
  // The same picture at rising quality must give strictly growing files, which shows that the
  // setting reaches the encoder.
  for (int quality : {10, 50, 95}) {
    TIOParams r;
    r.SetJPEG_Quality(quality);
    sizes.push_back(EncodeJpeg(*src, r).size());
  }
  EXPECT_LT(sizes[0], sizes[1]);
  EXPECT_LT(sizes[1], sizes[2]);
}

TEST(JpegWrite, DensityFromTheRecord) {
  auto src = MakeGradient(8, 8);
  TIOParams p;
  // Two different values, so that swapped axes would show. Unit 1 in the JFIF header stands for
  // dots per inch.
  p.SetDpiX(200);
  p.SetDpiY(96);
  const THeader h = Header(EncodeJpeg(*src, p));
  EXPECT_EQ(h.unit, 1);
  EXPECT_EQ(h.x, 200);
  EXPECT_EQ(h.y, 96);
  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(DecodeJpeg(EncodeJpeg(*src, p), back, q));
  EXPECT_EQ(q.DpiX(), 200);
  EXPECT_EQ(q.DpiY(), 96);
}

TEST(JpegWrite, MarkerListWrittenBackWithoutApp14) {
  auto src = MakeGradient(16, 16);
  TIOParams p;
  const uint8_t comment[] = {'c', 'o', 'm'};
  const uint8_t app5[] = {5, 5};
  const uint8_t app14[] = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
  const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  // Added out of order on purpose (0xFE, 0xE5, 0xEE, 0xE1), so that the sorted result below cannot
  // come from the order of insertion.
  p.JPEG_MarkerList().AddMarker(0xFE, comment, sizeof comment);
  p.JPEG_MarkerList().AddMarker(0xE5, app5, sizeof app5);
  p.JPEG_MarkerList().AddMarker(0xEE, app14, sizeof app14);
  p.JPEG_MarkerList().AddMarker(0xE1, exif, sizeof exif);
  const std::vector<uint8_t> jpeg = EncodeJpeg(*src, p);
  const std::vector<uint8_t> codes = MarkerCodes(jpeg);
  // Sorted by type after the JFIF header; no APP14 for a YCbCr file.
  const std::vector<uint8_t> head(codes.begin(), codes.begin() + 4);
  EXPECT_EQ(head, (std::vector<uint8_t>{0xE0, 0xE1, 0xE5, 0xFE}));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xEE), 0);

  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(DecodeJpeg(jpeg, back, q));
  // The JFIF header is not kept in the list, which leaves EXIF at index 0, APP5 at 1 and the
  // comment at 2.
  ASSERT_EQ(q.JPEG_MarkerList().Count(), 3);
  EXPECT_EQ(q.JPEG_MarkerList().MarkerLength(0), int(sizeof exif));  // the EXIF marker as it was
  EXPECT_EQ(q.JPEG_MarkerList().MarkerLength(2), int(sizeof comment));
}

TEST(JpegWrite, MetadataRebuiltFromTheRecord) {
  auto src = MakeGradient(16, 16);
  TIOParams p;
  // These three go into the record's own fields, not into the marker list. PrepareJpegSave, which
  // EncodeJpeg calls by default, has to turn them into markers.
  p.SetXMP_Info("<x:xmpmeta>new</x:xmpmeta>");
  p.IPTC_Info().AddStringItem(2, 120, "caption");
  const uint8_t block[] = {1, 2, 3};
  p.VarnixAnnot().LoadFromBuffer(block, sizeof block);
  const std::vector<uint8_t> jpeg = EncodeJpeg(*src, p);

  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(DecodeJpeg(jpeg, back, q));
  EXPECT_EQ(q.XMP_Info(), "<x:xmpmeta>new</x:xmpmeta>");
  ASSERT_EQ(q.IPTC_Info().Count(), 1);
  EXPECT_EQ(q.IPTC_Info().Strings(0), "caption");
  EXPECT_EQ(q.VarnixAnnot().Data(), (std::vector<uint8_t>{1, 2, 3}));

  // Saving the loaded record again keeps one marker of each kind; emptied metadata removes it.
  const std::vector<uint8_t> again = EncodeJpeg(back, q);
  TIOParams r;
  ASSERT_TRUE(DecodeJpeg(again, back, r));
  EXPECT_EQ(r.JPEG_MarkerList().Count(), 3);
  r.SetXMP_Info("");
  r.IPTC_Info().Clear();
  r.VarnixAnnot().Clear();
  TIOParams s;
  // The encode is an argument and finishes before DecodeJpeg starts, so back can be both the
  // source and the target.
  ASSERT_TRUE(DecodeJpeg(EncodeJpeg(back, r), back, s));
  EXPECT_EQ(s.JPEG_MarkerList().Count(), 0);
}

TEST(JpegWrite, IccProfileSplitIntoChunks) {
  auto src = MakeGradient(16, 16);
  TIOParams p;
  // A marker's 16-bit length leaves room for at most 65533 bytes, so 70000 bytes cannot fit in one
  // APP2 and have to be split.
  std::vector<uint8_t> profile(70000);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 13 + 1);
  p.InputICCProfile().LoadFromBuffer(profile.data(), profile.size());
  // An ICC marker already in the list. The count of exactly three APP2 markers below means that it
  // is replaced, not written next to the new chunks.
  const uint8_t oldApp2[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1, 9};
  p.JPEG_MarkerList().AddMarker(0xE2, oldApp2, sizeof oldApp2);
  const std::vector<uint8_t> jpeg = EncodeJpeg(*src, p);
  const std::vector<uint8_t> codes = MarkerCodes(jpeg);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xE2), 3);  // 32000 + 32000 + 6000 bytes
  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(DecodeJpeg(jpeg, back, q));
  EXPECT_EQ(q.InputICCProfile().Raw(), profile);
}

TEST(JpegWrite, AlphaMergedOntoWhiteForTheSaveOnly) {
  auto src = MakeGradient(16, 16);
  src->AlphaChannel()->Fill(0);  // fully transparent
  // Taken after the alpha channel was added and before the save, to prove that the merge with
  // white does not touch the caller's pixels.
  const std::vector<uint8_t> before = BitmapBytes(*src);
  TIOParams p;
  // Highest quality keeps the coding error small, so that every byte of the white result stays at
  // 250 or more.
  p.SetJPEG_Quality(100);
  const std::vector<uint8_t> jpeg = EncodeJpeg(*src, p);
  EXPECT_TRUE(src->HasAlphaChannel());
  EXPECT_EQ(BitmapBytes(*src), before);
  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(DecodeJpeg(jpeg, back, q));
  for (uint8_t v : BitmapBytes(back)) ASSERT_GE(v, 250);
}

TEST(JpegWrite, ComponentConvertsOtherFormatsFirst) {
  // A vn8g bitmap becomes vn24RGB itself when saved through the component.
  TVNBitmap gray(24, 24, vn8g, 128);
  TVarnixIO io;
  io.SetAttachedVNBitmap(&gray);
  TMemoryStream ms;
  io.SaveToStream(ms, ioJPEG);
  EXPECT_FALSE(io.Aborting());
  // The format of the attached bitmap itself changes, so a caller who saves this way gets a
  // converted bitmap back.
  EXPECT_EQ(gray.PixelFormat(), vn24RGB);
  // With the bit depth taken from the bitmap, the record describes the converted bitmap.
  {
    // The setting is global and would reach later tests. The destructor switches it off again
    // however the block is left.
    struct TRestore {
      ~TRestore() { VNGlobalSettings().SetAutoSetBitDepth(false); }
    } restore;
    VNGlobalSettings().SetAutoSetBitDepth(true);
    TVNBitmap g(24, 24, vn8g, 128);
    TVarnixIO io3;
    io3.SetAttachedVNBitmap(&g);
    TMemoryStream ms3;
    io3.SaveToStream(ms3, ioJPEG);
    EXPECT_FALSE(io3.Aborting());
    EXPECT_EQ(Header(ms3.Data()).components, 3);
    EXPECT_EQ(io3.Params().JPEG_ColorSpace(), ioJPEG_YCbCr);
  }
  // A one-bit bitmap stays as it is and is written through a copy.
  TVNBitmap mono(24, 24, vn1g, 1);
  TVarnixIO io2;
  io2.SetAttachedVNBitmap(&mono);
  TMemoryStream ms2;
  io2.SaveToStream(ms2, ioJPEG);
  EXPECT_FALSE(io2.Aborting());
  EXPECT_EQ(mono.PixelFormat(), vn1g);
  TVNBitmap back;
  TIOParams q;
  ASSERT_TRUE(DecodeJpeg(ms2.Data(), back, q));
  // The bitmap was filled with bit 1, which has to come out as white.
  EXPECT_GE(back.ScanLine(5)[5], 250);
}

// A stream that accepts only Limit bytes.
class TShortStream : public TMemoryStream {
 public:
  explicit TShortStream(int64_t Limit) : fLimit(Limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // Cuts the request to the room left: with Limit 1000 at position 900, a write of 300 stores
    // 100 and the next one stores 0. The lower bound of 0 covers a position beyond the limit.
    const int64_t n = std::max<int64_t>(0, std::min(Count, fLimit - Position()));
    return n > 0 ? TMemoryStream::Write(Buffer, n) : 0;
  }

 private:
  int64_t fLimit;
};

TEST(JpegWrite, FailuresSetTheAbortFlag) {
  auto src = MakeGradient(512, 512);
  {
    TShortStream s(1000);
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    TIOParams p;
    // Called directly because EncodeJpeg brings its own stream. The save reports the short write
    // through the flag that progress was made from.
    SaveJpegImage(s, *src, p, progress);
    EXPECT_TRUE(aborting);
  }
  {
    TVNBitmap empty;
    TMemoryStream s;
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting);
    TIOParams p;
    SaveJpegImage(s, empty, p, progress);
    EXPECT_TRUE(aborting);
  }
  {
    // The progress handler stops the save: compression is not finished.
    TVarnixIO io;
    io.SetAttachedVNBitmap(src.get());
    io.OnProgress = [&](TObject*, int per) {
      // Stops partway, after the save has begun and before it reports 100.
      if (per >= 30 && per < 100) io.SetAborting(true);
    };
    TMemoryStream s;
    io.SaveToStream(s, ioJPEG);
    EXPECT_TRUE(io.Aborting());
    const std::vector<uint8_t>& d = s.Data();
    // A finished JPEG ends with the EOI bytes FF D9. The size test comes first because the stopped
    // save may have left fewer than two bytes.
    EXPECT_FALSE(d.size() >= 2 && d[d.size() - 2] == 0xFF && d[d.size() - 1] == 0xD9);
  }
}

TEST(JpegWrite, LengthPrefixedStreamRoundTrip) {
  auto src = MakeGradient(40, 30);
  TVarnixIO io;
  io.SetAttachedVNBitmap(src.get());
  io.SetStreamHeaders(true);
  TMemoryStream ms;
  io.SaveToStream(ms, ioJPEG);
  ASSERT_FALSE(io.Aborting());
  const std::vector<uint8_t>& d = ms.Data();
  ASSERT_GT(d.size(), 12u);
  // The explicit length of 5 keeps the zero byte, which a plain C string would lose.
  EXPECT_EQ(std::string(d.begin(), d.begin() + 5), std::string("JFIF\0", 5));
  // The block is 12 bytes long, with the length of the JPEG data in its last four, low byte first.
  // That length leaves the block itself out.
  const uint32_t len = uint32_t(d[8]) | uint32_t(d[9]) << 8 | uint32_t(d[10]) << 16 | uint32_t(d[11]) << 24;
  EXPECT_EQ(len, d.size() - 12);

  TVarnixIO reader;
  ms.SetPosition(0);
  // The reader is not told about the block and has to get past it with its default settings. The
  // position check below shows that it consumes the data to the end.
  ASSERT_TRUE(reader.LoadFromStream(ms, ioJPEG));
  EXPECT_EQ(reader.VNBitmap()->Width(), 40);
  EXPECT_EQ(ms.Position(), ms.Size());
}

}  // namespace
}  // namespace varnix::test
