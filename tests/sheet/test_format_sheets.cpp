// Every registered read format on contact sheets: a folder of real files of each format through
// the folder pipeline of `varnix sheet` and through the window's list and print-to-file driver,
// and the frames of multi-frame files as name::N entries of the list, each drawn on a sheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "io/VNCodecApi.h"
#include "io/VNDetect.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"
#include "multi/VNMView.h"
#include "sheet/VNFolderSheet.h"
#include "sheet/VNSheet.h"
#include "test_sheet_support.h"
#include "VNCorpus.h"
#include "VNTestUtil.h"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using test::LoadPage;
using test::PixelAt;
using test::WindowArgs;

// Files of a format put in each folder; small pictures keep the sheets quick.
constexpr int kPerFormat = 3;
constexpr int64_t kMaxPixels = 600 * 600;

// The content type of a corpus file, by extension when the content gives nothing.
TIOFileType TypeOf(const std::string& Path) { return VNDetectFileType(Path, 2); }

// Whether our component loads the file on its own.
bool LoadsAlone(const std::string& Path) {
  TVNBitmap b;
  auto io = TVarnixIO::CreateFromBitmap(b);
  return io->LoadFromFile(Path, true) && b.Width() > 1;
}

// Valid corpus files grouped by their detected type, in manifest order: those with the peer
// decoder's pixels; for a type without any (DICOM), the valid ones our reader takes, since the
// codec's own tests cover which of those it refuses.
std::map<TIOFileType, std::vector<test::ManifestRow>> ValidByType() {
  std::map<TIOFileType, std::vector<test::ManifestRow>> hashed, unhashed;
  for (const test::ManifestRow& row : test::ReadManifest()) {
    if (row.expect != "valid") continue;
    if (int64_t(row.width) * row.height > kMaxPixels) continue;
    const std::string path = (test::CorpusDir() / row.path).string();
    if (!row.rgba_sha256.empty()) {
      if (row.width >= 2 && row.height >= 2) hashed[TypeOf(path)].push_back(row);
    } else if (fs::file_size(path) < 4 << 20) {
      unhashed[TypeOf(path)].push_back(row);
    }
  }
  for (auto& [type, rows] : unhashed) {
    if (hashed.count(type)) continue;
    for (const test::ManifestRow& row : rows)
      if (LoadsAlone((test::CorpusDir() / row.path).string())) hashed[type].push_back(row);
  }
  return hashed;
}

std::string TypeName(TIOFileType Type) {
  const TVNFileFormatInfo* info = VNFormatInfoByType(Type);
  return (info ? VNFormatExtension(Type, 0) : std::string("type")) + " (" + std::to_string(Type) + ")";
}

// A folder per registered read format: a few corpus files, or pictures of our own writer when
// the corpus has none of it.
struct TFormatFolder {
  TIOFileType Type = ioUnknown;
  std::vector<std::string> Names;  // file names in the folder
};

std::vector<TFormatFolder> MakeFormatFolders(const test::TempDir& Root) {
  const auto byType = ValidByType();
  std::vector<TFormatFolder> folders;
  for (const TVNCodecEntry& e : VNRegisteredCodecs()) {
    if (!e.CanRead()) continue;
    TFormatFolder f;
    f.Type = e.FileType;
    const fs::path dir = Root.path() / std::to_string(e.FileType);
    fs::create_directories(dir);
    const auto found = byType.find(e.FileType);
    if (found != byType.end()) {
      for (const test::ManifestRow& row : found->second) {
        if (int(f.Names.size()) == kPerFormat) break;
        const fs::path src = test::CorpusDir() / row.path;
        if (fs::exists(dir / src.filename())) continue;
        fs::copy_file(src, dir / src.filename());
        f.Names.push_back(src.filename().string());
      }
    } else if (e.CanWrite() && VNFormatExtensionCount(e.FileType) > 0) {
      for (int i = 0; i < kPerFormat; ++i) {
        TVNBitmap b(120 + 40 * i, 90, vn24RGB);
        b.Fill(double(test::SheetColor(i)));
        auto io = TVarnixIO::CreateFromBitmap(b);
        const std::string name = "own" + std::to_string(i) + "." + VNFormatExtension(e.FileType, 0);
        io->SaveToFile((dir / name).string(), e.FileType);
        if (!io->Aborting()) f.Names.push_back(name);
      }
    }
    if (!f.Names.empty()) folders.push_back(f);
  }
  return folders;
}

