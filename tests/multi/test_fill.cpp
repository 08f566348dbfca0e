// Folder fill of the thumbnail list: which items become entries, in which order, with which
// texts and events, and how failed files look.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "image/VNResample.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"
#include "multi/VNMIO.h"
#include "test_fill_support.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

// a.bmp and b.png (real images), png.dat (PNG content), text.jpg and notes.txt (text),
// .hidden.bmp (a real image, hidden), sub/ with inner.bmp, and a FIFO.
class FillFolder : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so every test gets this folder afresh and may add
  // files of its own. An ASSERT that fails here also keeps the test body from running; a missing
  // PNG writer is the one lack that is tolerated, through havePNG.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(WriteImage(dir.file("a.bmp"), 8, 6, ioBMP, 1));
    havePNG = WriteImage(dir.file("b.png"), 5, 4, ioPNG, 2);
    // The same bytes under an extension that names no image format: only content detection can
    // list this copy, so it tells the two ways of recognising a file apart.
    if (havePNG) fs::copy_file(dir.file("b.png"), dir.file("png.dat"));
    WriteText(dir.file("text.jpg"), "not a picture at all\n");
    WriteText(dir.file("notes.txt"), "plain text\n");
    ASSERT_TRUE(WriteImage(dir.file(".hidden.bmp"), 3, 3, ioBMP, 3));
    fs::create_directory(dir.path() / "sub");
    ASSERT_TRUE(WriteImage((dir.path() / "sub" / "inner.bmp").string(), 2, 2, ioBMP, 4));
    // The FIFO carries a supported extension on purpose. A fill that went by the name alone would
    // list it, and opening a FIFO for reading can block until a writer appears.
    ASSERT_EQ(::mkfifo(dir.file("pipe.bmp").c_str(), 0600), 0);
  }

  // Fixes the arguments that most tests do not vary; the true after Mask is load on demand, so
  // entries made here hold no image until ObtainImageNow is called. A Limit of -1 means no limit,
  // while 0 lists nothing.
  void Fill(TVNCustomMView& View, bool AllowUnknown, bool Detect, bool Hidden = false, bool Folders = false,
            int Limit = -1, const std::string& Exclude = "", const std::string& Mask = "",
            const std::string& NameFilter = "") {
    View.FillFromDirectory(dir.path().string(), Limit, AllowUnknown, Exclude, Detect, Mask, false, true, vndtNone,
                           vndtNone, vndtFilename, Hidden, Folders, NameFilter);
  }

  TempDir dir;
  // False means that b.png and png.dat cannot be counted on; tests that name them in a fixed
  // expected set skip themselves then.
  bool havePNG = false;
};

TEST_F(FillFolder, SupportedOnlyFindsByExtensionAndByContent) {
  if (!havePNG) GTEST_SKIP() << "PNG writer not built";
  TVNCustomMView view;
  Fill(view, false, true);
  // png.dat is found by its content, text.jpg by its extension; notes.txt by neither. Hidden
  // files, the folder and the FIFO are not listed.
  EXPECT_EQ(EntrySet(view), (std::set<std::string>{"a.bmp", "b.png", "png.dat", "text.jpg"}));
}

TEST_F(FillFolder, EntriesFollowTheFileSystemOrder) {
  TVNCustomMView view;
  Fill(view, true, false);
  std::vector<std::string> expected;
  // The order of directory entries is up to the file system, so the expected list is read from the
  // folder at run time and not written down. The loop drops what this fill must leave out: hidden
  // names, the subfolder and the FIFO.
  for (const std::string& n : ReaddirOrder(dir.path().string()))
    if (n[0] != '.' && n != "sub" && n != "pipe.bmp") expected.push_back(n);
  EXPECT_EQ(EntryNames(view), expected);
}

