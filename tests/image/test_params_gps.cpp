// TIOParams: GPS coordinates, paper sizes, EXIF dates and rationals.
#include <gtest/gtest.h>

#include "image/VNParams.h"

using namespace varnix;

TEST(ParamsGPS, DecimalDegreesSplitAndJoin) {
  // For 10.2625 the fraction gives 0.2625 * 60 = 15.75 minutes, and 0.75 * 60 = 45 seconds. The
  // parts are stored without a sign; for -0.5 the degrees are 0, so the reference letter alone
  // carries the south.
  struct {
    double value;
    const char* ref;
    double deg, min, sec;
  } cases[] = {
      {45.5, "N", 45, 30, 0},
      {-33.75, "S", 33, 45, 0},
      {10.2625, "N", 10, 15, 45},
      {-0.5, "S", 0, 30, 0},
  };
  for (auto c : cases) {
    // A fresh object for each case, so the version check below shows that this very call filled it
    // in.
    TIOParams p;
    p.SetEXIF_GPSLatitude(c.value);
    EXPECT_EQ(p.EXIF_GPSLatitudeRef(), c.ref) << c.value;
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees(), c.deg) << c.value;
    EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeMinutes(), c.min) << c.value;
    // Seconds are what is left after two multiplications by 60, so rounding error gathers there
    // and an exact comparison would be too strict.
    EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds(), c.sec, 1e-6) << c.value;
    EXPECT_NEAR(p.EXIF_GPSLatitude(), c.value, 1e-9) << c.value;
    EXPECT_EQ(p.EXIF_GPSVersionID(), "2.2.0.0");
  }
}

TEST(ParamsGPS, LongitudeReferencesAndVersion) {
  TIOParams p;
  p.SetEXIF_GPSLongitude(-122.4194);
  EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "W");
  EXPECT_NEAR(p.EXIF_GPSLongitude(), -122.4194, 1e-9);
  p.SetEXIF_GPSLongitude(13.4);
  EXPECT_EQ(p.EXIF_GPSLongitudeRef(), "E");

  TIOParams q;
  q.SetEXIF_GPSLongitude(0);
  EXPECT_EQ(q.EXIF_GPSLongitudeRef(), "E");
  EXPECT_TRUE(q.EXIF_GPSVersionID().empty());  // zero does not invent a GPS block
  // A version that is already set must survive a later coordinate; the default is filled in just
  // when there is none.
  q.SetEXIF_GPSVersionID("2.3.0.0");
  q.SetEXIF_GPSLongitude(1);
  EXPECT_EQ(q.EXIF_GPSVersionID(), "2.3.0.0");

  // A lower-case reference from a sloppy writer still counts.
  q.SetEXIF_GPSLatitudeRef("s");
  // Minutes and seconds were not set for this latitude and count as zero, so the joined value is
  // exactly -10.
  q.SetEXIF_GPSLatitudeDegrees(10);
  EXPECT_DOUBLE_EQ(q.EXIF_GPSLatitude(), -10);
}

TEST(ParamsGPS, AdjustCarriesOverflowAndLeavesAbsentCoordinates) {
  TIOParams p;
  p.SetEXIF_GPSLatitudeRef("N");
  p.SetEXIF_GPSLatitudeDegrees(10);
  // 90 minutes carry one degree and leave 30, turning 10 degrees into 11. Below, 3600 seconds are
  // a whole degree, turning 5 into 6.
  p.SetEXIF_GPSLatitudeMinutes(90);
  p.SetEXIF_GPSDestLongitudeRef("W");
  p.SetEXIF_GPSDestLongitudeDegrees(5);
  p.SetEXIF_GPSDestLongitudeSeconds(3600);
  // Normalises the parts of each coordinate that is present and keeps its reference, so the west
  // longitude still joins to -6.
  p.AdjustGPSCoordinates();
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees(), 11);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeMinutes(), 30);
  EXPECT_NEAR(p.EXIF_GPSLatitudeSeconds(), 0, 1e-6);
  EXPECT_EQ(p.EXIF_GPSLatitudeRef(), "N");
  EXPECT_DOUBLE_EQ(p.EXIF_GPSDestLongitudeDegrees(), 6);
  EXPECT_EQ(p.EXIF_GPSDestLongitudeRef(), "W");
  EXPECT_NEAR(p.EXIF_GPSDestLongitude(), -6, 1e-9);
  // Longitude and destination latitude were absent and stay so.
  EXPECT_TRUE(p.EXIF_GPSLongitudeRef().empty());
  EXPECT_TRUE(p.EXIF_GPSDestLatitudeRef().empty());
  EXPECT_EQ(p.EXIF_GPSLongitude_Str(), "");
}

