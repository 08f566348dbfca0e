// TIOParams: defaults, owner rules, setters and their side effects, reset, bit depth, loading
// preparation and the derived texts.
#include <gtest/gtest.h>

#include <cmath>

#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"

using namespace varnix;

namespace {

// A load/save component stand-in: owns a bitmap and counts the notifications it receives.
class TFakeIO : public TObject, public TIOParamsOwner {
 public:
  // Hands out the address of a member, so the pointer is good only while the fake lives. The tests
  // declare the fake before the record, which makes C++ destroy the record first.
  TVNBitmap* ParamsBitmap() override { return &Bitmap; }
  void ParamsDpiChanged() override { ++DpiChanges; }
  // Keeps the argument as well as the count, so a test can check which index was reported.
  // LastIndex starts at -1 so that a reported index 0 differs from no report.
  void ParamsImageIndexChanged(int Index) override {
    ++IndexChanges;
    LastIndex = Index;
  }
  TVNBitmap Bitmap;
  int DpiChanges = 0;
  int IndexChanges = 0;
  int LastIndex = -1;
};

// Restores the process-wide defaults a test changes.
class ParamsGlobals : public ::testing::Test {
 protected:
  // Takes copies by value before the test body runs. The body then edits the live settings through
  // the reference that IOParamDefaults returns, and the copies stay untouched.
  void SetUp() override {
    saved_ = VNGlobalSettings().IOParamDefaults();
    dpiX_ = VNGlobalSettings().DefaultDpiX();
    dpiY_ = VNGlobalSettings().DefaultDpiY();
  }
  // Google Test runs this even after a fatal assertion in the body, so changed defaults do not
  // reach later tests. The hooks are not saved: they are replaced by a default-constructed set,
  // which drops any lambda a test installed.
  void TearDown() override {
    VNGlobalSettings().IOParamDefaults() = saved_;
    VNGlobalSettings().SetDefaultDpiX(dpiX_);
    VNGlobalSettings().SetDefaultDpiY(dpiY_);
    VNParamsHooks() = TIOParamsHooks();
  }
  TIOParamDefaults saved_;
  int dpiX_ = 300, dpiY_ = 300;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Defaults and owner

TEST(ParamsDefaults, NewRecordOwnedByComponentWithEmptyBitmap) {
  TFakeIO io;
  TIOParams p(&io);
  EXPECT_EQ(p.AttachedTo(), &io);
  EXPECT_EQ(p.Width(), 0);
  EXPECT_EQ(p.Height(), 0);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  // Quality is held in two scales: 80 on the 0 to 100 scale here and 0.8 as a fraction below.
  EXPECT_EQ(p.JPEG_Quality(), 80);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.8);
  // Building the record does not call back into a half-built owner.
  EXPECT_EQ(io.DpiChanges, 0);
  EXPECT_EQ(io.IndexChanges, 0);
}

// Built without an owner, so none of these values depends on a bitmap or a component. A changed
// default in the record has to be matched here.
TEST(ParamsDefaults, FieldGroupsHoldTheirDefaults) {
  TIOParams p;
  EXPECT_EQ(p.AttachedTo(), nullptr);
  EXPECT_EQ(p.FileType(), ioUnknown);
  EXPECT_EQ(p.BitsPerSample(), 8);
  EXPECT_EQ(p.SamplesPerPixel(), 3);
  EXPECT_TRUE(p.GetMetaData());
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_FALSE(p.EnableAdjustOrientation());
  EXPECT_EQ(p.ImageIndex(), 0);
  EXPECT_EQ(p.ImageCount(), 0);
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_EQ(p.ColorMapCount(), 0);
  // TIFF
  EXPECT_EQ(p.TIFF_Compression(), ioTIFF_UNCOMPRESSED);
  EXPECT_EQ(p.TIFF_SubIndex(), -1);
  EXPECT_EQ(p.TIFF_PhotometInterpret(), ioTIFF_RGB);
  EXPECT_EQ(p.TIFF_GetTile(), -1);
  EXPECT_EQ(p.TIFF_PageNumber(), -1);
  EXPECT_EQ(p.TIFF_PageCount(), -1);
  EXPECT_EQ(p.TIFF_Orientation(), 1);
  EXPECT_EQ(p.TIFF_JPEGQuality(), 80);
  EXPECT_EQ(p.TIFF_JPEGColorSpace(), ioJPEG_YCbCr);
  EXPECT_EQ(p.TIFF_ZIPCompression(), 1);
  EXPECT_EQ(p.TIFF_ByteOrder(), ioLittleEndian);
  EXPECT_TRUE(p.TIFF_Normalize32fImages());
  EXPECT_EQ(p.TIFF_PhotoshopImageSourceData(), nullptr);
  // GIF
  EXPECT_EQ(p.GIF_Version(), "GIF89a");
  EXPECT_EQ(p.GIF_Action(), ioGIF_DrawBackground);
  EXPECT_EQ(p.GIF_Background(), CreateRGB(0, 0, 0));
  // JPEG
  EXPECT_EQ(p.JPEG_ColorSpace(), ioJPEG_YCbCr);
  EXPECT_EQ(p.JPEG_DCTMethod(), ioJPEG_ISLOW);
  EXPECT_EQ(p.JPEG_CromaSubsampling(), ioJPEG_HIGH);
  EXPECT_EQ(p.JPEG_Scale(), ioJPEG_FULLSIZE);
  EXPECT_EQ(p.JPEG_Scale_Used(), 1);
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
  // JPEG 2000, BMP, PCX
  EXPECT_EQ(p.J2000_ColorSpace(), ioJ2000_RGB);
  EXPECT_DOUBLE_EQ(p.J2000_Rate(), 0.95);
  EXPECT_DOUBLE_EQ(p.J2000_Quality(), 100.0);
  EXPECT_EQ(p.BMP_Version(), ioBMP_BM3);
  EXPECT_EQ(p.PCX_Version(), 5);
  EXPECT_EQ(p.PCX_Compression(), ioPCX_RLE);
  // ICO / CUR
  EXPECT_EQ(p.ICO_Background(), CreateRGB(255, 255, 255));
  EXPECT_EQ(p.CUR_Background(), CreateRGB(255, 255, 255));
  EXPECT_EQ(p.ICO_BitCount(0), 8);
  // The streamed index names the failing slot, since the expression alone would look the same for
  // each pass of the loop.
  for (int i = 1; i < IOICO_MAXIMAGES; ++i) EXPECT_EQ(p.ICO_BitCount(i), 0) << i;
  EXPECT_EQ(p.ICO_Sizes(31), TIOICOSize());
  // PNG, DICOM, PSD
  EXPECT_EQ(p.PNG_Compression(), 5);
  EXPECT_EQ(p.PNG_Filter(), ioPNG_FILTER_NONE);
  EXPECT_DOUBLE_EQ(p.DICOM_RescaleSlope(), 1.0);
  EXPECT_EQ(p.DICOM_Compression(), vndcUncompressed);
  EXPECT_TRUE(p.DICOM_ContainsImage());
  EXPECT_EQ(p.DICOM_JPEGQuality(), 80);
  EXPECT_DOUBLE_EQ(p.DICOM_J2000Rate(), 0.07);
  EXPECT_TRUE(p.PSD_ReplaceLayers());
  EXPECT_TRUE(p.PSD_HasMergedImage());
  // TGA: today's date
  EXPECT_TRUE(p.TGA_Compressed());
  EXPECT_DOUBLE_EQ(p.TGA_Gamma(), 2.2);
  EXPECT_DOUBLE_EQ(p.TGA_Date(), VNDate());
  // PS / PDF
  EXPECT_EQ(p.PS_PaperWidth(), 595);
  EXPECT_EQ(p.PS_PaperHeight(), 842);
  EXPECT_EQ(p.PS_Title(), "No Title");
  EXPECT_EQ(p.PS_Compression(), ioPS_G4FAX);
  EXPECT_EQ(p.PDF_Compression(), ioPDF_G4FAX);
  EXPECT_TRUE(p.PDF_ImageOptions().Empty());
  // RAW, BMPRAW, VNN, SVG
  EXPECT_DOUBLE_EQ(p.RAW_Gamma(), 2.222);
  EXPECT_DOUBLE_EQ(p.RAW_GammaToeSlope(), 4.5);
  EXPECT_TRUE(p.RAW_AutoBright());
  EXPECT_TRUE(p.RAW_QuickInterpolate());
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth(), 800);
  EXPECT_EQ(p.RAW_OutputColorSpace(), vnrcsSRGB);
  EXPECT_TRUE(p.RAW_FallbackToEmbeddedJpeg());
  EXPECT_EQ(p.BMPRAW_RowAlign(), 8);
  EXPECT_EQ(p.VNN_Compression(), -1);
  EXPECT_EQ(p.VNN_SaveAsVersion(), -1);
  EXPECT_TRUE(p.VNN_StoreBackground());
  EXPECT_EQ(p.SVG_ImageCompression(), ioPNG);
  // EXIF reset values
  EXPECT_FALSE(p.EXIF_HasEXIFData());
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 0);
  EXPECT_EQ(p.EXIF_ResolutionUnit(), 0);
  // The reset values differ by field. Resolutions and GPS numbers go to 0, exposure time and flash
  // to -1, and brightness and exposure bias to -1000, because small negative numbers are valid
  // data for those two.
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), -1);
  EXPECT_EQ(p.EXIF_Flash(), -1);
  EXPECT_DOUBLE_EQ(p.EXIF_BrightnessValue(), -1000);
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureBiasValue(), -1000);
  EXPECT_DOUBLE_EQ(p.EXIF_MaxApertureValue(), -1000);
  EXPECT_DOUBLE_EQ(p.EXIF_WhitePoint(1), -1);
  EXPECT_EQ(p.EXIF_SubjectArea(3), -1);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees(), 0);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSAltitude(), 0);
  EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
}

