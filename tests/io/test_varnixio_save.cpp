// Saving: writer choice by extension and record, atomic replacement, failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image/VNSettings.h"
#include "tests/io/test_varnixio_support.h"

using namespace varnix;
using namespace vntest;

TEST_F(VarnixIOTest, SaveAndLoadRoundTrip) {
  TRecordingIO io;
  FillPattern(*io.VNBitmap(), 13, 7);
  io.SaveToFile(Path("out.bmp"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(io.Kinds, (std::vector<int>{2, 3}));
  EXPECT_EQ(io.Progress.back(), 100);
  EXPECT_EQ(io.ProgressTask(), vntUnknown);
  EXPECT_EQ(io.Params().Filename(), Path("out.bmp"));
  EXPECT_EQ(io.Params().FileType(), ioBMP);
  EXPECT_EQ(Listing(), (std::set<std::string>{"out.bmp"})) << "no temporary file is left";

  TVarnixIO back;
  ASSERT_TRUE(back.LoadFromFile(Path("out.bmp"), false));
  EXPECT_TRUE(HasPattern(*back.VNBitmap(), 13, 7));
}

// The writer follows the extension, then the record's FileType, then JPEG.
TEST_F(VarnixIOTest, WriterChoiceByExtensionRecordAndDefault) {
  struct TCase {
    std::string Name;
    TIOFileType RecordType;
    const char* Written;  // first bytes of the file, null when nothing may be written
  };
  const std::vector<TCase> cases = {
      {"a.bmp", ioUnknown, "BMvx"},
      {"a.DIB", ioUnknown, "BMvx"},
      {"a.unknownext", ioBMP, "BMvx"},     // the format the image was loaded from
      {"a.unknownext", ioUnknown, "JPEG"}, // JPEG for a new image
      {"a.jpg", ioBMP, "JPEG"},            // the extension wins over the record
      {"a.cur", ioUnknown, nullptr},       // cursors can only be read
      {"a.cur", ioBMP, nullptr},
      {"a.jp2", ioBMP, nullptr},           // a writer that is not built
      {"a.pdf", ioUnknown, "%PDF"},        // document formats write their own kind, never JPEG bytes
      {"a.PS", ioUnknown, "%!PS"},
      {"a.pdf", ioBMP, "%PDF"},
      {"a.eps", ioBMP, "%!PS"},
      {"a.vnxt", ioUnknown, "BMvx"},       // a plug-in format found by the table
  };
  for (const auto& c : cases) {
    TVarnixIO io;
    FillPattern(*io.VNBitmap(), 4, 4);
    io.Params().SetFileType(c.RecordType);
    io.SaveToFile(Path(c.Name), 0);
    EXPECT_EQ(!io.Aborting(), c.Written != nullptr) << c.Name;
    EXPECT_EQ(std::filesystem::exists(Path(c.Name)), c.Written != nullptr) << c.Name;
    if (c.Written) EXPECT_EQ(ReadAll(Path(c.Name)).substr(0, 4), c.Written) << c.Name;
    EXPECT_EQ(Listing().size(), c.Written ? 1u : 0u) << c.Name << ": no stray files";
    std::filesystem::remove(Path(c.Name));
  }
}

TEST_F(VarnixIOTest, EmptyNameDoesNothing) {
  TRecordingIO io;
  FillPattern(*io.VNBitmap(), 2, 2);
  io.SaveToFile(std::string());
  EXPECT_TRUE(io.Kinds.empty());
  EXPECT_TRUE(Listing().empty());
}

TEST_F(VarnixIOTest, SavingWithoutImageRaises) {
  TVarnixIO io;
  try {
    io.SaveToFile(Path("x.bmp"));
    FAIL() << "no exception";
  } catch (const EVNException& e) {
    EXPECT_STREQ(e.what(), "Bitmap is not valid");
  }
  EXPECT_TRUE(Listing().empty());
}

// A failed save leaves the old file as it was, and no partial or temporary file.
TEST_F(VarnixIOTest, FailedSaveKeepsTheOldFile) {
  struct TCase {
    const char* What;
    std::string Name;
    int AbortAtRow;
    bool Throw;
  };
  const std::vector<TCase> cases = {
      {"writer aborts halfway", "old.bmp", 5, false},
      {"writer raises", "old.bmp", -1, true},
      {"abort flag at the first row", "old.bmp", 0, false},
      {"plug-in writer aborts", "old.vnxt", 3, false},
      {"plug-in writer writes nothing", "old.vnxs", -1, false},
  };
  for (const auto& c : cases) {
    WriteAll(Path(c.Name), "the old picture");
    Fake().AbortAtRow = c.AbortAtRow;
    Fake().Throw = c.Throw;
    TVarnixIO io;
    FillPattern(*io.VNBitmap(), 10, 10);
    if (c.Throw) EXPECT_THROW(io.SaveToFile(Path(c.Name)), EVNException) << c.What;
    else io.SaveToFile(Path(c.Name));
    EXPECT_TRUE(io.Aborting()) << c.What;
    EXPECT_EQ(ReadAll(Path(c.Name)), "the old picture") << c.What;
    EXPECT_EQ(Listing(), (std::set<std::string>{c.Name})) << c.What;
    std::filesystem::remove(Path(c.Name));
  }
}

// A picture kept in its temporary file whose rows can no longer be read back: the save fails and
// the old file stays, rather than a file with blank rows replacing it.
TEST_F(VarnixIOTest, PictureRowsThatCannotBeReadFailTheSave) {
  WriteAll(Path("old.bmp"), "the old picture");
  TVarnixIO io;
  TVNBitmap& b = *io.VNBitmap();
  b.SetMinFileSize(0);
  FillPattern(b, 64, 64);
  ASSERT_EQ(b.Location(), vnFile);
  b.ScanLine(0);  // the last row written goes back to the file
  ASSERT_EQ(ftruncate(b.MemMap().Handle(), b.RowLen() * 10), 0);  // the file loses most rows
  try {
    io.SaveToFile(Path("old.bmp"));
  } catch (const EVNException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Read Error", 0), 0u) << e.what();
  }
  EXPECT_TRUE(io.Aborting());
  EXPECT_TRUE(ReadAll(Path("old.bmp")) == "the old picture") << "the old file was replaced";
  EXPECT_EQ(Listing(), (std::set<std::string>{"old.bmp"}));
  EXPECT_LT(Fake().RowsWritten.load(), 64);
}

TEST_F(VarnixIOTest, AbortFromProgressFailsTheSave) {
  WriteAll(Path("old.bmp"), "old");
  TVarnixIO io;
  FillPattern(*io.VNBitmap(), 4, 40);
  io.OnProgress = [&](TObject*, int per) {
    if (per >= 50) io.SetAborting(true);
  };
  io.SaveToFile(Path("old.bmp"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(ReadAll(Path("old.bmp")), "old");
  EXPECT_LT(Fake().RowsWritten.load(), 40);
}

TEST_F(VarnixIOTest, SuccessfulSaveReplacesAndKeepsPermissions) {
  WriteAll(Path("keep.bmp"), "old");
  ASSERT_EQ(::chmod(Path("keep.bmp").c_str(), 0640), 0);
  std::filesystem::create_symlink("keep.bmp", Path("link.bmp"));
  TVarnixIO io;
  FillPattern(*io.VNBitmap(), 3, 3);
  io.SaveToFile(Path("link.bmp"));
  ASSERT_FALSE(io.Aborting());
  EXPECT_TRUE(std::filesystem::is_symlink(Path("link.bmp"))) << "the link stays a link";
  struct stat st {};
  ASSERT_EQ(::stat(Path("keep.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  TVarnixIO back;
  ASSERT_TRUE(back.LoadFromFile(Path("keep.bmp"), ioBMP));
  EXPECT_TRUE(HasPattern(*back.VNBitmap(), 3, 3));
  EXPECT_EQ(Listing(), (std::set<std::string>{"keep.bmp", "link.bmp"}));
}

// What a FIFO's read end holds once every writer has gone (opened before the save so that the
// writer's open does not wait; the pictures here stay far below the pipe's capacity).
static std::string DrainFifo(int Fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(Fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  return got;
}

// A name that exists and is not a regular file is written to, never replaced: directly or
// through a link, and only once the picture is complete.
TEST_F(VarnixIOTest, SaveWritesIntoAFifoInsteadOfReplacingIt) {
  struct TCase {
    const char* What;
    const char* Name;  // the name saved to
    bool Throw;
  };
  const std::vector<TCase> cases = {
      {"FIFO", "pipe.bmp", false},
      {"link to a FIFO", "link.bmp", false},
      {"failing writer", "pipe.bmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(::mkfifo(Path("pipe.bmp").c_str(), 0600), 0);
    std::filesystem::create_symlink("pipe.bmp", Path("link.bmp"));
    const int rd = ::open(Path("pipe.bmp").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    Fake().Throw = c.Throw;
    TVarnixIO io;
    FillPattern(*io.VNBitmap(), 5, 3);
    if (c.Throw) EXPECT_THROW(io.SaveToFile(Path(c.Name)), EVNException);
    else io.SaveToFile(Path(c.Name));
    EXPECT_EQ(io.Aborting(), c.Throw);
    const std::string got = DrainFifo(rd);
    ::close(rd);
    if (c.Throw) {
      EXPECT_EQ(got, "") << "nothing is written by a failed save";
    } else {
      ASSERT_EQ(got.size(), 12u + 5 * 3 * 3);
      EXPECT_EQ(got.substr(0, 4), "BMvx");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(Path("pipe.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays a FIFO";
    EXPECT_TRUE(std::filesystem::is_symlink(Path("link.bmp")));
    EXPECT_EQ(Listing(), (std::set<std::string>{"link.bmp", "pipe.bmp"})) << "no temporary file is left";
    std::filesystem::remove(Path("pipe.bmp"));
    std::filesystem::remove(Path("link.bmp"));
  }
}

// A link to a file in another folder, or to a name not yet taken, is followed: the file is made
// there (through a temporary file beside it) and the link stays.
TEST_F(VarnixIOTest, SaveThroughALinkReplacesItsTargetInTheTargetsFolder) {
  std::filesystem::create_directory(Path("sub"));
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "existing target" : "dangling link");
    if (exists) WriteAll(Path("sub/real.bmp"), "old");
    std::filesystem::create_symlink("sub/real.bmp", Path("link.bmp"));
    TVarnixIO io;
    FillPattern(*io.VNBitmap(), 3, 2);
    io.SaveToFile(Path("link.bmp"));
    ASSERT_FALSE(io.Aborting());
    EXPECT_TRUE(std::filesystem::is_symlink(Path("link.bmp")));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(Path("sub/real.bmp"))));
    TVarnixIO back;
    ASSERT_TRUE(back.LoadFromFile(Path("sub/real.bmp"), ioBMP));
    EXPECT_TRUE(HasPattern(*back.VNBitmap(), 3, 2));
    EXPECT_EQ(Listing(), (std::set<std::string>{"link.bmp", "sub"}));
    std::set<std::string> sub;
    for (const auto& e : std::filesystem::directory_iterator(Path("sub"))) sub.insert(e.path().filename().string());
    EXPECT_EQ(sub, (std::set<std::string>{"real.bmp"}));
    std::filesystem::remove(Path("link.bmp"));
    std::filesystem::remove(Path("sub/real.bmp"));
  }
}

TEST_F(VarnixIOTest, UncreatableTargetRaises) {
  TVarnixIO io;
  FillPattern(*io.VNBitmap(), 2, 2);
  EXPECT_THROW(io.SaveToFile(Path("no-such-dir/x.bmp")), EInOutError);
  EXPECT_TRUE(io.Aborting());
}

TEST_F(VarnixIOTest, WriterNotBuiltAnswersAborting) {
  TRecordingIO io;
  FillPattern(*io.VNBitmap(), 2, 2);
  io.SaveToFileJP2(Path("a.jp2"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(std::filesystem::exists(Path("a.jp2")));
  EXPECT_EQ(io.Kinds, (std::vector<int>{3}));
  TMemoryStream s;
  for (const TIOFileType t : {ioJ2K, ioJP2}) {
    io.SaveToStream(s, t);
    EXPECT_TRUE(io.Aborting()) << t;
    EXPECT_EQ(s.Size(), 0) << t;
  }
  // A plug-in writer that writes nothing to a stream is no success either.
  io.SaveToStream(s, kSilentPluginId);
  EXPECT_TRUE(io.Aborting());
  // ... while a working one is.
  io.SaveToStream(s, kPluginId);
  EXPECT_FALSE(io.Aborting());
  EXPECT_GT(s.Size(), 12);
}

TEST_F(VarnixIOTest, StreamSaveUsesRecordTypeThenJpeg) {
  TVarnixIO io;
  FillPattern(*io.VNBitmap(), 2, 2);
  TMemoryStream s;
  io.SaveToStream(s, ioUnknown);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.Memory()), 4), "JPEG") << "JPEG for a new image";
  io.Params().SetFileType(ioBMP);
  s.Clear();
  io.SaveToStream(s, ioUnknown);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(s.Size(), 12 + 2 * 2 * 3);
}

TEST_F(VarnixIOTest, AutoSetBitDepthBeforeWriting) {
  TVarnixIO io;
  io.VNBitmap()->Allocate(4, 4, vn8g, 0);
  io.VNBitmap()->SetPixelFormat(vn24RGB);  // the stand-in writes 24-bit rows
  io.Params().SetBitsPerSample(1);
  VNGlobalSettings().SetAutoSetBitDepth(true);
  TMemoryStream s;
  io.SaveToStream(s, ioBMP);
  VNGlobalSettings().SetAutoSetBitDepth(false);
  EXPECT_EQ(io.Params().BitsPerSample(), 8);
  EXPECT_EQ(io.Params().SamplesPerPixel(), 3);
}

// Members of outside engines and modules (not built) write nothing and leave the abort flag set.
TEST_F(VarnixIOTest, UnbuiltExtraMembersFailCleanly) {
  WriteAll(Path("doc.tif"), "old");
  TVarnixIO io;
  FillPattern(*io.VNBitmap(), 2, 2);
  TMemoryStream in, out;
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"InjectDICOMTags", [&] { EXPECT_FALSE(io.InjectDICOMTags(Path("doc.tif"))); }},
      {"LoadJpegFromFileCRW", [&] { EXPECT_FALSE(io.LoadJpegFromFileCRW(Path("doc.tif"))); }},
      {"ParamsFromStreamWebP", [&] { EXPECT_FALSE(io.ParamsFromStreamWebP(in)); }},
      {"LoadFromFileWIC", [&] { EXPECT_FALSE(io.LoadFromFileWIC(Path("doc.tif"))); }},
      {"SaveToStreamWIC", [&] { io.SaveToStreamWIC(out, ioOtherWIC); }},
      {"LoadFromFileZIP", [&] { EXPECT_FALSE(io.LoadFromFileZIP(Path("doc.tif"))); }},
      {"ImportMetafile", [&] { EXPECT_FALSE(io.ImportMetafile(Path("doc.tif"))); }},
      {"MergeMetafile", [&] { EXPECT_FALSE(io.MergeMetafile(Path("doc.tif"), 0, 0)); }},
      {"ExtractFromFileZIP", [&] { EXPECT_FALSE(io.ExtractFromFileZIP(Path("doc.tif"), 0, out)); }},
      {"ExtractFromStreamZIP", [&] { EXPECT_FALSE(io.ExtractFromStreamZIP(in, 0, out)); }},
      {"LoadFromURL", [&] { EXPECT_FALSE(io.LoadFromURL("http://example.com/a.png")); }},
  };
  for (const auto& [what, call] : calls) {
    io.SetAborting(false);
    call();
    EXPECT_TRUE(io.Aborting()) << what;
    EXPECT_EQ(Listing(), (std::set<std::string>{"doc.tif"})) << what;
    EXPECT_EQ(ReadAll(Path("doc.tif")), "old") << what;
    EXPECT_EQ(out.Size(), 0) << what;
  }
}