TEST_F(FillFolder, SelectionOfItems) {
  if (!havePNG) GTEST_SKIP() << "PNG writer not built";
  struct Case {
    const char* name;
    bool unknown, detect, hidden, folders;
    int limit;
    const char *exclude, *mask, *filter;
    std::set<std::string> expected;
  };
  // What a fill that allows unknown files lists when hidden files and folders are off. The hidden
  // bitmap, the subfolder and the FIFO are absent even here.
  const std::set<std::string> allFiles{"a.bmp", "b.png", "png.dat", "text.jpg", "notes.txt"};
  // Most rows allow unknown files, so that only the limit, exclusion, mask or name filter under
  // test can remove something. Exclusions and masks go by extension: "BMP, .png" drops a.bmp and
  // b.png but keeps png.dat, whose content is PNG. Filters look at the whole name without regard
  // to case: "*t.j*" finds the "t.j" in text.jpg, and "OTE" finds notes.txt.
  const Case cases[] = {
      {"every file", true, false, false, false, -1, "", "", "", allFiles},
      {"extension only", false, false, false, false, -1, "", "", "", {"a.bmp", "b.png", "text.jpg"}},
      {"hidden files", false, false, true, false, -1, "", "", "", {"a.bmp", "b.png", "text.jpg", ".hidden.bmp"}},
      {"folders listed, not entered", false, false, false, true, -1, "", "", "", {"a.bmp", "b.png", "text.jpg", "sub"}},
      {"limit 0", true, false, false, false, 0, "", "", "", {}},
      {"exclusions without dots and case", true, false, false, false, -1, "BMP, .png", "", "",
       {"png.dat", "text.jpg", "notes.txt"}},
      {"mask list", true, false, false, false, -1, "", "dat,TXT", "", {"png.dat", "notes.txt"}},
      {"filter: begins with", true, false, false, false, -1, "", "", "n*", {"notes.txt"}},
      {"filter: ends with", true, false, false, false, -1, "", "", "*.PNG", {"b.png"}},
      {"filter: contains", true, false, false, false, -1, "", "", "*t.j*", {"text.jpg"}},
      {"filter: contains without stars", true, false, false, false, -1, "", "", "OTE", {"notes.txt"}},
      {"filter: equal, quoted", true, false, false, false, -1, "", "", "\"A.BMP\"", {"a.bmp"}},
      {"filter: star alone", true, false, false, false, -1, "", "", "*", allFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new view for each case, because a second fill adds to the entries already there and does
    // not replace them.
    TVNCustomMView view;
    Fill(view, c.unknown, c.detect, c.hidden, c.folders, c.limit, c.exclude, c.mask, c.filter);
    EXPECT_EQ(EntrySet(view), c.expected);
  }
}

TEST_F(FillFolder, LimitTakesTheFirstItemsInOrder) {
  TVNCustomMView view;
  Fill(view, true, false, false, false, 2);
  std::vector<std::string> expected;
  // The size check comes after the other conditions, so only items that qualify use up the limit.
  // If the folder yields .hidden.bmp, a.bmp, sub and text.jpg in that order, a limit of 2 gives
  // a.bmp and text.jpg.
  for (const std::string& n : ReaddirOrder(dir.path().string()))
    if (n[0] != '.' && n != "sub" && n != "pipe.bmp" && expected.size() < 2) expected.push_back(n);
  EXPECT_EQ(EntryNames(view), expected);
}

TEST_F(FillFolder, FolderEntryIsMarkedAndFailsToLoad) {
  TVNCustomMView view;
  // The quoted filter asks for exactly this name, so the folder becomes the only entry and has
  // index 0.
  Fill(view, false, false, false, true, -1, "", "", "\"sub\"");
  ASSERT_EQ(view.ImageCount(), 1);
  EXPECT_EQ(view.ImageSourceType(0), vnstFolderIcon);
  EXPECT_FALSE(view.ObtainImageNow(0, false, false));
  // Unlike an unreadable file, which turns into vnstFileIcon, a folder entry keeps its source type
  // after the failed load.
  EXPECT_EQ(view.ImageSourceType(0), vnstFolderIcon);
  EXPECT_TRUE(view.HasDisplayCopy(0));
  // The folder picture is the entry's image too: the composer draws it like any other.
  ASSERT_NE(view.GetTVNBitmap(0), nullptr);
  // Pairs with the GetTVNBitmap call inside the assertion above; a bitmap obtained that way is
  // given back with ReleaseBitmap once the test is done with it.
  view.ReleaseBitmap(0, false);
}

TEST(Fill, MissingFolderRaisesInvalidPath) {
  TVNCustomMView view;
  // Both spellings must give the same message, which names the folder without its trailing slash.
  for (const std::string& d : {std::string("/no/such/folder/"), std::string("/no/such/folder")}) {
    try {
      view.FillFromDirectory(d, vnfAllFiles);
      ADD_FAILURE() << "no exception for " << d;
    } catch (const EVNException& e) {
      EXPECT_STREQ(e.what(), "Invalid Path: /no/such/folder");
    }
  }
  // A file is not a folder either.
  TempDir dir;
  WriteText(dir.file("f"), "x");
  EXPECT_THROW(view.FillFromDirectory(dir.file("f"), vnfAllFiles), EVNException);
  // None of the three failed fills may leave an entry behind.
  EXPECT_EQ(view.ImageCount(), 0);
}

TEST_F(FillFolder, FileTypesOverload) {
  if (!havePNG) GTEST_SKIP() << "PNG writer not built";
  struct Case {
    TVNFolderFileTypes types;
    const char* mask;
    std::set<std::string> expected;
  };
  // With vnfAllImages the extension alone decides, so png.dat is missing although its content is
  // PNG. The custom mask takes patterns separated by semicolons, and even "*" does not bring in
  // hidden files, the folder or the FIFO.
  const Case cases[] = {
      {vnfAllImages, "*.txt", {"a.bmp", "b.png", "text.jpg"}},  // the mask counts for vnfCustom only
      {vnfAllFiles, "", {"a.bmp", "b.png", "png.dat", "text.jpg", "notes.txt"}},
      {vnfCustom, "*.dat;*.txt", {"png.dat", "notes.txt"}},
      {vnfCustom, "*", {"a.bmp", "b.png", "png.dat", "text.jpg", "notes.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.types));
    TVNCustomMView view;
    view.FillFromDirectory(dir.path().string(), c.types, c.mask);
    EXPECT_EQ(EntrySet(view), c.expected);
  }
}

TEST_F(FillFolder, NewEntriesAndTheirTexts) {
  TVNCustomMView view;
  // The bottom text comes from this default of the view; the info text is asked for in the fill
  // call itself.
  view.SetDefaultBottomText(vndtFilename);
  view.FillFromDirectory(dir.path().string(), -1, false, "", false, "", false, true, vndtNone, vndtFileSize,
                         vndtFilename, false, false, "\"a.bmp\"");
  ASSERT_EQ(view.ImageCount(), 1);
  EXPECT_EQ(view.ImageFileName(0), dir.file("a.bmp"));
  EXPECT_EQ(view.ImageBottomText(0), "a.bmp");
  EXPECT_EQ(view.ImageTopText(0), "");
  // The info text is kept as a placeholder and not as the number of bytes, whereas the bottom text
  // above already reads back as the real name.
  EXPECT_EQ(view.ImageInfoText(0), "$VNM_FILESIZE$");
  EXPECT_EQ(view.ImageFileSize(0), int64_t(fs::file_size(dir.file("a.bmp"))));
  // The exact date depends on when the fixture wrote the file, so the check only rules out a zero
  // or unset one.
  EXPECT_GT(view.ImageEditDate(0), 1.0);
  EXPECT_FALSE(view.HasImage(0));  // on demand
  EXPECT_EQ(view.GetDisplayText(0, 1), "a.bmp");
  EXPECT_EQ(view.SortKey(), vndtFilename);
  // The first entry is selected when nothing was.
  EXPECT_EQ(view.SelectedImage(), 0);
}

TEST_F(FillFolder, FillAppends) {
  TVNCustomMView view;
  Fill(view, false, false);
  // At least a.bmp and text.jpg are listed, so n is not 0 and the doubling below means something.
  // The same files are listed twice: a fill does not look for duplicates.
  const int n = view.ImageCount();
  Fill(view, false, false);
  EXPECT_EQ(view.ImageCount(), 2 * n);
  view.Clear();
  EXPECT_EQ(view.ImageCount(), 0);
  EXPECT_EQ(view.SelectedImage(), -1);
}

TEST_F(FillFolder, ProgressAndFinishOnlyWithoutLoadOnDemand) {
  for (bool onDemand : {true, false}) {
    SCOPED_TRACE(onDemand);
    TVNCustomMView view;
    std::vector<int> progress;
    int finished = 0;
    view.OnProgress = [&](TObject*, int per) { progress.push_back(per); };
    view.OnFinishWork = [&](TObject*) { ++finished; };
    // "*.bmp" matches three names in the folder, but .hidden.bmp is hidden and pipe.bmp is no
    // regular file, which leaves a.bmp as the single entry.
    view.FillFromDirectory(dir.path().string(), -1, false, "", false, "", false, onDemand, vndtNone, vndtNone,
                           vndtFilename, false, false, "*.bmp");
    if (onDemand) {
      EXPECT_TRUE(progress.empty());
      EXPECT_EQ(finished, 0);
      // With load on demand the task still reads vntFilling after the call has returned; only the
      // loading fill puts it back to vntUnknown.
      EXPECT_EQ(view.ProgressTask(), vntFilling);
      EXPECT_FALSE(view.HasImage(0));
    } else {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), 100);
      // Progress may repeat a value but must not go backwards.
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(finished, 1);
      EXPECT_EQ(view.ProgressTask(), vntUnknown);
      ASSERT_EQ(view.ImageCount(), 1);
      EXPECT_TRUE(view.HasImage(0));  // loaded during the fill
    }
  }
}

TEST_F(FillFolder, ImageAddEventDecidesAndAbortStopsAfterCurrentItem) {
  TVNCustomMView view;
  std::vector<std::string> offered;
  view.OnImageAdd = [&](TObject*, int idx, const std::string& name, bool isFolder, bool, int64_t size, TDateTime,
                        TDateTime, bool& allow) {
    // The event comes before the entry is appended, so the offered index equals the current count.
    EXPECT_EQ(idx, view.ImageCount());
    EXPECT_FALSE(isFolder);
    EXPECT_GT(size, 0);
    offered.push_back(name.substr(name.find_last_of('/') + 1));
    // Refusing an item drops just that one; the fill goes on to the next.
    allow = offered.back() != "notes.txt";
  };
  Fill(view, true, false);
  EXPECT_EQ(offered.size(), 5u);
  EXPECT_EQ(EntrySet(view).count("notes.txt"), 0u);
  EXPECT_EQ(view.ImageCount(), 4);

  TVNCustomMView stopped;
  int calls = 0;
  stopped.OnImageAdd = [&](TObject*, int, const std::string&, bool, bool, int64_t, TDateTime, TDateTime, bool&) {
    // Aborting inside the second call does not take back the item being offered: allow is left as
    // it came in, the second entry is still added, and no third call follows. That gives two calls
    // and two entries.
    if (++calls == 2) stopped.MIO()->SetAborting(true);
  };
  Fill(stopped, true, false);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stopped.ImageCount(), 2);
}

