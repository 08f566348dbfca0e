// Loading by file name and stream: dispatch, the event protocol, name::N, failures.
#include "tests/io/test_varnixio_support.h"
#include "VNTestUtil.h"

using namespace varnix;
using namespace vntest;

TEST_F(VarnixIOTest, LoadReportsWorkAndEndsWith100ThenFinish) {
  // Ten rows make each row worth 10 percent: row 3 reports 3 * 100 / 10 = 30, and the last row
  // reports 90.
  MakeImageFile(Path("a.bmp"), 20, 10);
  TRecordingIO io;
  TVNTask taskInFinish = vntSearching;
  // This handler replaces the earlier one, so it has to count Finished itself for the check below.
  io.OnFinishWork = [&](TObject*) {
    ++io.Finished;
    EXPECT_EQ(io.Progress.back(), 100) << "100 comes before the finish event";
    taskInFinish = io.ProgressTask();
  };
  ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  EXPECT_TRUE(HasPattern(*io.VNBitmap(), 20, 10));
  EXPECT_EQ(io.Kinds, (std::vector<int>{0, 1}));
  // The reader noted the task while it was running; by the time the call returns the task is back
  // to vntUnknown.
  EXPECT_EQ(Fake().TaskSeen.load(), vntLoading);
  EXPECT_EQ(io.ProgressTask(), vntUnknown);
  EXPECT_EQ(io.Finished, 1);
  // Whole percent steps of 10 per row, then the final 100.
  EXPECT_EQ(io.Progress, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(io.Params().Filename(), Path("a.bmp"));
  EXPECT_EQ(io.Params().FileType(), ioBMP);
  // Filling the bitmap from a file does not count as a change by the user of the component.
  EXPECT_FALSE(io.VNBitmap()->Modified());
}

TEST_F(VarnixIOTest, AbortFromProgressStopsTheReaderAtItsNextRow) {
  // Fifty rows make each row worth 2 percent, so row 15 gives 15 * 100 / 50 = 30 and sets off the
  // abort.
  MakeImageFile(Path("a.bmp"), 8, 50);
  TRecordingIO io;
  io.OnProgress = [&](TObject*, int per) {
    io.Progress.push_back(per);
    // Also true for the closing 100, where setting the flag again changes nothing.
    if (per >= 30) io.SetAborting(true);
  };
  EXPECT_FALSE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(Fake().RowsRead.load(), 16) << "rows 0..15 report 0..30; the 30 answers false";
  EXPECT_EQ(io.Finished, 1) << "OnFinishWork still fires";
  EXPECT_EQ(io.Progress.back(), 100);
  EXPECT_EQ(io.ProgressTask(), vntUnknown);
}

TEST_F(VarnixIOTest, BadDataAnswersFalseWithoutException) {
  // The signature is right and the rest is not, so the failure comes from the reader and not from
  // a choice of type.
  WriteAll(Path("bad.bmp"), "BMxx this is no image at all");
  TRecordingIO io;
  EXPECT_FALSE(io.LoadFromFile(Path("bad.bmp"), ioBMP));
  EXPECT_TRUE(io.Aborting());
  // The reader was started, so the rejected load has the normal pair of start and finish instead
  // of the lone 8 of a load that finds nothing.
  EXPECT_EQ(io.Kinds, (std::vector<int>{0, 1}));
}

TEST_F(VarnixIOTest, CodecExceptionStillFinishesWorkAndReachesTheCaller) {
  MakeImageFile(Path("a.bmp"), 4, 4);
  Fake().Throw = true;
  TRecordingIO io;
  // On the calling thread the exception travels on after the work is closed, so the checks below
  // find a finished state. On a worker it would end as the abort flag.
  EXPECT_THROW(io.LoadFromFile(Path("a.bmp"), ioBMP), EVNException);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Kinds, (std::vector<int>{0, 1}));
  EXPECT_EQ(io.Finished, 1);
  EXPECT_EQ(io.ProgressTask(), vntUnknown);
}

TEST_F(VarnixIOTest, MissingFileByIdRaisesAndLeavesAborting) {
  TRecordingIO io;
  // With an explicit type the file is opened directly and the open error is raised. Asking for the
  // type by content, with ioUnknown, answers false for a missing file instead.
  EXPECT_THROW(io.LoadFromFile(Path("missing.bmp"), ioBMP), EInOutError);
  EXPECT_TRUE(io.Aborting());
  // Through the extension with a content check, the open error reaches the caller too.
  EXPECT_THROW(io.LoadFromFile(Path("missing.bmp"), true), EInOutError);
  EXPECT_TRUE(io.Aborting());
}

