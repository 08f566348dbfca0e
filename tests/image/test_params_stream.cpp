// TIOParams stream form: a record with many fields changed round-trips; damaged or truncated data
// is refused and leaves the record as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "VNTestUtil.h"

using namespace varnix;

namespace {

// Builds a record that departs from its defaults, saves it to bytes and uses those bytes as the
// reference for the checks. Populate fills the record and Saved turns one into bytes, so two
// records count as equal when their saved bytes are equal. The owner class counts the
// notifications that arrive during a load. The refusal tests cut or alter copies of the reference
// bytes and load them, either into one prefilled record that must stay as it was or into a fresh
// record each time.
class TCountingOwner : public TObject, public TIOParamsOwner {
 public:
  // A null bitmap means that a load has to work for an owner that has no image to offer.
  TVNBitmap* ParamsBitmap() override { return nullptr; }
  void ParamsDpiChanged() override { ++Dpi; }
  void ParamsImageIndexChanged(int) override { ++Index; }
  int Dpi = 0, Index = 0;
};

// A record that differs from the defaults in every group.
void Populate(TIOParams& p) {
  p.SetFilename("/pics/été.tif");
  p.SetFileType(ioTIFF);
  p.SetBitsPerSample(16);
  p.SetSamplesPerPixel(4);
  p.SetWidth(1234);
  p.SetHeight(567);
  p.SetOriginalWidth(2468);
  p.SetOriginalHeight(1134);
  // The two resolutions differ so that swapping them anywhere on the way shows up.
  p.SetDpiX(72);
  p.SetDpiY(144);
  // Index, count and quality are set through the general setters and read back in the first test
  // through the GIF, AVI and JPEG accessors, where 0.37 has to appear as 37.
  p.SetImageIndex(3);
  p.SetImageCount(7);
  p.SetImageQuality(0.37);
  p.SetEnableAdjustOrientation(true);
  p.SetGetThumbnail(true);
  p.SetNativePixelFormat(true);
  p.Dict().Insert("author", "me");
  const TRGB pal[3] = {CreateRGB(1, 2, 3), CreateRGB(4, 5, 6), CreateRGB(7, 8, 9)};
  p.InitColorMap(3, pal);
  p.SetAVI_FrameDelayTime(33.3);
  p.SetGIF_Version("GIF87a");
  p.SetGIF_TranspColor(CreateRGB(10, 20, 30));
  p.GIF_Comments() = {"first", "second"};
  p.SetGIF_Action(ioGIF_RestorePrev);
  p.SetTIFF_Compression(ioTIFF_DEFLATE);
  p.SetTIFF_PhotometInterpret(ioTIFF_CIELAB);
  p.SetTIFF_DocumentName("doc");
  p.SetTIFF_ByteOrder(ioBigEndian);
  p.TIFF_PhotoshopImageResources() = {1, 2, 3, 4};
  auto ps = std::make_unique<TMemoryStream>();
  ps->WriteBuffer("source data", 11);
  // The position is left in the middle on purpose: saving has to write all 11 bytes, not just the
  // 7 after the position, and then put the position back to 4.
  ps->SetPosition(4);
  p.SetTIFF_PhotoshopImageSourceData(std::move(ps));
  p.SetJPEG_ColorSpace(ioJPEG_YCbCrK);
  p.SetJPEG_Scale(ioJPEG_EIGHTH);
  // The length is passed explicitly because the data holds zero bytes; a length found by searching
  // for the terminator would be 4 instead of 6.
  p.JPEG_MarkerList().AddMarker(0xE1, "Exif\0\0", 6);
  p.JPEG_MarkerList().AddMarker(0xFE, "note", 4);
  p.SetJ2000_Rate(0.5);
  p.SetBMP_Version(ioBMP_V5);
  p.SetPCX_Compression(ioPCX_UNCOMPRESSED);
  // Only slot 5 is changed; the first test also reads the bit count of slot 0, which must still be
  // 8.
  p.SetICO_Sizes(5, TIOICOSize{48, 48});
  p.SetICO_BitCount(5, 32);
  p.SetCUR_XHotSpot(7);
  p.SetPNG_Filter(ioPNG_FILTER_PAETH);
  p.PNG_TextKeys().push_back("Title");
  p.PNG_TextValues().push_back("Sunset");
  p.DICOM_Tags().AddTag(0x0028, 0x1050, "DS", "40", 2);
  p.SetDICOM_Compression(vndcJPEG2000);
  p.SetDICOM_WindowWidth(400);
  p.SetPSD_SelectLayer("Layer 1");
  p.SetTGA_Date(VNEncodeDateTime(2001, 2, 3));
  p.SetTGA_Gamma(1.8);
  p.IPTC_Info().AddStringItem(2, 5, "Title");
  p.PXM_Comments().push_back("pgm");
  p.SetEXIF_HasEXIFData(true);
  p.EXIF_Tags().Add(33434);
  p.EXIF_MakerNote().LoadFromBuffer("MKNOTE", 6);
  p.EXIF_MakerNote().SetBigEndian(true);
  p.SetEXIF_Make("Maker");
  p.SetEXIF_Orientation(8);
  p.SetEXIF_XResolution(72.5);
  p.SetEXIF_ExposureTime(0.01);
  p.SetEXIF_WhitePoint(1, 0.329);
  p.SetEXIF_ISOSpeedRatings(2, 800);
  p.SetEXIF_UserComment("日本語");
  // Negative, so the sign has to survive as well as the value.
  p.SetEXIF_GPSLatitude(-12.345);
  p.SetEXIF_GPSLongitude(98.765);
  p.SetEXIF_GPSDateStamp("2020:01:01");
  p.SetEXIF_InteropIndex("R98");
  // Width and height differ, and a row of 5 pixels does not end on a four-byte boundary, so
  // mixed-up dimensions or row lengths show.
  auto thumb = std::make_unique<TVNBitmap>(5, 3, vn8p);
  thumb->RGBPalette()[1] = CreateRGB(200, 100, 50);
  // x + 10 * y is different for each pixel because x stays below 10; pixel (4, 2) holds 24, the
  // value checked after loading.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) thumb->SetPixels_vn8(x, y, uint8_t(x + 10 * y));
  p.SetEXIF_Bitmap(std::move(thumb));
  p.SetPS_Compression(ioPS_JPEG);
  p.SetPDF_ImageOptions(TIOPDFImageOptions{vnpioCentered});
  p.SetPDF_Author("Ann");
  p.ImagingAnnot().LoadFromBuffer("wang", 4);
  p.VarnixAnnot().LoadFromBuffer("objs", 4);
  // The bytes after the first three are zero, so this is no usable profile; what counts is that
  // all 130 bytes are carried along.
  const uint8_t icc[130] = {1, 2, 3};
  p.InputICCProfile().LoadFromBuffer(icc, sizeof icc);
  p.OutputICCProfile().AssignSRGB();
  p.SetRAW_Highlight(vnRAWHighlightBlend);
  p.SetRAW_UserWhiteBalance(2, 1.25);
  p.SetRAW_Camera("Cam");
  p.SetBMPRAW_DataFormat(dfTextHex);
  p.SetXMP_Info("<x:xmpmeta/>");
  p.SetVNN_SaveAsVersion(3);
  p.SetSVG_Title("svg");
  TIOWICCodecInfo wic;
  wic.Name = "codec";
  wic.Version = "1.0";
  p.SetWIC_CodecInfo(wic);
}

// Returns the bytes by value, so they outlive the local stream.
std::vector<uint8_t> Saved(const TIOParams& p) {
  TMemoryStream m;
  p.SaveToStream(m);
  return m.Data();
}

}  // namespace