// A bad index must neither write nor fail: the write is dropped and the read gives 0.
TEST(ParamsDefaults, IndexedAccessOutOfRangeIsIgnored) {
  TIOParams p;
  p.SetICO_BitCount(32, 99);
  p.SetICO_BitCount(-1, 99);
  EXPECT_EQ(p.ICO_BitCount(32), 0);
  EXPECT_EQ(p.ICO_BitCount(-1), 0);
  // Valid white point entries start at -1, as the defaults test checks for index 1. A 0 here
  // therefore comes from the range check and not from a stored element.
  EXPECT_DOUBLE_EQ(p.EXIF_WhitePoint(2), 0);
  // Index 3 is valid here, so the white balance has at least four entries, while the white point
  // ends at index 1.
  p.SetRAW_UserWhiteBalance(3, 1.5);
  EXPECT_DOUBLE_EQ(p.RAW_UserWhiteBalance(3), 1.5);
}

// With a bitmap as owner the resolution counts as belonging to the image, so SetDefaultParams
// leaves 72 and 96 in place. The component case in the next test goes back to 300.
TEST(ParamsDefaults, BitmapOwnerGivesSizeAndKeepsDpiAcrossResets) {
  TVNBitmap bmp(40, 30, vn24RGB);
  TIOParams p(&bmp);
  EXPECT_EQ(p.AttachedTo(), &bmp);
  EXPECT_EQ(p.Width(), 40);
  EXPECT_EQ(p.Height(), 30);
  EXPECT_EQ(p.DpiX(), 300);
  p.SetDpiX(72);
  p.SetDpiY(96);
  p.SetDefaultParams();
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.DpiY(), 96);
}

TEST(ParamsDefaults, ComponentOwnerResetsDpiAndReadsItsBitmapSize) {
  TFakeIO io;
  TIOParams p(&io);
  // The bitmap gets its size after the record was built, so the sizes checked below cannot be left
  // over from construction, when it was still empty.
  io.Bitmap.Allocate(12, 7, vn8g);
  p.SetDpi(72);
  p.SetDefaultParams();
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_EQ(p.Width(), 12);
  EXPECT_EQ(p.Height(), 7);
}

// A plain TObject is neither a bitmap nor a TIOParamsOwner, so the record has nothing to ask for a
// size or to notify. It keeps a null owner and a width of 0.
TEST(ParamsDefaults, OtherOwnersAreStoredAsNone) {
  TObject other;
  TIOParams p(&other);
  EXPECT_EQ(p.AttachedTo(), nullptr);
  EXPECT_EQ(p.Width(), 0);
}