TEST_F(FillFolder, LoadedEntryParamsAndOriginalSize) {
  TVNCustomMView view;
  Fill(view, false, false, false, false, -1, "", "", "\"a.bmp\"");
  ASSERT_EQ(view.ImageCount(), 1);
  EXPECT_EQ(view.ImageOriginalWidth(0), 0);  // nothing known before loading
  int loaded = -1;
  view.OnImageLoaded = [&](TObject*, int idx) { loaded = idx; };
  ASSERT_TRUE(view.ObtainImageNow(0, false, false));
  EXPECT_EQ(loaded, 0);
  EXPECT_EQ(view.ImageSourceType(0), vnstDefault);
  TIOParams* p = view.MIO()->Params(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Width(), 8);
  EXPECT_EQ(p->Height(), 6);
  EXPECT_EQ(p->FileType(), ioBMP);
  EXPECT_EQ(view.ImageOriginalWidth(0), 8);
  EXPECT_EQ(view.ImageOriginalHeight(0), 6);
  TVNBitmap* b = view.GetTVNBitmap(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Width(), 8);
  // (7, 5) is the last pixel of the 8 x 6 image, so the check reaches the end of the decoded data.
  EXPECT_EQ(b->Pixels(7, 5).r, uint8_t(37));  // the red channel carries the seed
  view.ReleaseBitmap(0, false);
  // The view has one entry, so index 5 is out of range: the queries answer 0 and null and do not
  // throw. There is no bitmap to release after that.
  EXPECT_EQ(view.ImageOriginalWidth(5), 0);
  EXPECT_EQ(view.GetTVNBitmap(5), nullptr);
}