// A bitmap kept in its temporary file whose rows the file system refuses (full disk, quota): the
// load fails and says so; it never answers success with blank rows.
TEST_F(VarnixIOTest, RowsTheTemporaryFileRefusesFailTheLoad) {
  // A row takes 1024 * 3 = 3072 bytes, so the whole image needs 786432 bytes, far above the limit
  // of 65536 set below.
  MakeImageFile(Path("big.bmp"), 1024, 256);
  TRecordingIO io;
  // The file is made before the limit (its length is limited too); the reader's allocation of the
  // same shape keeps it.
  io.VNBitmap()->SetMinFileSize(0);
  ASSERT_TRUE(io.VNBitmap()->Allocate(1024, 256, vn24RGB));
  // If the bitmap were in memory, the file size limit would not touch its rows and the test would
  // prove nothing.
  ASSERT_EQ(io.VNBitmap()->Location(), vnFile);
  {
    // The limit lives only in this block, so it is gone before the checks that follow.
    test::FileSizeLimit limit(64 * 1024);  // rows from about 21 on cannot be written back
    // Both ways of failing are accepted, the answer false or an exception; only a load that
    // answers true is wrong.
    try {
      EXPECT_FALSE(io.LoadFromFile(Path("big.bmp"), ioBMP));
    } catch (const EVNException& e) {
      // rfind with position 0 is a test for the beginning of the text, so the rest of the message
      // may vary.
      EXPECT_EQ(std::string(e.what()).rfind("Write Error", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Finished, 1);
  // The reader gave up on the way instead of running through all rows after the first refusal.
  EXPECT_LT(Fake().RowsRead.load(), 256);
}

// Failures that find nothing to load: no exception, Aborting true, FinishWork(8) only.
TEST_F(VarnixIOTest, NothingToLoadFinishesWithKind8) {
  WriteAll(Path("text.txt"), "just some text, no picture here");
  struct TCase {
    const char* What;
    std::function<bool(TVarnixIO&)> Load;
  };
  // The cases differ in where the search ends: no file, no known content or extension, a name that
  // is no local file, or a type without a reader.
  const std::vector<TCase> cases = {
      {"missing file, type by content", [&](TVarnixIO& io) { return io.LoadFromFile(Path("none.bmp"), ioUnknown); }},
      {"unknown content", [&](TVarnixIO& io) { return io.LoadFromFile(Path("text.txt"), ioUnknown); }},
      {"unknown extension", [&](TVarnixIO& io) { return io.LoadFromFile(Path("text.txt"), false); }},
      {"unknown extension and content", [&](TVarnixIO& io) { return io.LoadFromFile(Path("text.txt"), true); }},
      {"empty name", [&](TVarnixIO& io) { return io.LoadFromFile(std::string(), ioUnknown); }},
      {"URL", [&](TVarnixIO& io) { return io.LoadFromFile(std::string("https://example.com/a.jpg"), false); }},
      {"portable device", [&](TVarnixIO& io) { return io.LoadFromFile(std::string("WPD:/dev/a.jpg"), ioJPEG); }},
      {"reader not built", [&](TVarnixIO& io) { return io.LoadFromFile(Path("text.txt"), ioJP2); }},
      {"stream of unknown content", [&](TVarnixIO& io) {
         TMemoryStream s;
         s.WriteBuffer("hello world, hello world", 24);
         // Writing left the position at the end, where there would be nothing to examine.
         s.SetPosition(0);
         return io.LoadFromStream(s, ioUnknown);
       }},
  };
  for (const auto& c : cases) {
    TRecordingIO io;
    EXPECT_FALSE(c.Load(io)) << c.What;
    EXPECT_TRUE(io.Aborting()) << c.What;
    // The 8 stands alone because no start was reported, unlike the 1 that closes a load.
    EXPECT_EQ(io.Kinds, (std::vector<int>{8})) << c.What;
    EXPECT_EQ(io.Finished, 1) << c.What;
    // No reader ran, so the closing 100 is the only progress.
    EXPECT_EQ(io.Progress, (std::vector<int>{100})) << c.What;
  }
}

TEST_F(VarnixIOTest, LoadFromFileFormatZeroAnswersFalseAtOnce) {
  MakeImageFile(Path("a.bmp"), 3, 3);
  TRecordingIO io;
  EXPECT_FALSE(io.LoadFromFileFormat(Path("a.bmp"), ioUnknown));
  EXPECT_TRUE(io.Aborting());
  // Not even the 8 is reported, which sets this method apart from LoadFromFile with ioUnknown.
  EXPECT_TRUE(io.Kinds.empty());
  // The abort flag left by the first call does not stop the next load.
  EXPECT_TRUE(io.LoadFromFileFormat(Path("a.bmp"), ioBMP));
}

TEST_F(VarnixIOTest, TypeByExtensionByContentAndAuto) {
  MakeImageFile(Path("a.bmp"), 5, 4);
  // The same bytes under a name without an extension, so only the content can give the type.
  std::filesystem::copy_file(Path("a.bmp"), Path("noext"));
  {
    TVarnixIO io;
    EXPECT_TRUE(io.LoadFromFile(Path("a.bmp"), false));
    EXPECT_EQ(io.Params().FileType(), ioBMP);
  }
  {
    TVarnixIO io;
    EXPECT_FALSE(io.LoadFromFile(Path("noext"), false)) << "no extension, no content check";
    EXPECT_TRUE(io.LoadFromFile(Path("noext"), true));
    EXPECT_TRUE(HasPattern(*io.VNBitmap(), 5, 4));
  }
  {
    TVarnixIO io;
    EXPECT_TRUE(io.LoadFromFileAuto(Path("noext")));
    EXPECT_TRUE(io.LoadFromFile(Path("noext"), ioUnknown));
  }
}

// The extension names a format whose reader rejects the data: with the content check the file
// is loaded again with the type found by content.
TEST_F(VarnixIOTest, CheckUnknownRetriesWithTheTypeFoundByContent) {
  // Stands for a PNG reader that refuses its data, whatever the file holds.
  VNSetCodecOverride(TVNCodecEntry{.FileType = ioPNG, .Read = &RejectingRead});
  MakeImageFile(Path("a.bmp"), 6, 2);
  std::filesystem::copy_file(Path("a.bmp"), Path("really-a-bmp.png"));
  TRecordingIO io;
  EXPECT_FALSE(io.LoadFromFile(Path("really-a-bmp.png"), false));
  // The first load has left its own pair of kinds, which would spoil the exact list below.
  io.ClearRecords();
  EXPECT_TRUE(io.LoadFromFile(Path("really-a-bmp.png"), true));
  EXPECT_EQ(io.Params().FileType(), ioBMP);
  // Two complete rounds: the first pair belongs to the rejected PNG attempt, the second to the
  // load as BMP.
  EXPECT_EQ(io.Kinds, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_TRUE(HasPattern(*io.VNBitmap(), 6, 2));
}

// name::N loads the name with ImageIndex N, except when the whole name is an existing file.
TEST_F(VarnixIOTest, FrameSuffixSetsImageIndex) {
  MakeImageFile(Path("a.bmp"), 2, 2);
  MakeImageFile(Path("b::3.bmp"), 3, 3);
  struct TCase {
    std::string Name;
    int Index;       // ImageIndex after the load (it starts at 7)
    bool Loads;
  };
  const std::vector<TCase> cases = {
      {Path("a.bmp::2"), 2, true},
      {Path("a.bmp::0"), 0, true},
      {Path("a.bmp::x"), 0, true},
      {Path("a.bmp::"), 0, true},
      {Path("a.bmp::2::5"), 0, true},  // split at the first "::": "2::5" is no number
      {Path("b::3.bmp"), 7, true},     // a real file whose name contains "::"
      {Path("b::4.bmp"), 0, false},    // no such file: "b" with a non-number index
  };
  for (const auto& c : cases) {
    // Both overloads have to split the name, so each case runs through both.
    for (bool byId : {false, true}) {
      TVarnixIO io;
      // Seven appears in no suffix, so an index left alone can be told from one that was set to 0
      // or 2.
      io.Params().SetImageIndex(7);
      // The type of the second argument picks the overload: a file type id asks for the content, a
      // bool goes by the extension.
      const bool loaded = byId ? io.LoadFromFile(c.Name, ioUnknown) : io.LoadFromFile(c.Name, false);
      EXPECT_EQ(loaded, c.Loads) << c.Name << (byId ? " by content" : " by extension");
      EXPECT_EQ(io.Params().ImageIndex(), c.Index) << c.Name;
      // The stored name has lost its suffix, except for the real file, which keeps its "::".
      if (loaded) EXPECT_EQ(io.Params().Filename(), c.Name == Path("b::3.bmp") ? c.Name : Path("a.bmp"));
    }
  }
}

TEST_F(VarnixIOTest, LoadFromStreamByContentAndById) {
  TVNBitmap src;
  FillPattern(src, 7, 3);
  TMemoryStream s;
  {
    TVarnixIO io;
    io.SetAttachedVNBitmap(&src);
    io.SaveToStream(s, ioBMP);
    ASSERT_FALSE(io.Aborting());
  }
  for (TIOFileType id : {ioUnknown, ioBMP}) {
    // Needed on each pass, since the save and the previous load have moved the position.
    s.SetPosition(0);
    TRecordingIO io;
    EXPECT_TRUE(io.LoadFromStream(s, id));
    EXPECT_TRUE(HasPattern(*io.VNBitmap(), 7, 3));
    // A stream has no name, so the parameters must not show one.
    EXPECT_EQ(io.Params().Filename(), "");
    EXPECT_EQ(io.Params().FileType(), ioBMP);
    EXPECT_EQ(io.Kinds, (std::vector<int>{0, 1}));
  }
}

TEST_F(VarnixIOTest, PluginEntryLoadsThroughItsReadFunction) {
  MakeImageFile(Path("a.bmp"), 4, 5);
  // The content is that of the BMP test image and only the extension is the plug-in's, so
  // kPluginId below proves that the table entry was found by extension.
  std::filesystem::copy_file(Path("a.bmp"), Path("a.vnxt"));
  TRecordingIO io;
  EXPECT_TRUE(io.LoadFromFile(Path("a.vnxt"), false));
  EXPECT_EQ(io.Params().FileType(), kPluginId);
  EXPECT_EQ(io.Params().Filename(), Path("a.vnxt"));
  EXPECT_TRUE(HasPattern(*io.VNBitmap(), 4, 5));
  EXPECT_EQ(io.Kinds, (std::vector<int>{0, 1}));
  EXPECT_EQ(io.Progress.back(), 100);
}

TEST_F(VarnixIOTest, MaskBecomesAlphaChannelAndBmpKeepsNoOldAlpha) {
  MakeImageFile(Path("a.bmp"), 16, 2);
  TVarnixIO io;
  io.VNBitmap()->Allocate(16, 2, vn24RGB, -1, 100);  // an old alpha channel
  ASSERT_TRUE(io.VNBitmap()->HasAlphaChannel());
  ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  EXPECT_FALSE(io.VNBitmap()->HasAlphaChannel()) << "BMP loads drop the previous alpha";
  EXPECT_FALSE(io.Params().BMP_HandleTransparency());

  // Set only for the second load, so that the first one shows the old channel being dropped with
  // nothing in its place.
  Fake().DeliverMask = true;
  ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  TVNBitmap* alpha = io.VNBitmap()->AlphaChannelOpt();
  // An ASSERT, because the checks after it use the pointer.
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->PixelFormat(), vn8g);
  EXPECT_EQ(alpha->Width(), 16);
  // The mask value is eight times the column: column 15 gives 120, which still fits a byte.
  for (int x = 0; x < 16; ++x) EXPECT_EQ(io.VNBitmap()->Alpha(x, 1), uint8_t(x * 8)) << x;
  // The flag was false after the load without a mask, so it follows what the reader delivered.
  EXPECT_TRUE(io.Params().BMP_HandleTransparency());
}

TEST_F(VarnixIOTest, PngBackgroundTravelsBothWays) {
  // The codec entry is given a plain function, which cannot capture anything, so the reader works
  // on the call record alone.
  struct TPng {
    static void Read(TVNCodecCall& c) {
      // The reader sees the component's background and hands back the file's.
      EXPECT_EQ(c.Params.PNG_Background(), TColor2TRGB(0x00112233));
      c.Params.SetPNG_Background(CreateRGB(1, 2, 3));
      c.Bitmap.Allocate(1, 1, vn24RGB);
    }
  };
  VNSetCodecOverride(TVNCodecEntry{.FileType = ioPNG, .Read = &TPng::Read});
  TVarnixIO io;
  io.SetBackground(0x00112233);
  TMemoryStream s;
  // Eight bytes of PNG signature and five of filler are enough, as the reader above does not touch
  // the stream.
  s.WriteBuffer("\x89PNG\r\n\x1a\n-----", 13);
  s.SetPosition(0);
  EXPECT_TRUE(io.LoadFromStream(s, ioPNG));
  // The colour set by the reader has come back through the parameters and replaced the one set
  // before the load.
  EXPECT_EQ(io.Background(), RGBColor(1, 2, 3));
}

TEST_F(VarnixIOTest, AutoAdjustDPIAfterLoad) {
  MakeImageFile(Path("a.bmp"), 40, 20);
  Fake().SetDpiX = 100;
  Fake().SetDpiY = 200;
  TVarnixIO io;
  io.SetAutoAdjustDPI(true);
  ASSERT_TRUE(io.LoadFromFile(Path("a.bmp"), ioBMP));
  EXPECT_EQ(io.VNBitmap()->Width(), 40);
  // The image is wider than high, so the height gives way: 20 * 100 / 200 = 10, and both
  // resolutions become 100.
  EXPECT_EQ(io.VNBitmap()->Height(), 10);
  EXPECT_EQ(io.Params().DpiX(), 100);
  EXPECT_EQ(io.Params().DpiY(), 100);
  EXPECT_EQ(io.Params().Height(), 10);
}

TEST_F(VarnixIOTest, NoBitmapOrEmptyBitmapChecks) {
  TVarnixIO io;
  io.SetAttachedVNBitmap(nullptr);
  // The file was never made, yet there is no open error: the missing bitmap is noticed before the
  // file is opened.
  EXPECT_FALSE(io.LoadFromFile(Path("a.bmp"), ioBMP)) << "no bitmap at all";
  try {
    // In the same state this method raises, where the general load above only answers false.
    io.LoadFromFileBMP(Path("a.bmp"));
    FAIL() << "no exception";
  } catch (const EVNException& e) {
    EXPECT_STREQ(e.what(), "Bitmap is not valid");
  }
}

TEST_F(VarnixIOTest, StartWorkRejectsUnknownKinds) {
  TVarnixIO io;
  // The odd numbers up to 7 belong to FinishWork and 8 is the finish without a start, so none of
  // them may open any work.
  for (int kind : {1, 3, 5, 7, 8}) {
    try {
      io.StartWork(kind);
      FAIL() << "kind " << kind;
    } catch (const EVNException& e) {
      EXPECT_STREQ(e.what(), "Unexpected Error (#11021)");
    }
  }
  const std::vector<std::pair<int, TVNTask>> kinds = {
      {0, vntLoading}, {2, vntSaving}, {4, vntAcquisition}, {6, vntOtherIO}};
  for (const auto& [kind, task] : kinds) {
    io.StartWork(kind);
    EXPECT_EQ(io.ProgressTask(), task);
    // Each start is closed by its own number plus one, which sets the task back before the next
    // start.
    io.FinishWork(kind + 1);
    EXPECT_EQ(io.ProgressTask(), vntUnknown);
  }
}

TEST_F(VarnixIOTest, VectorFormatsNeedTheirModule) {
  // The file exists, so the exception can only be about the module and not about opening.
  WriteAll(Path("a.vnv"), "VNV5 objects");
  TVarnixIO io;
  try {
    io.LoadFromFile(Path("a.vnv"), ioVNV);
    FAIL() << "no exception";
  } catch (const EVNException& e) {
    EXPECT_STREQ(e.what(), "DODavu is Unavailable");
  }
}

TEST_F(VarnixIOTest, BitmapReadAndWriteGoThroughTheComponent) {
  TVNBitmap src;
  FillPattern(src, 9, 4);
  TIOParams params;
  params.SetDpiX(150);
  ASSERT_TRUE(src.Write(Path("w.bmp"), &params));
  // Write has filled in the type and the name, neither of which was set by the caller.
  EXPECT_EQ(params.FileType(), ioBMP);
  EXPECT_EQ(params.Filename(), Path("w.bmp"));

  TVNBitmap dst;
  int changed = 0;
  dst.OnChanged = [&](TObject*) { ++changed; };
  std::vector<int> progress;
  dst.OnProgress = [&](TObject* sender, int per) {
    // The events come under the bitmap's own name, so a handler never sees the component that does
    // the work.
    EXPECT_EQ(sender, &dst);
    progress.push_back(per);
  };
  TIOParams got;
  ASSERT_TRUE(dst.Read(Path("w.bmp"), &got));
  EXPECT_TRUE(HasPattern(dst, 9, 4));
  EXPECT_EQ(dst.Filename(), Path("w.bmp"));
  EXPECT_EQ(dst.FileType(), ioBMP);
  EXPECT_EQ(got.FileType(), ioBMP);
  EXPECT_EQ(got.Width(), 9);
  // The number of change events is left open; one is enough.
  EXPECT_GE(changed, 1);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);

  // For an absent file Read answers false and raises nothing.
  EXPECT_FALSE(dst.Read(Path("missing-file.xyz")));
  TMemoryStream s;
  ASSERT_TRUE(src.SaveToStream(s, ioBMP));
  TVNBitmap fromMemory;
  // This overload takes a block of memory and no type, so the format is found from the bytes.
  EXPECT_TRUE(fromMemory.Read(s.Memory(), s.Size()));
  EXPECT_TRUE(HasPattern(fromMemory, 9, 4));
}

// AdjustDPI resamples to equal resolutions along the shorter side; nearest sampling keeps the
// pattern's rows and columns, and the alpha channel follows.
TEST_F(VarnixIOTest, AdjustDPIEqualisesResolution) {
  struct TCase {
    int W, H, DpiX, DpiY;
    int NewW, NewH, NewDpiX, NewDpiY;
  };
  const std::vector<TCase> cases = {
      {40, 20, 100, 200, 40, 10, 100, 100},  // wider than high: the height changes
      {20, 40, 100, 200, 40, 40, 200, 200},  // otherwise the width changes
      {20, 20, 300, 150, 10, 20, 150, 150},  // square counts as "otherwise"
      {30, 10, 72, 72, 30, 10, 72, 72},      // equal resolutions: nothing to do
  };
  for (const auto& c : cases) {
    TVarnixIO io;
    TVNBitmap& b = *io.VNBitmap();
    FillPattern(b, c.W, c.H);
    // Each alpha value holds its column. The widest case has 40 columns, so the cast to a byte
    // loses nothing and the channel can be checked like the colours.
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) b.SetAlpha(x, y, uint8_t(x));
    // No load has run, so the size and the resolution that AdjustDPI works from are set by hand.
    io.Params().SetWidth(c.W);
    io.Params().SetHeight(c.H);
    io.Params().UpdateDpi(c.DpiX, c.DpiY);
    io.AdjustDPI();
    EXPECT_EQ(b.Width(), c.NewW) << c.W << "x" << c.H;
    EXPECT_EQ(b.Height(), c.NewH) << c.W << "x" << c.H;
    EXPECT_EQ(io.Params().Width(), c.NewW);
    EXPECT_EQ(io.Params().Height(), c.NewH);
    EXPECT_EQ(io.Params().DpiX(), c.NewDpiX);
    EXPECT_EQ(io.Params().DpiY(), c.NewDpiY);
    ASSERT_NE(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b.AlphaChannelOpt()->Width(), c.NewW);
    EXPECT_EQ(b.AlphaChannelOpt()->Height(), c.NewH);
    for (int y = 0; y < c.NewH; ++y) {
      for (int x = 0; x < c.NewW; ++x) {
        // Maps a pixel back to its source, rounding down. From 20 columns to 10, column 3 comes
        // from 3 * 20 / 10 = 6; from 20 to 40, column 5 comes from 5 * 20 / 40 = 2.
        const int sx = int(int64_t(x) * c.W / c.NewW), sy = int(int64_t(y) * c.H / c.NewH);
        const uint8_t* row = b.ScanLine(y);
        // ASSERT ends the test at the first wrong pixel instead of reporting hundreds of them.
        ASSERT_EQ(row[x * 3], PixB(sx, sy));
        ASSERT_EQ(row[x * 3 + 1], PixG(sx, sy));
        // The alpha must come from the same source column as the colours, or the two would drift
        // apart.
        ASSERT_EQ(b.Alpha(x, y), uint8_t(sx));
      }
    }
  }
}

// A file may claim absurd resolutions; the adjustment then leaves the image alone.
TEST_F(VarnixIOTest, AdjustDPIRefusesBogusRatios) {
  TVarnixIO io;
  FillPattern(*io.VNBitmap(), 2000, 1000);
  io.Params().SetWidth(2000);
  io.Params().SetHeight(1000);
  // By the rule for wide images the new height would be 1000 * 60000 / 2 = 30 million rows, so the
  // size has to stay as it is.
  io.Params().UpdateDpi(60000, 2);
  io.AdjustDPI();
  EXPECT_EQ(io.VNBitmap()->Width(), 2000);
  EXPECT_EQ(io.VNBitmap()->Height(), 1000);
}