// The window's list over a folder: every picture kept whole, filled as the window fills it.
void FillAsWindow(TVNCustomMView& List, const std::string& Folder) {
  List.SetStoreType(vntNormal);
  List.FillFromDirectory(Folder, -1, false, "", true, "", false, true, vndtNone, vndtNone, vndtFilename, false, false,
                         "");
}

// Entries of the list that hold a failure picture instead of their file's image.
std::vector<std::string> FailedEntries(TVNCustomMView& List) {
  std::vector<std::string> failed;
  for (int i = 0; i < List.ImageCount(); ++i)
    if (List.ImageSourceType(i) != vnstDefault) failed.push_back(List.ImageFileName(i));
  return failed;
}

// Whether the bitmap holds a pixel that is not white.
bool HasNonWhite(TVNBitmap& B) {
  if (B.PixelFormat() != vn24RGB) B.SetPixelFormat(vn24RGB);
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x)
      if (PixelAt(B, x, y) != clWhite) return true;
  return false;
}

// Whether the cell's rectangle holds anything but the white page.
bool CellHasPicture(TVNBitmap& Page, int X1, int Y1, int X2, int Y2) {
  for (int y = Y1; y < Y2; y += 2)
    for (int x = X1; x < X2; x += 2)
      if (PixelAt(Page, x, y) != clWhite) return true;
  return false;
}

// Every registered read format: its folder makes a sheet in `varnix sheet`'s pipeline with every
// picture drawn, and the window's list of the same folder holds every file and prints it without
// a failure picture.
TEST(FormatSheets, EveryReadFormatIsDrawnOnSheets) {
  VARNIX_REQUIRE_CORPUS();
  test::TempDir root, out;
  const std::vector<TFormatFolder> folders = MakeFormatFolders(root);
  std::set<TIOFileType> covered;
  for (const TFormatFolder& f : folders) covered.insert(f.Type);
  for (const TVNCodecEntry& e : VNRegisteredCodecs()) {
    if (!e.CanRead()) continue;
    EXPECT_TRUE(covered.count(e.FileType)) << "no files for " << TypeName(e.FileType);
  }

  for (const TFormatFolder& f : folders) {
    SCOPED_TRACE(TypeName(f.Type));
    const std::string folder = (root.path() / std::to_string(f.Type)).string();
    const int n = int(f.Names.size());

    TVNFolderSheetOptions o;
    o.Folder = folder;
    o.Sheet = WindowArgs(out.file("cli_" + std::to_string(f.Type) + ".png"), 800, 450);
    const TVNFolderSheetResult r = VNComposeFolderSheets(o);
    EXPECT_EQ(r.Pictures, n);
    EXPECT_EQ(r.Drawn, n);
    EXPECT_EQ(r.Unreadable, std::vector<std::string>{});
    ASSERT_EQ(r.Files.size(), 1u);
    EXPECT_TRUE(fs::exists(r.Files[0]));

    TVNCustomMView list;
    FillAsWindow(list, folder);
    EXPECT_EQ(list.ImageCount(), n);
    const std::string windowPage = out.file("window_" + std::to_string(f.Type) + ".png");
    PrintImagesToFile(*list.MIO(), WindowArgs(windowPage, 800, 450));
    EXPECT_TRUE(fs::exists(windowPage));
    EXPECT_EQ(FailedEntries(list), std::vector<std::string>{});
  }
}

// The failure check above sees a file that cannot be read: a truncated copy gets the failure
// picture in the window's list and is listed as unreadable by the folder pipeline.
TEST(FormatSheets, TruncatedFileIsReportedInBothPaths) {
  test::TempDir pics, out;
  TVNBitmap b(200, 150, vn24RGB);
  b.Fill(double(test::SheetColor(3)));
  auto io = TVarnixIO::CreateFromBitmap(b);
  io->SaveToFile(pics.file("whole.png"), 0);
  ASSERT_FALSE(io->Aborting());
  fs::copy_file(pics.file("whole.png"), pics.file("cut.png"));
  fs::resize_file(pics.file("cut.png"), 60);

  TVNFolderSheetOptions o;
  o.Folder = pics.path().string();
  o.Sheet = WindowArgs(out.file("cli.png"), 800, 450);
  const TVNFolderSheetResult r = VNComposeFolderSheets(o);
  EXPECT_EQ(r.Pictures, 2);
  EXPECT_EQ(r.Unreadable, std::vector<std::string>{pics.file("cut.png")});

  TVNCustomMView list;
  FillAsWindow(list, pics.path().string());
  ASSERT_EQ(list.ImageCount(), 2);
  PrintImagesToFile(*list.MIO(), WindowArgs(out.file("window.png"), 800, 450));
  EXPECT_EQ(FailedEntries(list), std::vector<std::string>{pics.file("cut.png")});
}