TEST(ParamsStream, RoundTripOfAChangedRecord) {
  TIOParams src;
  Populate(src);
  const std::vector<uint8_t> bytes = Saved(src);
  ASSERT_GT(bytes.size(), 100u);

  // Declared before dst and therefore destroyed after it, which keeps the record's owner pointer
  // valid for the record's whole life.
  TCountingOwner owner;
  TIOParams dst(&owner);
  TReadOnlyMemoryStream in(bytes.data(), int64_t(bytes.size()));
  ASSERT_TRUE(dst.LoadFromStream(in));
  // The load must consume the stream to its last byte and leave the owner attached.
  EXPECT_EQ(in.Position(), int64_t(bytes.size()));
  EXPECT_EQ(dst.AttachedTo(), &owner);
  // Lower bounds only: a load may notify more than once.
  EXPECT_GE(owner.Dpi, 1);
  EXPECT_GE(owner.Index, 1);

  // Saving the loaded record gives the same bytes: every field made it through.
  EXPECT_EQ(Saved(dst), bytes);

  // Spot checks over the groups and the extras.
  EXPECT_EQ(dst.Filename(), "/pics/été.tif");
  EXPECT_EQ(dst.DpiX(), 72);
  EXPECT_EQ(dst.DpiY(), 144);
  EXPECT_DOUBLE_EQ(dst.EXIF_XResolution(), 72.5);
  EXPECT_EQ(dst.GIF_ImageIndex(), 3);
  EXPECT_EQ(dst.AVI_FrameCount(), 7);
  EXPECT_EQ(dst.JPEG_Quality(), 37);
  EXPECT_EQ(dst.TIFF_Orientation(), 8);
  EXPECT_EQ(dst.GIF_Comments().size(), 2u);
  EXPECT_EQ(dst.GIF_TranspColor(), CreateRGB(10, 20, 30));
  EXPECT_EQ(dst.ICO_Sizes(5), (TIOICOSize{48, 48}));
  EXPECT_EQ(dst.ICO_BitCount(0), 8);
  EXPECT_EQ(dst.JPEG_MarkerList().Count(), 2);
  EXPECT_EQ(dst.IPTC_Info().Strings(0), "Title");
  EXPECT_EQ(dst.DICOM_Tags().GetTagString(0x0028, 0x1050), "40");
  EXPECT_TRUE(dst.EXIF_MakerNote().BigEndian());
  EXPECT_EQ(dst.EXIF_UserComment(), "日本語");
  EXPECT_NEAR(dst.EXIF_GPSLatitude(), -12.345, 1e-9);
  EXPECT_TRUE(dst.PDF_ImageOptions().Contains(vnpioCentered));
  EXPECT_TRUE(dst.OutputICCProfile().IsSRGB());
  EXPECT_EQ(dst.InputICCProfile().RawLength(), 130u);
  EXPECT_EQ(dst.WIC_CodecInfo().Name, "codec");
  EXPECT_EQ(dst.WIC_CodecInfo().Version, "1.0");
  ASSERT_EQ(dst.ColorMapCount(), 3);
  EXPECT_EQ(dst.ColorMap()[2], CreateRGB(7, 8, 9));
  ASSERT_NE(dst.TIFF_PhotoshopImageSourceData(), nullptr);
  EXPECT_EQ(dst.TIFF_PhotoshopImageSourceData()->Size(), 11);
  EXPECT_EQ(src.TIFF_PhotoshopImageSourceData()->Position(), 4);  // saving kept the source's position
  TVNBitmap* t = dst.EXIF_Bitmap();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Width(), 5);
  EXPECT_EQ(t->Height(), 3);
  EXPECT_EQ(t->PixelFormat(), vn8p);
  EXPECT_EQ(t->Pixels_vn8(4, 2), 24);
  EXPECT_EQ(t->RGBPalette()[1], CreateRGB(200, 100, 50));
}

