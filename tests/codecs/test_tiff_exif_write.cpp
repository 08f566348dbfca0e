// EXIF writing: EXIF fields saved with a TIFF page, put into an existing TIFF page or JPEG file,
// read back as they were set; the pictures stay untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "VNTestUtil.h"
#include "codecs/jpegfilt/jpegfilt.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// Fills in the values that ExpectFields checks after a round trip, so a value changed here must be
// changed there too. The comment code set here is not compared there.
void SetFields(TIOParams& p) {
  p.SetEXIF_HasEXIFData(true);
  p.SetEXIF_Make("Maker");
  p.SetEXIF_Model("Model Seven");
  p.SetEXIF_DateTimeOriginal("2024:05:06 07:08:09");
  p.SetEXIF_ExposureTime(1.0 / 250);
  p.SetEXIF_FNumber(5.6);
  p.SetEXIF_ISOSpeedRatings(0, 400);
  // A negative value shows that the sign survives, which an unsigned fraction in the file would
  // lose.
  p.SetEXIF_ExposureBiasValue(-0.7);
  p.SetEXIF_Flash(16);
  p.SetEXIF_LensModel("Zoom 24-70");
  p.SetEXIF_UserCommentCode("ASCII");
  p.SetEXIF_UserComment("a comment");
  p.SetEXIF_GPSLatitudeRef("N");
  p.SetEXIF_GPSLatitudeDegrees(48);
  p.SetEXIF_GPSLatitudeMinutes(8);
  p.SetEXIF_GPSLatitudeSeconds(30.5);
  p.SetEXIF_GPSLongitudeRef("E");
  p.SetEXIF_GPSLongitudeDegrees(11);
  p.SetEXIF_GPSLongitudeMinutes(34);
  p.SetEXIF_GPSLongitudeSeconds(12.25);
}

void ExpectFields(TIOParams& p) {
  EXPECT_TRUE(p.EXIF_HasEXIFData());
  EXPECT_EQ(p.EXIF_Make(), "Maker");
  EXPECT_EQ(p.EXIF_Model(), "Model Seven");
  EXPECT_EQ(p.EXIF_DateTimeOriginal(), "2024:05:06 07:08:09");
  // EXIF stores this number as a fraction of two integers, so the value read back is compared
  // within a tolerance, not bit for bit.
  EXPECT_NEAR(p.EXIF_ExposureTime(), 1.0 / 250, 1e-9);
  EXPECT_NEAR(p.EXIF_FNumber(), 5.6, 1e-9);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), 400);
  EXPECT_NEAR(p.EXIF_ExposureBiasValue(), -0.7, 1e-9);
  EXPECT_EQ(p.EXIF_Flash(), 16);
  EXPECT_EQ(p.EXIF_LensModel(), "Zoom 24-70");
  EXPECT_EQ(p.EXIF_UserComment(), "a comment");
  EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "N");
  // The three parts are summed to decimal degrees, 48 + 8/60 + 30.5/3600 = 48.141806, so the test
  // holds the position and not how it is split. The tolerance of 1e-7 degrees is about 0.0004
  // seconds of arc.
  EXPECT_NEAR(p.EXIF_GPSLatitudeDegrees() + p.EXIF_GPSLatitudeMinutes() / 60 + p.EXIF_GPSLatitudeSeconds() / 3600,
              48 + 8 / 60.0 + 30.5 / 3600, 1e-7);
  EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "E");
  EXPECT_NEAR(p.EXIF_GPSLongitudeDegrees() + p.EXIF_GPSLongitudeMinutes() / 60 + p.EXIF_GPSLongitudeSeconds() / 3600,
              11 + 34 / 60.0 + 12.25 / 3600, 1e-7);
}

// Gives a 16 x 8 picture in which x counts bytes, not pixels: 16 pixels of 3 bytes make 48. Values
// wrap at 256, so the last byte of the last row is 47 * 5 + 7 * 9 = 298, stored as 42.
std::unique_ptr<TVNBitmap> Picture() {
  auto b = std::make_unique<TVNBitmap>();
  b->Allocate(16, 8, vn24RGB);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 48; ++x) b->ScanLine(y)[x] = uint8_t(x * 5 + y * 9);
  return b;
}

bool SameRows(TVNBitmap& A, TVNBitmap& B) {
  // Size and format must agree before the rows are compared, because the row length of A is used
  // to read B as well.
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat()) return false;
  for (int y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.ScanLine(y), B.ScanLine(y), size_t(A.RowLen())) != 0) return false;
  return true;
}

TEST(TiffExifWrite, FieldsSavedWithAPageReadBack) {
  varnix::test::TempDir dir;
  TVarnixIO io;
  // The temporary picture dies at the end of this statement, while io's bitmap is still saved and
  // compared further down.
  io.VNBitmap()->Assign(Picture().get());
  SetFields(io.Params());
  io.SaveToFile(dir.file("exif.tif"), ioTIFF);
  ASSERT_FALSE(io.Aborting());
  // A fresh object is used for loading, so the fields can come from the file alone and not from
  // what io still holds in memory.
  TVarnixIO back;
  ASSERT_TRUE(back.LoadFromFile(dir.file("exif.tif")));
  ExpectFields(back.Params());
  EXPECT_TRUE(SameRows(*io.VNBitmap(), *back.VNBitmap()));
}