TEST(ParamsGPS, CoordinateTexts) {
  TIOParams p;
  EXPECT_EQ(p.EXIF_GPSLatitude_Str(), "");
  // The text shows the reference in upper case even when it was set in lower case.
  p.SetEXIF_GPSLatitudeRef("n");
  p.SetEXIF_GPSLatitudeDegrees(45);
  p.SetEXIF_GPSLatitudeMinutes(30);
  p.SetEXIF_GPSLatitudeSeconds(12.5);
  EXPECT_EQ(p.EXIF_GPSLatitude_Str(), "45\u00B0 30' 12.5\" N");
  // Seconds are rounded to two decimals and lose trailing zeros: 12.999 becomes 13.00 and prints
  // as 13, while 7.25 keeps both digits.
  p.SetEXIF_GPSLatitudeSeconds(12.999);
  EXPECT_EQ(p.EXIF_GPSLatitude_Str(), "45\u00B0 30' 13\" N");
  p.SetEXIF_GPSLatitudeSeconds(7.25);
  EXPECT_EQ(p.EXIF_GPSLatitude_Str(), "45\u00B0 30' 7.25\" N");
  p.SetEXIF_GPSLongitudeRef("W");
  // Degrees and seconds are left unset here; once the coordinate has a reference they print as 0
  // and do not blank the text.
  p.SetEXIF_GPSLongitudeMinutes(15);
  EXPECT_EQ(p.EXIF_GPSLongitude_Str(), "0\u00B0 15' 0\" W");
}

TEST(ParamsPaper, PostScriptSizes) {
  TIOParams p;
  EXPECT_EQ(p.PS_PaperSize(), vnpA4);
  // Sizes are in points, 72 to the inch: 8.5 by 11 inches gives 612 by 792.
  p.SetPS_PaperSize(vnpLetter);
  EXPECT_EQ(p.PS_PaperWidth(), 612);
  EXPECT_EQ(p.PS_PaperHeight(), 792);
  p.SetPS_PaperSize(vnpAuto);  // ignored
  EXPECT_EQ(p.PS_PaperSize(), vnpLetter);
  p.SetPS_PaperWidth(0);
  p.SetPS_PaperHeight(0);
  EXPECT_EQ(p.PS_PaperSize(), vnpUnknown);  // the auto row reads as unknown
  // A width of 100 with a height of 0 matches no known size.
  p.SetPS_PaperWidth(100);
  EXPECT_EQ(p.PS_PaperSize(), vnpUnknown);
}

TEST(ParamsPaper, PDFLayoutAndSize) {
  TIOParams p;
  EXPECT_EQ(p.PDF_PaperLayout(), vnlPortrait);
  EXPECT_EQ(p.PDF_PaperSize(), vnpA4);
  // Changing the layout swaps the stored width and height, so the default 595 by 842 becomes 842
  // by 595.
  p.SetPDF_PaperLayout(vnlLandscape);
  EXPECT_EQ(p.PDF_PaperWidth(), 842);
  EXPECT_EQ(p.PDF_PaperHeight(), 595);
  EXPECT_EQ(p.PDF_PaperSize(), vnpA4);  // looked up turned back
  p.SetPDF_PaperSize(vnpA3);            // keeps landscape
  EXPECT_EQ(p.PDF_PaperWidth(), 1190);
  EXPECT_EQ(p.PDF_PaperHeight(), 842);
  // Ledger is wider than tall by definition. Swapping it for the current landscape layout would
  // give 792 by 1224 and lose its identity.
  p.SetPDF_PaperSize(vnpLedger);  // never swapped
  EXPECT_EQ(p.PDF_PaperWidth(), 1224);
  EXPECT_EQ(p.PDF_PaperHeight(), 792);
  EXPECT_EQ(p.PDF_PaperLayout(), vnlPortrait);  // the ledger pair always reads portrait
  EXPECT_EQ(p.PDF_PaperSize(), vnpLedger);
  p.SetPDF_PaperLayout(vnlPortrait);  // the ledger pair is left alone
  EXPECT_EQ(p.PDF_PaperWidth(), 1224);
  p.SetPDF_PaperSize(vnpUnknown);  // ignored
  EXPECT_EQ(p.PDF_PaperWidth(), 1224);
  // Unlike the PostScript setter, this one accepts auto and stores zero, and the zero size reads
  // back as auto, not as unknown.
  p.SetPDF_PaperSize(vnpAuto);
  EXPECT_EQ(p.PDF_PaperWidth(), 0);
  EXPECT_EQ(p.PDF_PaperSize(), vnpAuto);
}