TEST(ParamsStream, DefaultRecordRoundTripsAndFilesWork) {
  TIOParams a;
  const std::vector<uint8_t> bytes = Saved(a);
  TIOParams b;
  // The stored default has to replace this name; if the load skipped default fields, the saved
  // bytes would differ.
  b.SetFilename("x");
  TReadOnlyMemoryStream in(bytes.data(), int64_t(bytes.size()));
  ASSERT_TRUE(b.LoadFromStream(in));
  EXPECT_EQ(Saved(b), bytes);
  EXPECT_EQ(b.EXIF_Bitmap(), nullptr);

  const std::string name = ::testing::TempDir() + "varnix_params_roundtrip.bin";
  TIOParams c;
  Populate(c);
  c.SaveToFile(name);
  TIOParams d;
  EXPECT_TRUE(d.LoadFromFile(name));
  EXPECT_EQ(Saved(d), Saved(c));
  // Deleting the file tidies up and also sets up the missing-file case below.
  std::remove(name.c_str());
  EXPECT_FALSE(d.LoadFromFile(name));  // missing file: a plain refusal
}

TEST(ParamsStream, TruncatedStreamIsRefusedAndRecordUnchanged) {
  TIOParams src;
  Populate(src);
  const std::vector<uint8_t> bytes = Saved(src);
  TIOParams target;
  target.SetFilename("keep me");
  target.SetJPEG_Quality(33);
  const std::vector<uint8_t> before = Saved(target);
  // Tries each proper prefix, from no bytes at all to all but the last one. The same target is
  // used throughout, so a change left behind by one refused load would still show in the
  // comparison after the loop.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    TReadOnlyMemoryStream in(bytes.data(), int64_t(cut));
    ASSERT_FALSE(target.LoadFromStream(in)) << cut;
  }
  EXPECT_EQ(Saved(target), before);
}