TEST_F(ParamsGlobals, GlobalDefaultsFeedNewRecords) {
  // This is a reference to the process-wide defaults, not a copy, so the edits must come before
  // the record is built. The fixture puts the old values back.
  TIOParamDefaults& d = VNGlobalSettings().IOParamDefaults();
  d.JPEG_Quality = 90;
  d.EnableAdjustOrientation = true;
  d.JPEG_Scale = ioJPEG_HALF;
  d.DICOM_Range = vndrSetBlackWhite;
  d.RAW_EmbeddedJpegMinWidth = 640;
  VNGlobalSettings().SetDefaultDpiX(150);
  TIOParams p;
  // One global quality feeds the JPEG, TIFF and DICOM fields, and the fraction is derived from it:
  // 90 / 100 = 0.9.
  EXPECT_EQ(p.JPEG_Quality(), 90);
  EXPECT_EQ(p.TIFF_JPEGQuality(), 90);
  EXPECT_EQ(p.DICOM_JPEGQuality(), 90);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.9);
  // The single global flag likewise reaches the general field and both format fields.
  EXPECT_TRUE(p.EnableAdjustOrientation());
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation());
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation());
  EXPECT_EQ(p.JPEG_Scale(), ioJPEG_HALF);
  EXPECT_EQ(p.DICOM_Range(), vndrSetBlackWhite);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth(), 640);
  EXPECT_EQ(p.DpiX(), 150);
}

TEST(ParamsDefaults, SetDefaultParamsUndoesChanges) {
  TFakeIO io;
  TIOParams p(&io);
  // Each value set from here on differs from its default, otherwise the checks after the reset
  // would pass without any reset.
  p.SetImageIndex(4);
  p.SetImageCount(9);
  p.SetGIF_Version("GIF87a");
  p.GIF_Comments().push_back("x");
  p.Dict().Insert("k", "v");
  p.InitColorMap(4);
  p.SetTIFF_Orientation(6);
  p.SetEXIF_Flash(1);
  p.EXIF_Tags().Add(271);
  p.SetEXIF_Bitmap(std::make_unique<TVNBitmap>(2, 2, vn24RGB));
  p.SetTIFF_PhotoshopImageSourceData(std::make_unique<TMemoryStream>());
  p.SetICO_BitCount(0, 32);
  // SetImageIndex(4) has already notified the owner. Clearing the counter leaves just the
  // notification that SetDefaultParams causes.
  io.IndexChanges = 0;
  p.SetDefaultParams();
  EXPECT_EQ(p.ImageIndex(), 0);
  // The count was set through SetImageCount and is read through the GIF alias, so this also checks
  // that the reset reaches the shared value.
  EXPECT_EQ(p.GIF_ImageCount(), 0);
  EXPECT_EQ(io.IndexChanges, 1);  // the index goes through its setter
  EXPECT_EQ(p.GIF_Version(), "GIF89a");
  EXPECT_TRUE(p.GIF_Comments().empty());
  EXPECT_EQ(p.Dict().Count(), 0);
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_EQ(p.TIFF_Orientation(), 1);
  EXPECT_EQ(p.EXIF_Flash(), -1);
  EXPECT_EQ(p.EXIF_Tags().Count(), 0);
  EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(p.TIFF_PhotoshopImageSourceData(), nullptr);
  EXPECT_EQ(p.ICO_BitCount(0), 8);
}

// ---------------------------------------------------------------------------------------------
// DPI

TEST(ParamsDpi, BelowTwoMeansDefaultAndEXIFFollowsAGivenValue) {
  TFakeIO io;
  TIOParams p(&io);
  // 1 is below the lowest accepted value of 2, so the default of 300 is used. The call still
  // notifies the owner, which matters for the count at the end.
  p.SetDpiX(1);
  EXPECT_EQ(p.DpiX(), 300);
  p.SetDpiX(72);
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 72);
  EXPECT_EQ(p.DpiY(), 300);
  // Y was not given, but its EXIF value was 0 (absent): it takes the DPI.
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 300);
  // Besides storing 200, this setter updates the vertical DPI and so notifies the owner too.
  p.SetEXIF_YResolution(200);
  p.SetDpiX(96);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 200);  // not given, positive: kept
  // One notification for each of the four setter calls: SetDpiX with 1, 72 and 96, and
  // SetEXIF_YResolution with 200.
  EXPECT_EQ(io.DpiChanges, 4);
}

TEST(ParamsDpi, DpiSetsBothAndActionsMapToUpdateDpi) {
  TIOParams p;
  p.SetDpi(150);
  EXPECT_EQ(p.Dpi(), 150);
  EXPECT_EQ(p.DpiY(), 150);
  // 150 is a valid resolution, so the validity check keeps it. The reset action that follows
  // discards it whatever its value.
  p.UpdateDpi(dpiCheckValidity);
  EXPECT_EQ(p.DpiX(), 150);
  p.UpdateDpi(dpiResetToDefault);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  // 71.5 goes up to 72 and 72.5 goes down to 72. Rounding halves upwards would give 73 for the
  // vertical value.
  p.UpdateDpi(71.5, 72.5);  // halves to even
  EXPECT_EQ(p.DpiX(), 72);
  EXPECT_EQ(p.DpiY(), 72);
}

TEST(ParamsDpi, EXIFResolutionSetsTruncatedDpi) {
  TIOParams p;
  // The fraction is cut off for the DPI, 96.7 giving 96, while the EXIF field keeps the exact
  // value. UpdateDpi with two numbers rounds instead, so the two paths must not be merged.
  p.SetEXIF_XResolution(96.7);
  EXPECT_EQ(p.DpiX(), 96);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 96.7);
  // 0 truncates to a DPI below 2, so the default applies and is written to the EXIF field as well.
  // The field therefore ends at 300 and not at the 0 that was passed.
  p.SetEXIF_YResolution(0);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 300);
}

// ---------------------------------------------------------------------------------------------
// Families and side effects

TEST(ParamsSetters, IndexAndCountFamiliesMoveTogether) {
  TFakeIO io;
  TIOParams p(&io);
  // The index is set through one format's name and read through the others. They have to agree
  // whichever setter was used, and the owner has to hear of it, because the reader of one format
  // may use another's alias.
  p.SetGIF_ImageIndex(3);
  for (int v : {p.ImageIndex(), p.TIFF_ImageIndex(), p.GIF_ImageIndex(), p.ICO_ImageIndex(), p.CUR_ImageIndex()})
    EXPECT_EQ(v, 3);
  EXPECT_EQ(io.LastIndex, 3);
  p.SetCUR_ImageIndex(5);
  EXPECT_EQ(p.TIFF_ImageIndex(), 5);
  EXPECT_EQ(io.LastIndex, 5);
  p.SetAVI_FrameCount(12);
  for (int v : {p.ImageCount(), p.TIFF_ImageCount(), p.GIF_ImageCount(), p.AVI_FrameCount(), p.MEDIAFILE_FrameCount()})
    EXPECT_EQ(v, 12);
}

