// Captions of store entries: placeholders, dictionary keys, default kinds, the text event and the
// size text.
#include <gtest/gtest.h>

#include <string>

#include "io/VNFormats.h"
#include "multi/VNMultiBitmap.h"

namespace varnix {
namespace {

// Resolves the captions of one store entry, first through the fixture and then through the free
// text functions. SetUp gives the entry a file name, a size, dimensions, dates and a dictionary
// value but no picture, so the expected texts come from those fields. Tests either store a caption
// and read it back through GetDisplayText, or ask DisplayTextOfKind for one kind directly.
// GetDisplayText resolves the stored text, falls back to the default kind if the result is empty,
// and lets an event replace it. The SizeText tests need no store.
class DisplayText : public ::testing::Test {
 protected:
  void SetUp() override {
    store.AppendImage();
    TVNImageInfo* e = store.GetImageInfo(0);
    e->Filename = "/pics/Holiday.Beach.JPG";
    e->FileSize = 2048;
    e->ImageOriginalWidth = 640;
    e->ImageOriginalHeight = 480;
    e->CreateDate = 45000.5;  // a day in 2023
    e->EditDate = 0;
    e->Dict().Insert("author", "Ann");
  }
  // Replaces the bottom caption of entry 0 and resolves it at place 1; places 0 and 2 are the top
  // and info texts. Each call overwrites the last caption, so cases don't affect one another.
  std::string Bottom(const std::string& Stored, TVNVarnixMViewDefaultText Default = vndtNone) {
    store.SetImageBottomText(0, Stored);
    return store.GetDisplayText(0, 1, Default);
  }
  TVNMultiBitmap store;
};

TEST_F(DisplayText, PlaceholdersAndStoredTexts) {
  const TVNFileFormatInfo* jpeg = VNFormatInfoByType(ioJPEG);
  // Must stop the test here, because the table below reads jpeg->FullName.
  ASSERT_NE(jpeg, nullptr);
  const struct {
    std::string stored, expected;
  } cases[] = {
      {"$VNM_FILENAME$", "Holiday.Beach.JPG"},
      {"$vnm_filename$", "Holiday.Beach.JPG"},  // case is ignored
      {"$VNM_FILENAMENOEXT$", "Holiday.Beach"},
      {"$VNM_FILEPATH$", "/pics/"},
      {"$VNM_IMAGE_DIMENSIONS$", "640 x 480"},
      {"$VNM_IMAGE_DIM_AND_SIZE$", "640 x 480, 2 KB"},
      {"$VNM_FILESIZE$", "2 KB"},
      {"$VNM_FILETYPE$", jpeg->FullName},
      {"$VNM_FILEEXT$", "JPG"},
      {"$VNM_IMAGEDICT$\"author\"", "Ann"},
      {"$VNM_IMAGEDICT$author", "Ann"},
      {"$VNM_IMAGEDICT$\"nobody\"", ""},
      {"$VNM_FILEEDITDATE$", ""},  // no edit date
      {"$VNM_FILEEDITDATE_AND_SIZE$", "2 KB"},
      {"$VNM_UNKNOWN$", "$VNM_UNKNOWN$"},
      {" $VNM_FILENAME$", " $VNM_FILENAME$"},  // recognised only at the start
      {"plain caption", "plain caption"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bottom(c.stored), c.expected) << c.stored;
  // Dates follow the locale; only their presence is checked.
  EXPECT_FALSE(Bottom("$VNM_FILECREATEDATE$").empty());
  // The date-time text must be the longer one, as it adds a time of day to the same date.
  EXPECT_GT(Bottom("$VNM_FILECREATEDATETIME$").size(), Bottom("$VNM_FILECREATEDATE$").size());
  EXPECT_EQ(Bottom("$VNM_FILECREATEDATE_AND_SIZE$"), Bottom("$VNM_FILECREATEDATE$") + ", 2 KB");
}

TEST_F(DisplayText, EmptyTextFallsBackToTheDefaultKind) {
  EXPECT_EQ(Bottom("", vndtFilename), "Holiday.Beach.JPG");
  EXPECT_EQ(Bottom("$VNM_FILEEDITDATE$", vndtFileExt), "JPG");  // resolved empty, then the default
  EXPECT_EQ(Bottom("own", vndtFilename), "own");
  EXPECT_EQ(Bottom("", vndtLayerName), "");
  EXPECT_EQ(Bottom("", vndtCustom), "");
  store.SetImageTopText(0, "top");
  store.SetImageInfoText(0, "$VNM_FILESIZE$");
  EXPECT_EQ(store.GetDisplayText(0, 0, vndtNone), "top");
  EXPECT_EQ(store.GetDisplayText(0, 2, vndtNone), "2 KB");
  // A place outside 0 to 2 throws, while an entry index past the end, as in the last check here,
  // just gives an empty text.
  EXPECT_THROW(store.GetDisplayText(0, 3, vndtNone), EVNException);
  EXPECT_THROW(store.GetDisplayText(0, -1, vndtNone), EVNException);
  EXPECT_EQ(store.GetDisplayText(5, 1, vndtFilename), "");
}

TEST_F(DisplayText, EventResultIsResolvedOnceMore) {
  store.SetImageBottomText(0, "$VNM_FILENAME$");
  std::string seen;
  // The handler receives resolved text, and what it leaves behind is resolved again:
  // $VNM_FILENAME$ becomes Holiday.Beach.JPG, the handler swaps in $VNM_FILEEXT$, and the caller
  // gets JPG.
  auto ask = [&](std::string& text) {
    seen = text;
    text = "$VNM_FILEEXT$";
  };
  EXPECT_EQ(store.GetDisplayText(0, 1, vndtNone, ask), "JPG");
  EXPECT_EQ(seen, "Holiday.Beach.JPG");
}

TEST_F(DisplayText, NamesOfLinksFoldersAndBareFiles) {
  TVNImageInfo* e = store.GetImageInfo(0);
  e->Filename = "/x/photo.LNK";
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtFilename), "photo");
  e->Filename = "noslash.png";
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtFilename), "noslash.png");
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtFilePath), "");
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtFileExt), "PNG");
  e->Filename = "/x/.lnk";
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtFilename), "/x/.lnk");  // nothing left: the whole name
  // The trailing slash must not yield an empty name. As a folder the entry also reports no size or
  // dimensions, although FileSize is still 2048 and the original size is still set.
  e->Filename = "/a/b/";
  e->SourceType = vnstFolderIcon;
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtFilename), "b");
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtFileSize), "");
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtImageDimAndSize), "");
  e->SourceType = vnstDefault;
  // A zero width is enough to make the dimensions unknown; the height is still 480.
  e->ImageOriginalWidth = 0;
  EXPECT_EQ(store.DisplayTextOfKind(0, vndtImageDimensions), "");  // no image, no size known
}