TEST(TiffExifWrite, InjectedIntoOnePageOfAnExistingFile) {
  varnix::test::TempDir dir;
  const std::string file = dir.file("two.tif");
  TVarnixIO io;
  io.VNBitmap()->Assign(Picture().get());
  io.SaveToFile(file, ioTIFF);
  // The index tells the insertion where the new page goes: the file has page 0, and this makes the
  // same picture page 1.
  io.Params().SetTIFF_ImageIndex(1);
  io.InsertToFileTIFF(file);
  ASSERT_FALSE(io.Aborting());

  // This object has fields but no picture, so the injection has to work from the file's own page
  // data.
  TVarnixIO edit;
  SetFields(edit.Params());
  ASSERT_TRUE(edit.InjectTIFFEXIF(file, 1));
  // Both pages are read again: page 1 must have gained the fields, and page 0 must show that the
  // edit did not spill over to it.
  for (int page : {0, 1}) {
    SCOPED_TRACE(page);
    TVarnixIO back;
    back.Params().SetTIFF_ImageIndex(page);
    ASSERT_TRUE(back.LoadFromFile(file));
    EXPECT_EQ(back.Params().ImageCount(), 2);
    EXPECT_TRUE(SameRows(*io.VNBitmap(), *back.VNBitmap()));
    if (page == 1) ExpectFields(back.Params());
    else EXPECT_FALSE(back.Params().EXIF_HasEXIFData());
  }
}

TEST(TiffExifWrite, JpegBlocksRewrittenWithoutTouchingTheScan) {
  varnix::test::TempDir dir;
  const std::string file = dir.file("photo.jpg");
  TVarnixIO io;
  io.VNBitmap()->Assign(Picture().get());
  io.SaveToFile(file, ioJPEG);
  ASSERT_FALSE(io.Aborting());
  // JPEG is lossy, so the reference is the picture as decoded before the edits, not the one that
  // was saved.
  TVarnixIO before;
  ASSERT_TRUE(before.LoadFromFile(file));

  TVarnixIO edit;
  SetFields(edit.Params());
  ASSERT_TRUE(edit.InjectJpegEXIF(file));
  edit.Params().IPTC_Info().AddStringItem(2, 120, "caption");
  // The IPTC block goes in between two EXIF injections, so the caption found at the end has also
  // survived the second one.
  ASSERT_TRUE(edit.InjectJpegIPTC(file));
  // A second EXIF injection replaces the block rather than adding one.
  edit.Params().SetEXIF_Model("Model Eight");
  ASSERT_TRUE(edit.InjectJpegEXIF(file));

  TVarnixIO back;
  ASSERT_TRUE(back.LoadFromFile(file));
  edit.Params().SetEXIF_Model("Model Seven");
  TIOParams& p = back.Params();
  EXPECT_EQ(p.EXIF_Model(), "Model Eight");
  // Puts the usual model back in memory, after the changed one was checked, so that ExpectFields
  // can test the remaining fields.
  p.SetEXIF_Model("Model Seven");
  ExpectFields(p);
  const int i = p.IPTC_Info().IndexOf(2, 120);
  // A missing item gives a negative index, so the test stops here before using it to fetch the
  // string.
  ASSERT_GE(i, 0);
  EXPECT_EQ(p.IPTC_Info().Strings(i), "caption");
  EXPECT_TRUE(SameRows(*before.VNBitmap(), *back.VNBitmap()));
}

TEST(TiffExifWrite, JpegSavedWithChangedFieldsCarriesThem) {
  varnix::test::TempDir dir;
  TVarnixIO io;
  io.VNBitmap()->Assign(Picture().get());
  SetFields(io.Params());
  io.SaveToFile(dir.file("a.jpg"), ioJPEG);
  ASSERT_FALSE(io.Aborting());
  // Loaded, changed and saved again: the block is rebuilt from the fields, not copied.
  TVarnixIO again;
  ASSERT_TRUE(again.LoadFromFile(dir.file("a.jpg")));
  // One field is changed and the others are left as loaded, so the second file must carry both the
  // new model and the old remaining values.
  again.Params().SetEXIF_Model("Model Eight");
  again.SaveToFile(dir.file("b.jpg"), ioJPEG);
  TVarnixIO back;
  ASSERT_TRUE(back.LoadFromFile(dir.file("b.jpg")));
  EXPECT_EQ(back.Params().EXIF_Model(), "Model Eight");
  back.Params().SetEXIF_Model("Model Seven");
  ExpectFields(back.Params());
}

TEST(TiffExifWrite, NotAJpegFileIsLeftAlone) {
  TMemoryStream s;
  s.Write("not a jpeg", 10);
  TIOParams p;
  SetFields(p);
  // A stream without a JPEG start must give false, and its length must stay at the 10 bytes
  // written.
  EXPECT_FALSE(InjectJpegExifBlock(s, p));
  EXPECT_EQ(s.Size(), 10);
}

}  // namespace