TEST(ParamsSetters, ImageQualityRoundsHalvesToEven) {
  // 0.125 is the case that fixes the rule: it gives exactly 12.5 and goes to the even 12, where
  // rounding halves upwards would give 13. 0.555 and 0.135 must reach 56 and 14, which rules out
  // truncation.
  struct {
    double q;
    int expect;
  } cases[] = {{0.555, 56}, {0.125, 12}, {0.135, 14}, {0.8, 80}, {1.0, 100}, {0.0, 0}};
  for (auto c : cases) {
    // A new record for each case, so that a setter that did nothing would leave 80 and fail
    // wherever another number is expected.
    TIOParams p;
    p.SetImageQuality(c.q);
    EXPECT_DOUBLE_EQ(p.ImageQuality(), c.q);
    EXPECT_EQ(p.JPEG_Quality(), c.expect) << c.q;
    EXPECT_EQ(p.DICOM_JPEGQuality(), c.expect) << c.q;
    EXPECT_EQ(p.TIFF_JPEGQuality(), c.expect) << c.q;
  }
}

TEST(ParamsSetters, HDPAliasesShareStorageWithoutSideEffects) {
  TIOParams p;
  // SetImageQuality(0.3) would also move the JPEG, TIFF and DICOM qualities to 30. The HDP name
  // writes the same storage but skips that step, so JPEG_Quality stays at 80.
  p.SetHDP_ImageQuality(0.3);
  EXPECT_DOUBLE_EQ(p.ImageQuality(), 0.3);
  EXPECT_EQ(p.JPEG_Quality(), 80);
  p.SetHDP_Lossless(true);
  EXPECT_TRUE(p.Lossless());
}

TEST(ParamsSetters, OrientationAndThumbnailLinks) {
  TIOParams p;
  // The general flag is copied to the format flags when it is set. The link runs one way: clearing
  // the TIFF flag below leaves the general one on.
  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation());
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation());
  p.SetTIFF_EnableAdjustOrientation(false);  // the format field alone
  EXPECT_TRUE(p.EnableAdjustOrientation());

  // Orientation is linked in both directions, unlike the flag above. Two different values, 6 and
  // then 3, show that each setter overwrites what the other one left.
  p.SetEXIF_Orientation(6);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  p.SetTIFF_Orientation(3);
  EXPECT_EQ(p.EXIF_Orientation(), 3);

  p.SetGetThumbnail(true);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
  EXPECT_TRUE(p.VNN_GetThumbnail());
  p.SetGetThumbnail(false);
  // The general thumbnail flag spreads to JPEG, RAW and VNN, but the JPEG setter raises only the
  // general flag. If it went through the general setter, RAW and VNN would be switched on too.
  p.SetJPEG_GetExifThumbnail(true);
  EXPECT_TRUE(p.GetThumbnail());
  EXPECT_FALSE(p.RAW_GetExifThumbnail());
  EXPECT_FALSE(p.VNN_GetThumbnail());

  p.SetJPEG_OriginalWidth(640);
  EXPECT_EQ(p.OriginalWidth(), 640);
}

TEST(ParamsSetters, ColorMap) {
  TIOParams p;
  const TRGB src[2] = {CreateRGB(1, 2, 3), CreateRGB(4, 5, 6)};
  p.InitColorMap(2, src);
  ASSERT_EQ(p.ColorMapCount(), 2);
  EXPECT_EQ(p.ColorMap()[1], CreateRGB(4, 5, 6));
  // Without a source the entries start black. Index 2 lies beyond the old two-entry map, so the
  // check reads an entry that the new call had to create.
  p.InitColorMap(3);
  EXPECT_EQ(p.ColorMap()[2], CreateRGB(0, 0, 0));
  // A negative count frees the map and leaves a null pointer, the same state a new record has.
  p.InitColorMap(-5);
  EXPECT_EQ(p.ColorMap(), nullptr);
}

TEST(ParamsSetters, ImageDelayTimeByFormat) {
  TIOParams p;
  p.SetFileType(ioGIF);
  // GIF delays are in hundredths of a second and ImageDelayTime is in milliseconds: 7 reads as 70.
  // In the other direction 125 is stored as 12, so the lower digit is lost.
  p.SetGIF_DelayTime(7);
  EXPECT_EQ(p.ImageDelayTime(), 70);
  p.SetImageDelayTime(125);
  EXPECT_EQ(p.GIF_DelayTime(), 12);

  p.SetFileType(ioAVI);
  // The AVI field holds milliseconds as a double. Reading it as an integer rounds halves to even:
  // 40.5 gives 40 here, and 41.5 gives 42 in the media file case below.
  p.SetAVI_FrameDelayTime(40.5);
  EXPECT_EQ(p.ImageDelayTime(), 40);
  p.SetImageDelayTime(33);
  EXPECT_DOUBLE_EQ(p.AVI_FrameDelayTime(), 33);

  p.SetFileType(ioMPEG);
  p.SetMEDIAFILE_FrameDelayTime(41.5);
  EXPECT_EQ(p.ImageDelayTime(), 42);

  p.SetFileType(ioDICOM);
  EXPECT_EQ(p.ImageDelayTime(), 0);
  // Tag (0018,0040) is the DICOM cine rate in frames per second, stored as text. 25 frames per
  // second give 1000 / 25 = 40 ms, and the length 2 leaves out the terminating zero.
  const char cine[] = "25";
  p.DICOM_Tags().AddTag(0x0018, 0x0040, "IS", cine, 2);
  EXPECT_EQ(p.ImageDelayTime(), 40);
  // Writing goes to the frame time, in milliseconds, and not back to the cine rate text.
  p.SetImageDelayTime(100);
  EXPECT_DOUBLE_EQ(p.DICOM_FrameTime(), 100);

  // PNG has no delay field in this mapping, so the result is 0 even though the same record still
  // holds the GIF, AVI and DICOM delays set above.
  p.SetFileType(ioPNG);
  EXPECT_EQ(p.ImageDelayTime(), 0);
}

// ---------------------------------------------------------------------------------------------
// ResetInfo