// What the registered reader of one type is asked, while a test watches it.
struct TReaderWatch {
  // The reader that was in force before the watch. WatchingRead forwards to it without a check, so
  // it must be set before the override is installed.
  TVNCodecHook real = nullptr;
  int calls = 0, paramsOnlyCalls = 0, bitmapsFilled = 0;
};
// One record shared by the hook and the test, since the hook is handed nothing but the codec call.
// It outlives a single case and has to be reset before each.
TReaderWatch& Watch() {
  static TReaderWatch w;
  return w;
}
// Calls are counted before forwarding, so a reader that throws is still counted. The bitmap can
// only be judged afterwards, when the real reader has had its chance to fill it.
void WatchingRead(TVNCodecCall& Call) {
  TReaderWatch& w = Watch();
  ++w.calls;
  if (Call.ParamsOnly) ++w.paramsOnlyCalls;
  w.real(Call);
  if (!Call.Bitmap.IsEmpty()) ++w.bitmapsFilled;
}

// ObtainImageNow with ParamsOnly asks the reader for the parameters only: no pixel is decoded
// and no image stored, yet the entry's record holds the file's size and type.
TEST_F(FillFolder, ParamsOnlyReadsNoPixels) {
  struct Case {
    const char* file;
    TIOFileType type;
  };
  for (const Case& c : {Case{"p.bmp", ioBMP}, Case{"p.png", ioPNG}, Case{"p.jpg", ioJPEG}}) {
    SCOPED_TRACE(c.file);
    if (!WriteImage(dir.file(c.file), 40, 30, c.type, 1)) continue;  // writer not built
    TVNCustomMView view;
    Fill(view, false, false, false, false, -1, "", "", std::string("\"") + c.file + "\"");
    ASSERT_EQ(view.ImageCount(), 1);
    int loaded = -1;
    view.OnImageLoaded = [&](TObject*, int idx) { loaded = idx; };
    // Looked up before the override goes in. Were WatchingRead itself stored as the real reader,
    // it would call itself without end. The assignment also sets the three counters back to 0.
    Watch() = TReaderWatch{VNCodecFor(c.type).Read};
    VNSetCodecOverride(TVNCodecEntry{.FileType = c.type, .Read = WatchingRead});
    const bool ok = view.ObtainImageNow(0, false, true);
    // An entry without functions takes the override away again. This stands before the checks
    // because a failing ASSERT leaves the test at once and would leave the watching reader in
    // place for later tests.
    VNSetCodecOverride(TVNCodecEntry{.FileType = c.type});
    EXPECT_TRUE(ok);
    EXPECT_EQ(Watch().calls, 1);
    EXPECT_EQ(Watch().paramsOnlyCalls, 1);
    EXPECT_EQ(Watch().bitmapsFilled, 0);
    EXPECT_EQ(loaded, 0);
    // OnImageLoaded has fired, yet no image is stored: the event also reports a load of parameters
    // only.
    EXPECT_FALSE(view.HasImage(0));
    TIOParams* p = view.MIO()->Params(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Width(), 40);
    EXPECT_EQ(p->Height(), 30);
    EXPECT_EQ(p->FileType(), c.type);
  }
  // A file that cannot be read fails as a load does.
  TVNCustomMView view;
  Fill(view, true, false, false, false, -1, "", "", "\"text.jpg\"");
  ASSERT_EQ(view.ImageCount(), 1);
  EXPECT_FALSE(view.ObtainImageNow(0, false, true));
}