TEST(SizeText, UnitsAndBoundaries) {
  // Kilobytes round up, so 1025 bytes give 2 KB and one byte under 10 MiB gives 10240 KB.
  // Megabytes with two decimals start at exactly 10 MiB, gigabytes at 1 GiB.
  constexpr int64_t MiB = int64_t(1) << 20, GiB = int64_t(1) << 30;
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {1, "1 KB"},
      {1024, "1 KB"},
      {1025, "2 KB"},
      {10 * MiB - 1, "10240 KB"},
      {10 * MiB, "10.00 MB"},
      {MiB * 123 + MiB / 2, "123.50 MB"},
      {GiB, "1.00 GB"},
      {GiB * 3 / 2, "1.50 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(VNSizeText(c.bytes), c.text) << c.bytes;
}

TEST(SizeText, PlaceholderOfEachKind) {
  EXPECT_EQ(VNDefaultTextPlaceholder(vndtNone), "");
  EXPECT_EQ(VNDefaultTextPlaceholder(vndtFilename), "$VNM_FILENAME$");
  EXPECT_EQ(VNDefaultTextPlaceholder(vndtFileCreateDateAndSize), "$VNM_FILECREATEDATE_AND_SIZE$");
  EXPECT_EQ(VNDefaultTextPlaceholder(vndtFileExt), "$VNM_FILEEXT$");
  EXPECT_EQ(VNDefaultTextPlaceholder(vndtLayerName), "");
}

}  // namespace
}  // namespace varnix