namespace {

// Fills every group that ResetInfo can clear.
void FillMetadata(TIOParams& p) {
  const uint8_t d[4] = {1, 2, 3, 4};
  p.ImagingAnnot().LoadFromBuffer(d, 4);
  p.VarnixAnnot().LoadFromBuffer(d, 4);
  p.DICOM_Tags().AddTag(0x0010, 0x0010, "PN", "Doe", 3);
  p.SetDICOM_RescaleIntercept(-1024);
  // The slope must not be 1, its neutral default, because Filled recognises the DICOM group by the
  // value 2.
  p.SetDICOM_RescaleSlope(2);
  p.SetDICOM_WindowCenter(40);
  p.SetDICOM_WindowWidth(400);
  p.SetEXIF_Make("Maker");
  p.SetEXIF_HasEXIFData(true);
  p.InputICCProfile().LoadFromBuffer(d, 4);
  p.IPTC_Info().AddStringItem(2, 5, "Title");
  // The length is passed explicitly because the data ends in two zero bytes that a C string would
  // lose.
  p.JPEG_MarkerList().AddMarker(0xE1, "Exif\0\0", 6);
  // 0xE2 is APP2, the marker in which JPEG files carry an ICC profile. ResetInfo treats it
  // differently from the other markers.
  p.JPEG_MarkerList().AddMarker(0xE2, "ICC_PROFILE", 11);
  p.SetXMP_Info("<x/>");
  p.GIF_Comments().push_back("c");
  p.PNG_TextKeys().push_back("k");
  p.PNG_TextValues().push_back("v");
  p.PNG_Chunks().push_back("tIME");
  p.SetTIFF_DocumentName("doc");
  p.SetTIFF_ImageDescription("desc");
  p.SetTIFF_PageName("page");
  p.SetTGA_Descriptor("id");
  p.SetTGA_Author("me");
  p.SetTGA_ImageName("img");
  p.PXM_Comments().push_back("p");
  p.SetVNN_Description("layers");
  p.SetPS_Title("ps");
  p.SetPDF_Title("t");
  p.SetPDF_Producer("prod");
  p.SetPDF_ModifyDate("now");
  p.SetRAW_Camera("cam");
  TIOWICCodecInfo wic;
  wic.Name = "codec";
  p.SetWIC_CodecInfo(wic);
  p.TIFF_PhotoshopImageResources() = {9, 9};
  // An empty stream is enough, since Filled tests only that the pointer is set.
  p.SetTIFF_PhotoshopImageSourceData(std::make_unique<TMemoryStream>());
}

// The fields stand in the order of the ResetInfo bits, from 1 for annot to 256 for photoshop. The
// tables below fill them by position, so a new field has to be added at the matching place.
struct TGroupState {
  bool annot, dicom, exif, icc, iptc, markers, xmp, texts, photoshop;
};

// A group counts as filled only when all its sampled parts are there, so losing one part already
// gives false. That suits the check that a group was left alone, but it does not prove that a
// group was emptied completely.
TGroupState Filled(const TIOParams& p) {
  return {!p.ImagingAnnot().Empty() && !p.VarnixAnnot().Empty(),
          p.DICOM_Tags().Count() > 0 && p.DICOM_RescaleSlope() == 2,
          p.EXIF_Make() == "Maker" && p.EXIF_HasEXIFData(),
          !p.InputICCProfile().Empty(),
          p.IPTC_Info().Count() > 0,
          p.JPEG_MarkerList().IndexOf(0xE1) >= 0,
          !p.XMP_Info().empty(),
          !p.GIF_Comments().empty() && !p.PDF_Title().empty() && !p.RAW_Camera().empty() &&
              !p.WIC_CodecInfo().Name.empty() && !p.TIFF_PageName().empty() && !p.PS_Title().empty(),
          !p.TIFF_PhotoshopImageResources().empty() && p.TIFF_PhotoshopImageSourceData() != nullptr};
}

// The strict counterpart of Filled for the text group: every text that FillMetadata sets must be
// empty. This includes PS_Title, which starts as "No Title" in a new record, so ResetInfo empties
// texts and does not restore their defaults.
bool AllTextsCleared(const TIOParams& p) {
  return p.GIF_Comments().empty() && p.PNG_TextKeys().empty() && p.PNG_TextValues().empty() &&
         p.PNG_Chunks().empty() && p.TIFF_DocumentName().empty() && p.TIFF_ImageDescription().empty() &&
         p.TIFF_PageName().empty() && p.TGA_Descriptor().empty() && p.TGA_Author().empty() &&
         p.TGA_ImageName().empty() && p.PXM_Comments().empty() && p.VNN_Description().empty() &&
         p.PS_Title().empty() && p.PDF_Title().empty() && p.PDF_Producer().empty() && p.PDF_ModifyDate().empty() &&
         p.RAW_Camera().empty() && p.WIC_CodecInfo().Name.empty();
}

}  // namespace

TEST(ParamsResetInfo, ZeroClearsAllNineGroups) {
  TIOParams p;
  FillMetadata(p);
  // A mask of 0 means everything, not nothing.
  p.ResetInfo(0);
  TGroupState s = Filled(p);
  EXPECT_FALSE(s.annot || s.dicom || s.exif || s.icc || s.iptc || s.markers || s.xmp || s.texts || s.photoshop);
  EXPECT_TRUE(AllTextsCleared(p));
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);  // with the ICC bit all markers go
  EXPECT_DOUBLE_EQ(p.DICOM_RescaleIntercept(), 0);
  // The slope goes back to 1 and not to 0, because it is a factor: with intercept 0, pixel values
  // then pass through unchanged.
  EXPECT_DOUBLE_EQ(p.DICOM_RescaleSlope(), 1);
  EXPECT_DOUBLE_EQ(p.DICOM_WindowCenter(), 0);
  EXPECT_DOUBLE_EQ(p.DICOM_WindowWidth(), 0);
  EXPECT_FALSE(p.IPTC_Info().UserChanged());
}