TEST_F(FillFolder, ThumbnailStoreKeepsAReducedCopy) {
  ASSERT_TRUE(WriteImage(dir.file("wide.bmp"), 400, 200, ioBMP, 5));
  TVNCustomMView view;
  view.SetStoreType(vntThumb);
  Fill(view, false, false, false, false, -1, "", "", "\"wide.bmp\"");
  ASSERT_TRUE(view.ObtainImageNow(0, false, false));
  TVNBitmap* b = view.GetTVNBitmap(0);
  ASSERT_NE(b, nullptr);
  // The copy keeps the proportions: 400 x 200 is reduced by 4 to a width of 100, which gives a
  // height of 50. The original size is still reported from the file and not from the copy.
  EXPECT_EQ(b->Width(), 100);
  EXPECT_EQ(b->Height(), 50);
  view.ReleaseBitmap(0, false);
  EXPECT_EQ(view.ImageOriginalWidth(0), 400);
  EXPECT_EQ(view.ImageOriginalHeight(0), 200);
  // At full resolution the entry is loaded once more, as it is.
  b = view.GetTVNBitmap(0, true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Width(), 400);
  view.ReleaseBitmap(0, false);
}

// The thumbnail copy of an image with alpha: fully transparent pixels turn mid-grey before the
// reduction (their colour must not bleed into the copy), and the alpha channel is reduced along.
TEST_F(FillFolder, ThumbnailCopyGreysTransparentPixelsAndKeepsAlpha) {
  TVNBitmap src(400, 200, vn24RGB);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x) {
      // The left half is red and fully transparent, the right half blue and opaque. Red that
      // survived in the copy would show that the greying had been left out.
      src.SetPixels_vn24RGB(x, y, x < 200 ? CreateRGB(255, 0, 0) : CreateRGB(0, 0, 255));
      src.SetAlpha(x, y, x < 200 ? 0 : 255);
    }
  {
    auto io = TVarnixIO::CreateFromBitmap(src);
    io->SaveToFile(dir.file("half.png"), ioPNG);
    if (io->Aborting()) GTEST_SKIP() << "PNG writer not built";
  }
  TVNCustomMView view;
  view.SetStoreType(vntThumb);
  Fill(view, false, false, false, false, -1, "", "", "\"half.png\"");
  ASSERT_TRUE(view.ObtainImageNow(0, false, false));
  TVNBitmap* b = view.GetTVNBitmap(0);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Width(), 100);
  ASSERT_EQ(b->Height(), 50);
  ASSERT_TRUE(b->HasAlphaChannel());
  // Both samples lie far from the seam, which falls at column 50 of the copy, so no filter can mix
  // the halves there: column 10 comes from around source column 40, column 90 from around 360.
  const TRGB clear = b->Pixels(10, 25), opaque = b->Pixels(90, 25);
  EXPECT_EQ(clear.r, 128);
  EXPECT_EQ(clear.g, 128);
  EXPECT_EQ(clear.b, 128);
  EXPECT_EQ(b->Alpha(10, 25), 0);
  EXPECT_EQ(opaque.b, 255);
  EXPECT_EQ(b->Alpha(90, 25), 255);
  view.ReleaseBitmap(0, false);
}