// The frames of multi-frame files as entries name::N of the window's list: one entry per frame
// the file reports, each loading its own frame (no failure picture) and each drawn in its own
// cell of a sheet printed from the list (a frame that is all white leaves its cell white).
TEST(FormatSheets, FramesOfMultiFrameFilesAreEntriesAndDrawn) {
  VARNIX_REQUIRE_CORPUS();
  const auto byType = ValidByType();
  // A multi-frame file of each kind that has them, from the corpus.
  std::vector<std::string> files;
  for (TIOFileType type : {ioTIFF, ioGIF, ioDCX, ioICO, ioCUR, ioDICOM}) {
    if (!VNCodecFor(type).CanRead()) continue;
    const auto found = byType.find(type);
    if (found == byType.end()) continue;
    for (const test::ManifestRow& row : found->second) {
      const std::string path = (test::CorpusDir() / row.path).string();
      const int frames = VNFileFrameCount(path);
      if (frames > 1 && frames <= 16) {
        files.push_back(path);
        break;
      }
    }
  }
  // The corpus has no DCX of several pages: one of three written by our writer.
  test::TempDir out;
  if (VNCodecFor(ioDCX).CanRead() && VNCodecFor(ioDCX).CanWrite() &&
      std::none_of(files.begin(), files.end(), [](const std::string& f) { return TypeOf(f) == ioDCX; })) {
    TVarnixMIO mio;
    test::AddSolidImages(mio, 3, 90, 60);
    mio.SaveToFileDCX(out.file("pages.dcx"));
    ASSERT_FALSE(mio.Aborting());
    files.push_back(out.file("pages.dcx"));
  }
  ASSERT_FALSE(files.empty());

  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const int frames = VNFileFrameCount(file);
    TVNCustomMView list;
    list.SetStoreType(vntNormal);
    for (int i = 0; i < frames; ++i) list.MBitmap()->AppendImage(file, i);
    ASSERT_EQ(list.ImageCount(), frames);
    for (int i = 0; i < frames; ++i) EXPECT_EQ(list.ImageFileName(i), file + "::" + std::to_string(i));

    // One cell per frame, no captions or shadows: each cell holds its frame.
    TVNSheetFileArgs a = WindowArgs(out.file("frames.png"), 160 * frames, 160);
    a.iColumns = frames;
    a.iRows = 1;
    a.ShowText = false;
    a.DropShadow = false;
    PrintImagesToFile(*list.MIO(), a);
    EXPECT_EQ(FailedEntries(list), std::vector<std::string>{});
    const auto page = LoadPage(out.file("frames.png"));
    ASSERT_EQ(page->Width(), 160 * frames);
    const double cell = double(page->Width() - a.iHorzMargin * 2 + a.iHorzSpace) / frames;
    for (int i = 0; i < frames; ++i) {
      const int x1 = int(a.iHorzMargin + i * cell), x2 = int(x1 + cell - a.iHorzSpace);
      TVNBitmap frame;
      auto io = TVarnixIO::CreateFromBitmap(frame);
      ASSERT_TRUE(io->LoadFromFile(file + "::" + std::to_string(i), true)) << "frame " << i;
      EXPECT_EQ(CellHasPicture(*page, x1, a.iVertMargin, x2, page->Height() - a.iVertMargin), HasNonWhite(frame))
          << "frame " << i;
      // The entry holds that frame, not the file's first one (an icon's images differ in size).
      EXPECT_EQ(list.ImageOriginalWidth(i), frame.Width()) << "frame " << i;
      EXPECT_EQ(list.ImageOriginalHeight(i), frame.Height()) << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace varnix