TEST(ParamsResetInfo, EachBitClearsOnlyItsGroup) {
  struct {
    uint16_t bit;
    // The expected state after the call: false for the group of this bit and true for the other
    // eight. A bit that clears too much fails just like one that clears too little.
    TGroupState left;
  } cases[] = {
      {1, {false, true, true, true, true, true, true, true, true}},
      {2, {true, false, true, true, true, true, true, true, true}},
      {4, {true, true, false, true, true, true, true, true, true}},
      {8, {true, true, true, false, true, true, true, true, true}},
      {16, {true, true, true, true, false, true, true, true, true}},
      {32, {true, true, true, true, true, false, true, true, true}},
      {64, {true, true, true, true, true, true, false, true, true}},
      {128, {true, true, true, true, true, true, true, false, true}},
      {256, {true, true, true, true, true, true, true, true, false}},
  };
  for (auto c : cases) {
    TIOParams p;
    FillMetadata(p);
    p.ResetInfo(c.bit);
    TGroupState s = Filled(p);
    EXPECT_EQ(s.annot, c.left.annot) << c.bit;
    EXPECT_EQ(s.dicom, c.left.dicom) << c.bit;
    EXPECT_EQ(s.exif, c.left.exif) << c.bit;
    EXPECT_EQ(s.icc, c.left.icc) << c.bit;
    EXPECT_EQ(s.iptc, c.left.iptc) << c.bit;
    EXPECT_EQ(s.markers, c.left.markers) << c.bit;
    EXPECT_EQ(s.xmp, c.left.xmp) << c.bit;
    EXPECT_EQ(s.texts, c.left.texts) << c.bit;
    EXPECT_EQ(s.photoshop, c.left.photoshop) << c.bit;
    // The texts flag turns false as soon as one sampled text is gone, so the full check is needed
    // to show that all of them were cleared.
    if (c.bit == 128) EXPECT_TRUE(AllTextsCleared(p));
  }
}

TEST(ParamsResetInfo, MarkersKeepAPP2UnlessTheProfileGoesToo) {
  TIOParams p;
  FillMetadata(p);
  // A third marker besides APP1 and APP2. One survivor out of three then shows that the rule is to
  // keep APP2, not merely to drop APP1.
  p.JPEG_MarkerList().AddMarker(0xED, "x", 1);
  p.ResetInfo(vnriJPEGMarkers);
  ASSERT_EQ(p.JPEG_MarkerList().Count(), 1);
  EXPECT_EQ(p.JPEG_MarkerList().MarkerType(0), 0xE2);
  EXPECT_FALSE(p.InputICCProfile().Empty());

  // With the profile itself being cleared, the APP2 marker would be a leftover copy of it, so the
  // combined mask removes that as well.
  p.ResetInfo(vnriJPEGMarkers | vnriInputICC);
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
}

TEST(ParamsResetInfo, EXIFResetFreesThumbnailAndTags) {
  TIOParams p;
  p.SetEXIF_Bitmap(std::make_unique<TVNBitmap>(4, 4, vn24RGB));
  p.EXIF_Tags().Add(33434);
  // The maker note, the tags and the bitmap are objects of their own, not plain numbers, so the
  // EXIF reset has to empty or free each of them separately.
  p.EXIF_MakerNote().LoadFromBuffer("mk", 2);
  p.SetEXIF_GPSLatitude(45.5);
  p.SetEXIF_ISOSpeedRatings(0, 100);
  p.ResetInfo(vnriEXIF);
  EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(p.EXIF_Tags().Count(), 0);
  EXPECT_TRUE(p.EXIF_MakerNote().Empty());
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitude(), 0);
  EXPECT_TRUE(p.EXIF_GPSLatitudeRef().empty());
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), -1);
}

// ---------------------------------------------------------------------------------------------
// UpdateBitDepth