// With rfNone the pixels of the thumbnail copy are stretched, but its alpha channel is still
// reduced by fast linear (a stretch would pick one column in four here: all transparent), and the
// fully transparent pixels turn mid-grey first as with any filter.
TEST_F(FillFolder, ThumbnailCopyWithoutFilterTakesAlphaByFastLinear) {
  TVNBitmap src(400, 200, vn24RGB);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x) {
      src.SetPixels_vn24RGB(x, y, CreateRGB(255, 0, 0));
      // The alpha runs 0, 85, 170, 255 and repeats every four columns. The reduction is also 4 to
      // 1, so each pixel of the copy covers one whole cycle, with a mean of 127.5.
      src.SetAlpha(x, y, uint8_t((x % 4) * 85));
    }
  {
    auto io = TVarnixIO::CreateFromBitmap(src);
    io->SaveToFile(dir.file("stripes.png"), ioPNG);
    if (io->Aborting()) GTEST_SKIP() << "PNG writer not built";
  }
  TVNBitmap expectedAlpha(100, 50, vn8g);
  // The reference is made from the source alpha with the filter the copy is expected to use, so
  // the test can compare value by value.
  _ResampleEx(*src.AlphaChannel(), expectedAlpha, rfFastLinear);

  TVNCustomMView view;
  view.SetStoreType(vntThumb);
  view.SetThumbnailResampleFilter(rfNone);
  Fill(view, false, false, false, false, -1, "", "", "\"stripes.png\"");
  ASSERT_TRUE(view.ObtainImageNow(0, false, false));
  TVNBitmap* b = view.GetTVNBitmap(0);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Width(), 100);
  ASSERT_EQ(b->Height(), 50);
  ASSERT_TRUE(b->HasAlphaChannel());
  EXPECT_FALSE(b->AlphaChannel()->Full());
  int sum = 0;
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) {
      ASSERT_EQ(b->Alpha(x, y), expectedAlpha.Pixels_vn8(x, y)) << x << "," << y;
      // One row is enough, since the source alpha does not depend on y.
      if (y == 25) sum += b->Alpha(x, y);
    }
  EXPECT_GT(sum, 100 * 100);  // about 127 on average; a stretch gives 0
  // The stretch took the transparent columns, which were greyed.
  EXPECT_EQ(b->Pixels(50, 25).r, 128);
  // Column 50 stems from source column 200, and 200 % 4 = 0 makes that one transparent. The source
  // has no green at all, so 128 here can only come from the greying.
  EXPECT_EQ(b->Pixels(50, 25).g, 128);
  view.ReleaseBitmap(0, false);
}