TEST(ParamsEXIF, DatesAsDateTimes) {
  TIOParams p;
  EXPECT_DOUBLE_EQ(p.EXIF_DateTime2(), 0);
  p.SetEXIF_DateTime("2021:07:04 13:45:30");
  const TDateTime t = p.EXIF_DateTime2();
  int y, mo, d, h, mi, s;
  ASSERT_TRUE(VNDecodeDateTime(t, y, mo, d, h, mi, s));
  EXPECT_EQ(y, 2021);
  EXPECT_EQ(mo, 7);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(h, 13);
  EXPECT_EQ(mi, 45);
  EXPECT_EQ(s, 30);
  p.SetEXIF_DateTimeOriginal2(t);
  EXPECT_EQ(p.EXIF_DateTimeOriginal(), "2021:07:04 13:45:30");
  // Day zero of the date scale is 30 December 1899, which is why an absent date and a failed parse
  // can both answer 0.
  EXPECT_DOUBLE_EQ(VNEncodeDateTime(1899, 12, 30), 0);
  EXPECT_DOUBLE_EQ(VNEncodeDateTime(2000, 1, 1), 36526);
  // Well-formed text is not enough: month 13, 29 February in a year that is not a leap year and
  // hour 25 are all refused, as are the blanks that EXIF allows for an unknown date.
  for (const char* bad : {"", "garbage", "2021:13:01 00:00:00", "2021:02:29 00:00:00", "    :  :     :  :  ",
                          "2021:01:01 25:00:00"}) {
    p.SetEXIF_DateTimeDigitized(bad);
    EXPECT_DOUBLE_EQ(p.EXIF_DateTimeDigitized2(), 0) << bad;
  }
  // The field still holds the last bad text from the loop, so the empty result shows that writing
  // 0 clears it.
  p.SetEXIF_DateTimeDigitized2(0);
  EXPECT_EQ(p.EXIF_DateTimeDigitized(), "");
}

TEST(ParamsEXIF, NumbersAsRationals) {
  TIOParams p;
  EXPECT_EQ(p.EXIF_ExposureTime2(), TVNRational());  // absent
  // 0.004 is 4/1000, which reduces to 1/250.
  p.SetEXIF_ExposureTime(0.004);
  EXPECT_EQ(p.EXIF_ExposureTime2(), (TVNRational{1, 250}));
  p.SetEXIF_FNumber2({28, 10});
  EXPECT_DOUBLE_EQ(p.EXIF_FNumber(), 2.8);
  // The pair that was written is not kept: 28/10 comes back in lowest terms as 14/5.
  EXPECT_EQ(p.EXIF_FNumber2(), (TVNRational{14, 5}));
  p.SetEXIF_ExposureBiasValue(-0.5);
  // The sign goes on the numerator, and the denominator stays positive.
  EXPECT_EQ(p.EXIF_ExposureBiasValue2(), (TVNRational{-1, 2}));
  p.SetEXIF_ExposureBiasValue2({3, 0});  // zero denominator writes absent
  // -1000 marks an absent bias, because 0 and small negative numbers are real settings.
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureBiasValue(), -1000);
  EXPECT_EQ(p.EXIF_BrightnessValue2(), TVNRational());
}