TEST(ParamsBitDepth, EveryPixelFormat) {
  // Expected results for each pixel format: bits per sample, samples per pixel, then the JPEG,
  // JPEG 2000 and TIFF colour spaces. vn8p has one sample like the gray formats, yet maps to
  // colour spaces for colour, because its samples are palette indexes.
  struct {
    TVNPixelFormat pf;
    int bps, spp;
    TIOJPEGColorspace jpeg;
    TIOJ2000ColorSpace j2000;
    TIOTIFFPhotometInterpret tiff;
  } cases[] = {
      {vn1g, 1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {vn8p, 8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE},
      {vn8g, 8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {vn16g, 16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {vn24RGB, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {vn32f, 32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {vnCMYK, 8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},
      {vn48RGB, 16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {vnCIELab, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB},
      {vn32RGB, 8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
  };
  for (auto c : cases) {
    TIOParams p;
    // No row expects ioJPEG_RGB, so a match below proves that UpdateBitDepth wrote the field and
    // did not just leave the YCbCr default.
    p.SetJPEG_ColorSpace(ioJPEG_RGB);
    p.UpdateBitDepth(c.pf, ioTIFF);
    EXPECT_EQ(p.BitsPerSample(), c.bps) << int(c.pf);
    EXPECT_EQ(p.SamplesPerPixel(), c.spp) << int(c.pf);
    EXPECT_EQ(p.JPEG_ColorSpace(), c.jpeg) << int(c.pf);
    EXPECT_EQ(p.J2000_ColorSpace(), c.j2000) << int(c.pf);
    EXPECT_EQ(p.TIFF_PhotometInterpret(), c.tiff) << int(c.pf);
    EXPECT_EQ(p.TIFF_JPEGColorSpace(), c.jpeg) << int(c.pf);
    // Among these formats only vn32RGB switches transparency on. vnCMYK has four samples too, so
    // the sample count alone must not decide it.
    EXPECT_EQ(p.BMP_HandleTransparency(), c.pf == vn32RGB) << int(c.pf);
  }
}

TEST(ParamsBitDepth, PaletteFormatsCapDepth) {
  for (TIOFileType ft : {ioGIF, ioPCX}) {
    TIOParams p;
    // 32-bit RGB would give four samples, but for these file types the count is held to 3. The
    // 48-bit format below would give 16 bits per sample and is held to 8.
    p.UpdateBitDepth(vn32RGB, ft);
    EXPECT_EQ(p.BitsPerSample(), 8);
    EXPECT_EQ(p.SamplesPerPixel(), 3);
    p.UpdateBitDepth(vn48RGB, ft);
    EXPECT_EQ(p.BitsPerSample(), 8);
    EXPECT_EQ(p.SamplesPerPixel(), 3);
  }
  // The contrast case: PNG is not capped, so the 48-bit format keeps its 16 bits.
  TIOParams p;
  p.UpdateBitDepth(vn48RGB, ioPNG);
  EXPECT_EQ(p.BitsPerSample(), 16);
}

// ---------------------------------------------------------------------------------------------
// OptimizeLoadingParams

TEST_F(ParamsGlobals, OptimizeLoadingThumbnailLimits) {
  // The sizes sit on both sides of the limits, which are 120 x 120 for the JPEG thumbnail and 150
  // x 100 for the RAW one. So 120 x 120 allows only JPEG because 100 rows are exceeded, and 121 x
  // 90 allows only RAW. A size that is not positive, or allow being false, turns both off.
  struct {
    int w, h;
    bool allow;
    bool jpegThumb, rawThumb;
  } cases[] = {
      {120, 120, true, true, false},  {120, 100, true, true, true},  {121, 90, true, false, true}, {150, 100, true, false, true},
      {151, 100, true, false, false}, {150, 101, true, false, false}, {100, 80, false, false, false},
      {0, 0, true, false, false},     {-5, 10, true, false, false},
  };
  for (auto c : cases) {
    TIOParams p;
    p.OptimizeLoadingParams(c.w, c.h, c.allow);
    EXPECT_EQ(p.JPEG_GetExifThumbnail(), c.jpegThumb) << c.w << "x" << c.h;
    // The general flag goes with the JPEG thumbnail alone. At 121 x 90 the RAW thumbnail is on and
    // GetThumbnail is still false.
    EXPECT_EQ(p.GetThumbnail(), c.jpegThumb) << c.w << "x" << c.h;
    EXPECT_EQ(p.RAW_GetExifThumbnail(), c.rawThumb) << c.w << "x" << c.h;
    // The requested size is stored as given, even when it is 0 or negative and the optimisations
    // are skipped.
    EXPECT_EQ(p.LoadToWidth(), c.w);
    EXPECT_EQ(p.LoadToHeight(), c.h);
  }
}

TEST_F(ParamsGlobals, OptimizeLoadingValidAndInvalidSizes) {
  // A value other than the built-in ioJPEG_ISLOW, so the check below shows that the preparation
  // respects the global choice.
  VNGlobalSettings().IOParamDefaults().JPEG_DCTMethod = ioJPEG_FLOAT;
  TIOParams p;
  p.OptimizeLoadingParams(1000, 800, true);
  EXPECT_TRUE(p.AutoScaleImport());
  EXPECT_EQ(p.JPEG_Scale(), ioJPEG_AUTOCALC);
  EXPECT_TRUE(p.RAW_HalfSize());
  EXPECT_TRUE(p.RAW_GetEmbeddedJpeg());
  // The smallest acceptable embedded JPEG follows the requested size, so that a preview smaller
  // than the target is not taken.
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth(), 1000);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinHeight(), 800);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading(), vnrlScaled);
  EXPECT_EQ(p.J2000_Reduce(), -1);
  EXPECT_FALSE(p.VNN_GetThumbnail());  // larger than the thumbnail size
  EXPECT_EQ(p.JPEG_DCTMethod(), ioJPEG_FLOAT);

  // The record is reused on purpose: each call has to undo what the one before it set. Half-size
  // decoding was on at a width of 1000 and must go off at 1401.
  p.OptimizeLoadingParams(1401, 800, true);
  EXPECT_FALSE(p.RAW_HalfSize());
  p.OptimizeLoadingParams(100, 100, true);
  EXPECT_TRUE(p.VNN_GetThumbnail());

  // Without a valid size nothing can be scaled, so the full-size settings return. The embedded
  // JPEG width goes back to 800, its default, and not to the requested 0.
  p.OptimizeLoadingParams(0, 0, true);
  EXPECT_FALSE(p.AutoScaleImport());
  EXPECT_EQ(p.JPEG_Scale(), ioJPEG_FULLSIZE);
  EXPECT_FALSE(p.RAW_HalfSize());
  EXPECT_FALSE(p.RAW_GetEmbeddedJpeg());
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth(), 800);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading(), vnrlDefault);
  EXPECT_EQ(p.J2000_Reduce(), 0);
  EXPECT_FALSE(p.VNN_GetThumbnail());
  EXPECT_FALSE(p.GetThumbnail());
}

// ---------------------------------------------------------------------------------------------
// FileTypeStr and ImageInfoStr

TEST_F(ParamsGlobals, FileTypeStrDetails) {
  TIOParams p;
  EXPECT_EQ(p.FileTypeStr(), "");  // ioUnknown has no entry
  p.SetFileType(ioBMP);
  // ioBMP_V3 and ioBMP_BM3 are different values despite their names: the first adds no version
  // text and the second adds "v3".
  p.SetBMP_Version(ioBMP_V3);
  EXPECT_EQ(p.FileTypeStr(), "Windows Bitmap (BMP)");
  p.SetBMP_Version(ioBMP_BM3);
  EXPECT_EQ(p.FileTypeStr(), "Windows Bitmap (BMP v3)");
  p.SetBMP_Version(ioBMP_BMOS2V2);
  EXPECT_EQ(p.FileTypeStr(), "Windows Bitmap (BMP OS/2 v2)");

  p.SetFileType(ioTIFF);
  // The text is the format's name, then its short name and a detail in parentheses. A compression
  // without a text of its own, like ioTIFF_UNKNOWN below, leaves just the short name with no
  // trailing space.
  p.SetTIFF_Compression(ioTIFF_LZW);
  EXPECT_EQ(p.FileTypeStr(), "TIFF Image (TIFF LZW)");
  p.SetTIFF_Compression(ioTIFF_OLDJPEG);
  EXPECT_EQ(p.FileTypeStr(), "TIFF Image (TIFF Jpeg v5)");
  p.SetTIFF_Compression(ioTIFF_UNKNOWN);
  EXPECT_EQ(p.FileTypeStr(), "TIFF Image (TIFF)");

  p.SetFileType(ioJPEG);
  p.SetJPEG_ColorSpace(ioJPEG_RGB);
  EXPECT_EQ(p.FileTypeStr(), "JPEG Image (JPEG)");
  p.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  EXPECT_EQ(p.FileTypeStr(), "JPEG Image (JPEG Gray Scale)");

  p.SetFileType(ioPNG);
  p.SetPNG_Interlaced(true);
  EXPECT_EQ(p.FileTypeStr(), "Portable Network Graphics (PNG Interlaced)");
  p.SetFileType(ioTGA);
  EXPECT_EQ(p.FileTypeStr(), "Targa Image (TARGA)");
  p.SetFileType(ioJ2K);
  p.SetJ2000_ColorSpace(ioJ2000_YCbCr);
  EXPECT_EQ(p.FileTypeStr(), "JPEG2000 Code Stream (J2K YCbCr)");

  p.SetFileType(ioRAW);
  p.SetRAW_Camera("Canon EOS 5D");
  EXPECT_EQ(p.FileTypeStr(), "Camera Raw Image (CRW Canon EOS 5D)");
  // This name has 26 characters and is left out whole, not cut short. The 12-character name above
  // fits.
  p.SetRAW_Camera("A camera name over fifteen");
  EXPECT_EQ(p.FileTypeStr(), "Camera Raw Image (CRW)");

  p.SetFileType(ioHEIF);  // registered only with the operating system's imaging component
  EXPECT_EQ(p.FileTypeStr(), "");

  // The hook returns false for types it does not know and otherwise fills both strings. It gives
  // the extension in lower case, and FileTypeStr turns it into upper case.
  VNParamsHooks().FormatInfo = [](TIOFileType t, std::string& n, std::string& e) {
    if (t != ioHEIF) return false;
    n = "High Efficiency Image File";
    e = "heic";
    return true;
  };
  EXPECT_EQ(p.FileTypeStr(), "High Efficiency Image File (HEIC)");
  p.SetFileType(ioBMP);
  EXPECT_EQ(p.FileTypeStr(), "");  // the hook answers for the whole table
}

TEST_F(ParamsGlobals, ImageInfoStrCases) {
  // The colour count is 2 to the power of samples times bits: 1 x 8 gives 256 and 1 x 16 gives
  // 65536. Products of 24 and 32 from RGB data have a fixed wording, as do 48-bit and 3 x 32-bit
  // data. A width of 0 drops the size part of the text.
  struct {
    int w, h, spp, bps;
    const char* expect;
  } cases[] = {
      {640, 480, 3, 8, "640 x 480 pixels, 16 Million colors"},
      {640, 480, 4, 8, "640 x 480 pixels, 16 Million colors"},
      {0, 480, 1, 8, "256 colors"},
      {10, 10, 1, 1, "10 x 10 pixels, 2 colors"},
      {10, 10, 3, 16, "10 x 10 pixels, 48 bit colors"},
      {10, 10, 3, 32, "10 x 10 pixels, RGB HDR"},
      {10, 10, 1, 16, "10 x 10 pixels, 65536 colors"},
      {10, 10, 1, 32, "10 x 10 pixels, 1 colors"},  // exponent taken modulo 32
  };
  for (auto c : cases) {
    TIOParams p;
    p.SetOriginalWidth(c.w);
    p.SetOriginalHeight(c.h);
    p.SetSamplesPerPixel(c.spp);
    p.SetBitsPerSample(c.bps);
    EXPECT_EQ(p.ImageInfoStr(), c.expect);
  }
  // For other languages the "16 Million" wording is not used: the number is written out as 2 to
  // the power 24 = 16777216, from the default 3 samples of 8 bits. A new record has no original
  // size, so only the colour part appears.
  VNParamsHooks().LanguageIsEnglish = [] { return false; };
  VNParamsHooks().Text = [](TIOParamsText t) -> std::string { return t == vnptColors ? "Farben" : "Pixel"; };
  TIOParams p;
  EXPECT_EQ(p.ImageInfoStr(), "16777216 Farben");
}

// ---------------------------------------------------------------------------------------------
// Assign

TEST(ParamsAssign, DeepCopiesAndGoesThroughSetters) {
  TFakeIO io;
  TIOParams src;
  src.SetFilename("a.tif");
  src.SetFileType(ioTIFF);
  src.SetImageIndex(2);
  src.SetImageCount(5);
  src.SetDpiX(72);
  src.SetEXIF_XResolution(72);
  src.JPEG_MarkerList().AddMarker(0xE1, "abc", 3);
  src.IPTC_Info().AddStringItem(2, 120, "caption");
  src.Dict().Insert("k", "v");
  const TRGB pal[1] = {CreateRGB(9, 8, 7)};
  src.InitColorMap(1, pal);
  src.SetEXIF_Bitmap(std::make_unique<TVNBitmap>(3, 2, vn24RGB));
  // The stream is filled before it is moved in. After the move ps is null and the source record
  // owns the data.
  auto ps = std::make_unique<TMemoryStream>();
  ps->WriteBuffer("psd", 3);
  src.SetTIFF_PhotoshopImageSourceData(std::move(ps));

  // Building the record does not notify the owner, so the counts checked below come from Assign
  // alone.
  TIOParams dst(&io);
  dst.Assign(src);
  EXPECT_EQ(dst.AttachedTo(), &io);  // the owner link stays
  EXPECT_EQ(dst.Filename(), "a.tif");
  EXPECT_EQ(dst.TIFF_ImageIndex(), 2);
  EXPECT_EQ(dst.GIF_ImageCount(), 5);
  EXPECT_EQ(io.LastIndex, 2);
  // Only a lower bound, because Assign may pass through more than one setter that reports a DPI
  // change.
  EXPECT_GE(io.DpiChanges, 1);
  EXPECT_EQ(dst.DpiX(), 72);
  ASSERT_NE(dst.EXIF_Bitmap(), nullptr);
  // Different addresses show that the bitmap was cloned. Sharing it would leave two records owning
  // one object.
  EXPECT_NE(dst.EXIF_Bitmap(), src.EXIF_Bitmap());
  EXPECT_EQ(dst.EXIF_Bitmap()->Width(), 3);
  ASSERT_NE(dst.TIFF_PhotoshopImageSourceData(), nullptr);
  EXPECT_NE(dst.TIFF_PhotoshopImageSourceData(), src.TIFF_PhotoshopImageSourceData());
  EXPECT_EQ(dst.TIFF_PhotoshopImageSourceData()->Size(), 3);

  // Changing the source afterwards leaves the copy alone.
  src.JPEG_MarkerList().Clear();
  src.IPTC_Info().Clear();
  src.Dict().Clear();
  // This edits the palette in place through the pointer, so a shared array would show the black
  // entry in the copy as well.
  src.ColorMap()[0] = CreateRGB(0, 0, 0);
  EXPECT_EQ(dst.JPEG_MarkerList().Count(), 1);
  EXPECT_EQ(dst.IPTC_Info().Strings(0), "caption");
  EXPECT_EQ(dst.Dict().Get("k"), "v");
  EXPECT_EQ(dst.ColorMap()[0], CreateRGB(9, 8, 7));

  // An Assign that cleared the target before reading would wipe its own source here, so the file
  // name must still be present afterwards.
  dst.Assign(dst);  // self-assignment is harmless
  EXPECT_EQ(dst.Filename(), "a.tif");
}