TEST_F(FillFolder, ThumbnailStoreDecodesJpegReduced) {
  if (!WriteImage(dir.file("photo.jpg"), 1600, 1200, ioJPEG, 6)) GTEST_SKIP() << "JPEG writer not built";
  TVNCustomMView view;
  view.SetStoreType(vntThumb);
  Fill(view, false, false, false, false, -1, "", "", "\"photo.jpg\"");
  ASSERT_TRUE(view.ObtainImageNow(0, false, false));
  TIOParams* p = view.MIO()->Params(0);
  ASSERT_NE(p, nullptr);
  // A scale above 1 shows that the decoder itself delivered a smaller picture. The original width
  // must nevertheless be the 1600 of the file and not the width that was decoded.
  EXPECT_GT(p->JPEG_Scale_Used(), 1);
  EXPECT_EQ(view.ImageOriginalWidth(0), 1600);
  TVNBitmap* b = view.GetTVNBitmap(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Width(), 100);
  EXPECT_EQ(b->Height(), 75);
  view.ReleaseBitmap(0, false);
}

// What a file that cannot be read shows, by display options.
TEST_F(FillFolder, FailedFilePictures) {
  struct Case {
    const char* name;
    TVNThumbnailOptionsEx options;
    bool question;  // the "?" picture (else an icon)
  };
  // The first row takes its options from a new view, so it follows the defaults should they
  // change.
  const Case cases[] = {
      {"default options: the document icon", TVNCustomMView().ThumbnailOptionsEx(), false},
      {"internal icons", TVNThumbnailOptionsEx{vntxEnableInternalIcons}, false},
      {"no icons: the question mark", TVNThumbnailOptionsEx{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVNCustomMView view;
    view.SetThumbnailOptionsEx(c.options);
    Fill(view, true, false, false, false, -1, "", "", "\"notes.txt\"");
    ASSERT_EQ(view.ImageCount(), 1);
    EXPECT_FALSE(view.ObtainImageNow(0, false, false));
    EXPECT_EQ(view.ImageSourceType(0), vnstFileIcon);
    // The entry holds the failure picture, so a contact sheet of the list draws it in its cell.
    EXPECT_TRUE(view.HasImage(0));
    TVNBitmap* stored = view.GetTVNBitmap(0);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Width(), 100);
    view.ReleaseBitmap(0, false);
    // The display picture is lent separately from the stored image above and has its own
    // counterpart, ReturnDisplayBitmap.
    TVNBitmap* pic = view.LendDisplayBitmap(0);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->Width(), 100);
    EXPECT_EQ(pic->Height(), 100);
    EXPECT_EQ(pic->Pixels(0, 0).r, 255);  // white ground
    // The "?" is drawn in 0x4E4E4E; the icons use other greys.
    int question = 0;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) {
        const TRGB p = pic->Pixels(x, y);
        if (p.r == 0x4E && p.g == 0x4E && p.b == 0x4E) ++question;
      }
    // The glyph must cover more than 100 pixels, so a few stray ones do not pass for it; for the
    // icons not a single pixel of that grey is allowed.
    if (c.question) EXPECT_GT(question, 100);
    else EXPECT_EQ(question, 0);
    view.ReturnDisplayBitmap(pic);
  }
}