TEST(ParamsStream, DamagedHeadersAndFieldsAreRefused) {
  TIOParams src;
  Populate(src);
  const std::vector<uint8_t> good = Saved(src);
  auto load = [](const std::vector<uint8_t>& b) {
    TIOParams p;
    TReadOnlyMemoryStream in(b.data(), int64_t(b.size()));
    return p.LoadFromStream(in);
  };
  // The undamaged bytes must load first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(load(good));
  struct {
    size_t offset;
    uint8_t value;
  } patches[] = {
      {0, 'X'},   // magic
      {4, 2},     // version
      {6, 0x55},  // layout signature
      {10, 0xFF}, // payload length beyond the data
      {good.size() - 1, 'X'},  // end marker
  };
  for (auto pt : patches) {
    std::vector<uint8_t> b = good;
    // XOR with a value other than zero changes the byte whatever it held before.
    b[pt.offset] ^= pt.value;
    EXPECT_FALSE(load(b)) << pt.offset;
  }
  // A payload that is one byte longer than its fields is refused too.
  std::vector<uint8_t> longer = good;
  // The extra zero goes in front of the four bytes of the end marker, which makes it the last byte
  // of the payload.
  longer.insert(longer.end() - 4, 0);
  uint64_t len = 0;
  // The length is stored in eight bytes at offset 10, lowest byte first, so it is put together
  // from the highest index down. It must grow by one along with the payload, or the load could
  // fail on the length instead of on the spare byte.
  for (int i = 7; i >= 0; --i) len = (len << 8) | longer[size_t(10 + i)];
  ++len;
  for (int i = 0; i < 8; ++i) longer[size_t(10 + i)] = uint8_t(len >> (8 * i));
  EXPECT_FALSE(load(longer));
  // Flipping any payload byte in turn (lengths, enumerations, booleans, sizes of the thumbnail)
  // gives a clean answer either way, never a crash or an out-of-buffer read.
  for (size_t i = 18; i + 4 < good.size(); ++i) {
    std::vector<uint8_t> b = good;
    // Flips four bits, so a stored 0 becomes 165 and a stored 1 becomes 164, far outside what a
    // boolean holds.
    b[i] ^= 0xA5;
    (void)load(b);
  }
}