TEST_F(FillFolder, WrongImageHandlerDrawsThePicture) {
  TVNCustomMView view;
  // The handler receives a bitmap that already has the thumbnail width and paints into it. Setting
  // handled makes the entry a vnstCustomImage in place of the file icon, but the load still counts
  // as failed.
  view.OnWrongImage = [](TObject*, TVNBitmap& bmp, int, bool& handled) {
    EXPECT_EQ(bmp.Width(), 100);
    bmp.Fill(double(clRed));
    handled = true;
  };
  Fill(view, true, false, false, false, -1, "", "", "\"notes.txt\"");
  EXPECT_FALSE(view.ObtainImageNow(0, false, false));
  EXPECT_EQ(view.ImageSourceType(0), vnstCustomImage);
  TVNBitmap* pic = view.LendDisplayBitmap(0);
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->Pixels(50, 50).r, 255);
  // The blue value matters as well: the usual white ground would also give 255 for red.
  EXPECT_EQ(pic->Pixels(50, 50).b, 0);
  view.ReturnDisplayBitmap(pic);
}

TEST(FillSelection, QueriesAndClicks) {
  TempDir dir;
  // Which file gets which index depends on the folder order, so the cases below speak of indexes
  // only and never of names.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(WriteImage(dir.file("f" + std::to_string(i) + ".bmp"), 2, 2, ioBMP, i));
  struct Click {
    int idx;
    bool ctrl, shift;
  };
  struct Case {
    const char* name;
    bool multi;
    std::vector<Click> clicks;
    std::vector<bool> multiSelecting;  // as each OnImageSelect saw it
    std::set<int> selected;
    int current;
  };
  // In the second case the selection grows from {1} to {1, 3} and {1, 3, 4}, then the last click
  // removes 1; the current entry is still 1, as it follows the click and not the selection. In the
  // ctrl+shift case the range starts at the entry clicked before, 2, and adds 2 to 4 while 0 stays
  // selected. Without multi-selection ctrl is ignored.
  const Case cases[] = {
      {"plain clicks", true, {{1, false, false}, {3, false, false}}, {false, false}, {3}, 3},
      {"ctrl adds and removes", true, {{1, false, false}, {3, true, false}, {4, true, false}, {1, true, false}},
       {false, true, true, true}, {3, 4}, 1},
      {"shift takes the range", true, {{1, false, false}, {4, false, true}}, {false, true}, {1, 2, 3, 4}, 4},
      {"ctrl+shift adds a range", true, {{0, false, false}, {2, true, false}, {4, true, true}},
       {false, true, true}, {0, 2, 3, 4}, 4},
      {"without multi-selection", false, {{1, false, false}, {3, true, false}}, {false, false}, {3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVNCustomMView view;
    view.FillFromDirectory(dir.path().string(), vnfAllImages);
    view.SetEnableMultiSelect(c.multi);
    std::vector<bool> seen;
    // MultiSelecting is sampled inside the event because it holds only while a click is handled;
    // after the clicks it reads false again.
    view.OnImageSelect = [&](TObject*, int) { seen.push_back(view.MultiSelecting()); };
    for (const Click& k : c.clicks) view.UserSelect(k.idx, k.ctrl, k.shift);
    EXPECT_EQ(seen, c.multiSelecting);
    EXPECT_FALSE(view.MultiSelecting());
    EXPECT_EQ(view.SelectedImage(), c.current);
    // The count is compared separately because the set built below would hide an index that is
    // listed twice.
    EXPECT_EQ(view.MultiSelectedImagesCount(), int(c.selected.size()));
    std::set<int> got;
    for (int i = 0; i < view.MultiSelectedImagesCount(); ++i) got.insert(view.MultiSelectedImages(i));
    EXPECT_EQ(got, c.selected);
    EXPECT_EQ(view.MultiSelectedImages(view.MultiSelectedImagesCount()), -1);
  }
  // Selecting from code raises nothing; -1 leaves no selection.
  TVNCustomMView view;
  view.FillFromDirectory(dir.path().string(), vnfAllImages);
  int events = 0;
  view.OnImageSelect = [&](TObject*, int) { ++events; };
  // The fill has already selected entry 0; setting 2 from code replaces that selection and does
  // not extend it, so the count stays at 1.
  view.SetSelectedImage(2);
  EXPECT_EQ(view.SelectedImage(), 2);
  EXPECT_EQ(view.MultiSelectedImagesCount(), 1);
  EXPECT_EQ(view.MultiSelectedImages(0), 2);
  view.SetSelectedImage(-1);
  EXPECT_EQ(view.MultiSelectedImagesCount(), 0);
  EXPECT_EQ(view.MultiSelectedImages(0), -1);
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace varnix::test
