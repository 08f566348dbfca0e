// The format table and its lookups: the built-in rows in order, extension matching, the fixed
// extension map, "supported" files, run-time entries, frame counts and dialog filters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VNTestUtil.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"
#include "io/VNFormats.h"
#include "test_detect_util.h"

namespace varnix::test {
namespace {

// Does nothing; its address only makes a codec entry count as having a reader or a writer.
void StandInHook(TVNCodecCall&) {}

// The format table, the codec overrides, the engine switches and the settings are global to the
// process, so a change made by one test would reach the next. TearDown resets them after each
// test, also after a failed one; a test that changes further global state has to add its reset
// there.
class FormatsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // An entry with nothing but FileType set withdraws the override for that type.
    for (TIOFileType t : overridden_) VNSetCodecOverride(TVNCodecEntry{.FileType = t});
    // Some tests override the GIF codec directly, without noting it in overridden_, so it is reset
    // each time. Doing so without an override in place is harmless.
    VNSetCodecOverride(TVNCodecEntry{.FileType = ioGIF});
    // Brings back the built-in rows. A leftover run-time entry such as 8300 would upset the exact
    // row counts of other tests.
    VNInitFileFormats();
    VNSetPDFEngineActive(false);
    VNSetWebPEngineActive(false);
    VNGlobalSettings().SetWICFileTypes("");
  }

  // Registers a stand-in codec for every built-in row with the row's own capabilities, as a
  // build with every codec would, so that the dialog filters show the whole table.
  void RegisterEveryTableCodec() {
    for (int i = 0; i < VNFileFormatCount(); ++i) {
      const TVNFileFormatInfo* e = VNGetFileFormat(i);
      // The hooks follow the row's own function pointers, so PostScript gets a writer only, and
      // Windows Cursor a reader only.
      VNSetCodecOverride(TVNCodecEntry{.FileType = e->FileType,
                                       .Read = e->ReadFunction ? StandInHook : nullptr,
                                       .Write = e->WriteFunction ? StandInHook : nullptr});
      overridden_.push_back(e->FileType);
    }
  }

 private:
  // Types that RegisterEveryTableCodec has overridden, kept so that TearDown can undo them.
  std::vector<TIOFileType> overridden_;
};

// What the program offers is what is registered: every built-in row is supported for reading
// (and listed in the dialogs) exactly when its codec registered a reader, whatever the row claims.
TEST_F(FormatsTest, OffersExactlyTheRegisteredCodecs) {
  int offeredForReading = 0;
  for (int i = 0; i < VNFileFormatCount(); ++i) {
    const TVNFileFormatInfo* e = VNGetFileFormat(i);
    const std::string ext = e->SuitableExtension();
    // The raw bitmap row has no extension to build a file name from, and PDF depends on whether
    // its engine is active, not on a codec alone.
    if (ext.empty() || e->FileType == ioPDF) continue;
    SCOPED_TRACE(e->FullName);
    const TVNCodecEntry c = VNCodecFor(e->FileType);
    EXPECT_EQ(VNIsSupportedFile("a." + ext, false), c.CanRead());
    // The leading bar and the trailing " (" tie the match to a whole label. Without them
    // "JPEG2000" would also be found inside "JPEG2000 Code Stream".
    const bool inOpen = VNDialogFilter(false).find("|" + e->FullName + " (") != std::string::npos;
    const bool inSave = VNDialogFilter(true).find("|" + e->FullName + " (") != std::string::npos;
    // A registered codec does not decide the dialog entry of these rows: WebP appears while its
    // engine is active, and the two vector formats are absent from the lists even when every row
    // has a codec. Only their support for reading is compared.
    const bool engine = e->FileType == ioWEBP || e->FileType == ioVNV || e->FileType == ioALL;
    if (!engine) {
      EXPECT_EQ(inOpen, c.CanRead());
      EXPECT_EQ(inSave, c.CanWrite());
    }
    // Adds 1 for each readable row; the total is checked after the loop so that a build with no
    // codecs at all cannot pass by agreeing with itself.
    offeredForReading += c.CanRead();
    if (!c.CanRead()) {
      EXPECT_NE(VNCodecMissingText(e->FileType, false).find(" files is not supported by this build"),
                std::string::npos);
    }
  }
  // The three codecs every build carries.
  EXPECT_GE(offeredForReading, 3);
  // Names the three explicitly, because the total above could also be reached by other codecs.
  for (TIOFileType t : {ioJPEG, ioPNG, ioBMP}) EXPECT_TRUE(VNCodecFor(t).CanRead() && VNCodecFor(t).CanWrite());

  // A codec registered later is offered at once, and its removal withdraws it.
  VNSetCodecOverride(TVNCodecEntry{.FileType = ioGIF, .Read = StandInHook});
  EXPECT_TRUE(VNIsSupportedFile("a.gif", false));
  EXPECT_NE(VNDialogFilter(false).find("|GIF Image ("), std::string::npos);
  // The override has a reader but no writer, so GIF shows up for opening and not for saving.
  EXPECT_EQ(VNDialogFilter(true).find("|GIF Image ("), std::string::npos);
  VNSetCodecOverride(TVNCodecEntry{.FileType = ioGIF});
  // Withdrawing the override may leave a GIF codec of the build's own in charge. Only without one
  // must the file become unsupported again.
  if (!VNCodecFor(ioGIF).CanRead()) {
    EXPECT_FALSE(VNIsSupportedFile("a.gif", false));
  }
}

TEST_F(FormatsTest, BuiltInTableInOrder) {
  struct Row {
    TIOFileType Type;
    const char* Name;
    const char* Exts;
    bool Read, Write;
  };
  // The order counts: rows are compared by index, and a lookup by extension or type returns the
  // first matching entry. A new built-in format needs its row here at the same position, and the
  // counts 27 and 29 in AddAndRemove change with it.
  const Row rows[] = {
      {ioTIFF, "TIFF Image", "TIFF;TIF;FAX;G3F;G3N", true, true},
      {ioGIF, "GIF Image", "GIF", true, true},
      {ioJPEG, "JPEG Image", "JPEG;JPG;JPE;JIF;JFIF", true, true},
      {ioPCX, "PaintBrush", "PCX", true, true},
      {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", true, true},
      {ioBMPRAW, "Raw Bitmap", "", true, true},
      {ioICO, "Windows Icon", "ICO", true, true},
      {ioCUR, "Windows Cursor", "CUR", true, false},
      {ioPNG, "Portable Network Graphics", "PNG", true, true},
      {ioDICOM, "DICOM Medical Image", "DICOM;DCM;DIC;V2", true, true},
      {ioWMF, "Windows Metafile", "WMF", true, false},
      {ioEMF, "Enhanced Metafile", "EMF", true, false},
      {ioTGA, "Targa Image", "TARGA;TGA;VDA;ICB;VST", true, true},
      {ioPXM, "Portable Pixmap", "PXM;PBM;PGM;PPM", true, true},
      {ioWBMP, "Wireless Bitmap", "WBMP", true, true},
      {ioJP2, "JPEG2000", "JP2", true, true},
      {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
      {ioPS, "PostScript", "PS;EPS", false, true},
      {ioPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true},
      {ioDCX, "Multipage PCX", "DCX", true, true},
      {ioRAW, "Camera Raw Image",
       "CRW;CR2;CR3;DNG;NEF;RAW;RAF;X3F;ORF;SRF;MRW;DCR;BAY;PEF;SR2;ARW;KDC;MEF;3FR;K25;ERF;CAM;CS1;DC2;DCS;FFF;"
       "MDC;MOS;NRW;PTX;PXN;RDC;RW2;RWL;IIQ;SRW",
       true, false},
      {ioPSD, "Photoshop PSD", "PSD;PSB", true, true},
      {ioVNV, "Vector Objects File", "VNV", true, true},
      {ioALL, "Vector Advanced File", "ALL", true, true},
      {ioVNN, "Varnix Layers", "VNN;VARNIX;LYR", true, true},
      {ioSVG, "Scalable Vector Graphics", "SVG", true, true},
      {ioWEBP, "WebP", "WEBP", true, true},  // no imaging component: the plug-in row
  };
  // Has to be an ASSERT, since the loop below indexes rows with the table's count and would run
  // past the array if the table were longer.
  ASSERT_EQ(VNFileFormatCount(), int(std::size(rows)));
  TMemoryStream s;
  for (int i = 0; i < VNFileFormatCount(); ++i) {
    const TVNFileFormatInfo* e = VNGetFileFormat(i);
    ASSERT_NE(e, nullptr);
    SCOPED_TRACE(rows[i].Name);
    EXPECT_EQ(e->FileType, rows[i].Type);
    EXPECT_EQ(e->FullName, rows[i].Name);
    EXPECT_EQ(e->Extensions(), rows[i].Exts);
    EXPECT_TRUE(e->InternalFormat);
    EXPECT_EQ(e->ReadFunction != nullptr, rows[i].Read);
    EXPECT_EQ(e->WriteFunction != nullptr, rows[i].Write);
    ASSERT_NE(e->TryFunction, nullptr);
    // The stream is empty, so a row's test function has to answer false without needing any data.
    EXPECT_FALSE(e->TryFunction(s, e->FileType));
    // Built-in rows carry no frame counter of their own; that field serves run-time formats, as
    // the frame count test shows.
    EXPECT_EQ(e->CountFunction, nullptr);
  }
  // An index outside the table gives null instead of failing, which the lookup threads below rely
  // on.
  EXPECT_EQ(VNGetFileFormat(-1), nullptr);
  EXPECT_EQ(VNGetFileFormat(VNFileFormatCount()), nullptr);
  // These values exist as file types but have no built-in row, so callers must expect null for a
  // valid type too.
  EXPECT_EQ(VNFormatInfoByType(ioUnknown), nullptr);
  EXPECT_EQ(VNFormatInfoByType(ioHEIF), nullptr);
  EXPECT_EQ(VNFormatInfoByType(ioOtherWIC), nullptr);
}

TEST_F(FormatsTest, SuitableExtensionAndExtensionAccess) {
  // The first extension of the list, in lower case and without a dot. It is the first and not the
  // commonest one, hence "tiff" and "targa".
  EXPECT_EQ(VNFormatInfoByType(ioTIFF)->SuitableExtension(), "tiff");
  EXPECT_EQ(VNFormatInfoByType(ioJPEG)->SuitableExtension(), "jpeg");
  EXPECT_EQ(VNFormatInfoByType(ioTGA)->SuitableExtension(), "targa");
  EXPECT_EQ(VNFormatInfoByType(ioBMPRAW)->SuitableExtension(), "");
  EXPECT_EQ(VNFormatExtensionCount(ioTIFF), 5);
  EXPECT_EQ(VNFormatExtension(ioTIFF, 0), "TIFF");
  EXPECT_EQ(VNFormatExtension(ioTIFF, 4), "G3N");
  // An index past the end or below zero gives an empty string, so a caller can also stop at the
  // first empty item.
  EXPECT_EQ(VNFormatExtension(ioTIFF, 5), "");
  EXPECT_EQ(VNFormatExtension(ioTIFF, -1), "");
  EXPECT_EQ(VNFormatExtensionCount(ioRAW), 36);
  EXPECT_EQ(VNFormatExtension(ioRAW, 35), "SRW");
  EXPECT_EQ(VNFormatExtensionCount(ioBMPRAW), 0);
  EXPECT_EQ(VNFormatExtensionCount(ioHEIF), 0);
  EXPECT_EQ(VNFormatExtension(ioHEIF, 0), "");
  // The count stops at the first empty item.
  auto e = std::make_unique<TVNFileFormatInfo>(8300, "Gaps", "AAA;;BBB", nullptr, nullptr, nullptr, nullptr);
  VNAddFileFormat(std::move(e));
  // "AAA;;BBB" counts as 1, because the empty second item ends the list. BBB behind it cannot be
  // reached by index or by lookup either.
  EXPECT_EQ(VNFormatExtensionCount(8300), 1);
  EXPECT_EQ(VNFormatExtension(8300, 1), "");
  EXPECT_EQ(VNFormatInfoByExtension("bbb"), nullptr);
}

TEST_F(FormatsTest, ByExtension) {
  struct Case {
    const char* Ext;
    TIOFileType Type;
  };
  // One leading dot is dropped and case is ignored, then the whole extension has to match. So
  // "..jpg" is looked up as ".jpg" and finds nothing, and neither the shorter "jp" nor the longer
  // "jpgx" finds JPEG. An empty extension must not match the raw bitmap row, whose list is empty.
  const Case cases[] = {
      {"JPG", ioJPEG}, {".jpg", ioJPEG}, {"jpg", ioJPEG},   {".JpG", ioJPEG},  {"jfif", ioJPEG},
      {"tif", ioTIFF}, {"G3N", ioTIFF},  {"rle", ioBMP},    {"targa", ioTGA},  {"raw", ioRAW},
      {"srw", ioRAW},  {"ps", ioPS},     {"eps", ioPS},     {"pdfa", ioPDF},   {"v2", ioDICOM},
      {"lyr", ioVNN},  {"webp", ioWEBP}, {"psb", ioPSD},    {"", ioUnknown},   {".", ioUnknown},
      {"..jpg", ioUnknown}, {"jp", ioUnknown}, {"jpgx", ioUnknown}, {"avi", ioUnknown}, {"heic", ioUnknown},
  };
  for (const Case& c : cases) {
    const TVNFileFormatInfo* e = VNFormatInfoByExtension(c.Ext);
    EXPECT_EQ(e ? e->FileType : ioUnknown, c.Type) << c.Ext;
  }
}

TEST_F(FormatsTest, FileTypeFromExtensionAndName) {
  EXPECT_EQ(VNFileTypeFromExtension(".png"), ioPNG);
  // The MPEG and WMV extensions are answered although no table row holds them, whereas "avi" stays
  // unknown in this function.
  EXPECT_EQ(VNFileTypeFromExtension("MPG"), ioMPEG);
  EXPECT_EQ(VNFileTypeFromExtension(".mkv"), ioMPEG);
  EXPECT_EQ(VNFileTypeFromExtension("mp4"), ioMPEG);
  EXPECT_EQ(VNFileTypeFromExtension("wmv"), ioWMV);
  EXPECT_EQ(VNFileTypeFromExtension("avi"), ioUnknown);
  EXPECT_EQ(VNFileTypeFromFileName("/pictures/Holiday.JPEG"), ioJPEG);
  // Only the last path component is searched for a dot, so the one in the folder name does not
  // make this a PNG.
  EXPECT_EQ(VNFileTypeFromFileName("/pictures.png/holiday"), ioUnknown);
  EXPECT_EQ(VNFileTypeFromFileName("archive.tar.gz"), ioUnknown);
  EXPECT_EQ(VNFileTypeFromFileName("noext"), ioUnknown);
  // A name that is nothing but a dot and letters counts as an extension as a whole.
  EXPECT_EQ(VNFileTypeFromFileName("/a/.gif"), ioGIF);
  EXPECT_EQ(VNExtractFileExt("/a.b/c"), "");
  EXPECT_EQ(VNExtractFileExt("/a/b.c.Dd"), ".Dd");
  EXPECT_EQ(VNExtractFileExt("12:30 beach\\x.jpg"), ".jpg");
}

TEST_F(FormatsTest, ExtensionInList) {
  EXPECT_TRUE(VNExtensionInList("jpg", "*.JPEG;*.JPG"));
  EXPECT_TRUE(VNExtensionInList(".JPG", "*.jpeg;*.jpg"));
  EXPECT_TRUE(VNExtensionInList(".jpeg", "*.JPEG;*.JPG"));
  // "peg" is the tail of "JPEG". It must not match, so the list cannot be searched as plain text
  // without the item borders.
  EXPECT_FALSE(VNExtensionInList("peg", "*.JPEG;*.JPG"));
  EXPECT_FALSE(VNExtensionInList("jp", "*.JPEG;*.JPG"));
  // The pattern "*.*" accepts everything, even an empty extension, as the next line shows.
  EXPECT_TRUE(VNExtensionInList("anything", "*.*"));
  EXPECT_TRUE(VNExtensionInList("", "*.*;"));
  EXPECT_FALSE(VNExtensionInList("", "*.JPG"));
  EXPECT_FALSE(VNExtensionInList(".", "*.;*.JPG"));  // "." alone is shorter than 2 characters
  EXPECT_FALSE(VNExtensionInList("jpg", ""));
}

// The fixed map of saving, list by list.
TEST_F(FormatsTest, FixedExtensionMap) {
  struct Case {
    const char* Name;
    TIOFileType Type;
  };
  // The map knows types that have no table row, such as ioDDS, ioHEIF and ioArchive. It also
  // differs from the table for PDF: "a.pdf" is unknown here while the engine is off, though the
  // table finds a row for that extension.
  const Case cases[] = {
      {"a.jpeg", ioJPEG}, {"a.JFIF", ioJPEG}, {"a.jp2", ioJP2},     {"a.jpc", ioJ2K},   {"a.pcx", ioPCX},
      {"a.dcx", ioDCX},   {"a.gif", ioGIF},   {"a.g3f", ioTIFF},    {"a.png", ioPNG},   {"a.dib", ioBMP},
      {"a.vst", ioTGA},   {"a.pgm", ioPXM},   {"a.ico", ioICO},     {"a.wbmp", ioWBMP}, {"a.eps", ioPS},
      {"a.pdf", ioUnknown}, {"a.psb", ioPSD}, {"a.jxr", ioHDP},     {"a.dds", ioDDS},   {"a.avif", ioHEIF},
      {"a.zip", ioArchive}, {"a.lzh", ioArchive}, {"a.webp", ioWEBP}, {"a.dcm", ioDICOM}, {"a.all", ioALL},
      {"a.varnix", ioVNN}, {"a.cur", ioCUR},  {"a.emf", ioEMF},     {"a.wmf", ioWMF},   {"a.vnv", ioVNV},
      {"a.svg", ioSVG},   {"a.raw", ioRAW},   {"a.CR3", ioRAW},     {"a.srw", ioRAW},   {"a.avi", ioUnknown},
      {"a", ioUnknown},   {"a.", ioUnknown},  {"a.xyz", ioUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(VNExtToFileType(c.Name, false, true), c.Type) << c.Name;
  // The second argument lets video in: the same name gives ioUnknown above, where it is false.
  EXPECT_EQ(VNExtToFileType("a.avi", true, true), ioAVI);
  VNSetPDFEngineActive(true);
  // The engine switch takes effect on the next call, without rebuilding the table.
  EXPECT_EQ(VNExtToFileType("a.epdf", false, true), ioPDF);
  // Plug-in formats are reached through the table only with UseTable.
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(8300, "Foo", "FOO", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(VNExtToFileType("a.foo", false, true), 8300);
  // With the last argument false only the fixed map is asked, and it does not know the entry just
  // added.
  EXPECT_EQ(VNExtToFileType("a.foo", false, false), ioUnknown);
}

TEST_F(FormatsTest, SupportedFiles) {
  struct Case {
    const char* Name;
    bool Supported, WithVideo;
  };
  // Formats whose codec is not part of this build (WMF, RAW, SVG, WebP) are never offered.
  const Case cases[] = {
      {"a.jpg", true, true},   {"A.JPG", true, true},   {"a.png", true, true},   {"a.bmp", true, true},
      {"a.wmf", false, false}, {"a.emf", false, false}, {"a.nef", false, false}, {"a.raw", false, false},
      {"a.svg", false, false}, {"a.webp", false, false}, {"a.ps", false, false}, {"a.eps", false, false},
      {"a.pdf", false, false}, {"a", false, false},     {"a.txt", false, false}, {"a.avi", false, true},
      {"a.MPEG", false, true}, {"a.mpg", false, true},  {"a.mp4", false, true},  {"a.mkv", false, true},
      {"a.wmv", false, true},  {"dir.jpg/a", false, false},
  };
  // Each name is asked twice, since IncludeVideo may change the answer for video names only.
  // "dir.jpg/a" has its dot in the folder, so it is unsupported both times.
  for (const Case& c : cases) {
    EXPECT_EQ(VNIsSupportedFile(c.Name, false), c.Supported) << c.Name;
    EXPECT_EQ(VNIsSupportedFile(c.Name, true), c.WithVideo) << c.Name;
  }
  VNSetPDFEngineActive(true);
  EXPECT_TRUE(VNIsSupportedFile("a.pdf", false));
  // Video extensions answer IncludeVideo even when a plug-in claims them.
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(8300, "Clip", "MP4", nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(VNIsSupportedFile("a.mp4", false));
  // A run-time entry without a reader is known but not supported.
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(8301, "Sink", "SNK", nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(VNIsSupportedFile("a.snk", false));
}

TEST_F(FormatsTest, WICFileTypesSetting) {
  // Without an imaging component there is no ioOtherWIC entry: a listed extension finds nothing.
  VNGlobalSettings().SetWICFileTypes("*.jpg;*.qoi");
  // The setting is consulted before the fixed map, so listing "*.jpg" takes that extension away
  // from JPEG. "jpeg" is not listed and still finds the JPEG row below.
  EXPECT_EQ(VNExtToFileType("a.jpg", false, true), ioOtherWIC);
  EXPECT_EQ(VNExtToFileType("a.QOI", false, true), ioOtherWIC);
  EXPECT_EQ(VNFormatInfoByExtension("jpg"), nullptr);
  EXPECT_EQ(VNFormatInfoByExtension("jpeg")->FileType, ioJPEG);
  EXPECT_FALSE(VNIsSupportedFile("a.jpg", false));

  // An entry for it takes its extensions from the setting, at every read.
  auto other = std::make_unique<TVNFileFormatInfo>(ioOtherWIC, "Other", "IGNORED", nullptr, nullptr, nullptr,
                                                   nullptr);
  VNAddFileFormat(std::move(other));
  const TVNFileFormatInfo* e = VNFormatInfoByType(ioOtherWIC);
  ASSERT_NE(e, nullptr);
  VNGlobalSettings().SetWICFileTypes("*.jxl;*.qoi");
  // The patterns are turned into the table's form: "*.jxl;*.qoi" loses each "*." and becomes upper
  // case. The list given to the constructor, "IGNORED", is not used for this type.
  EXPECT_EQ(e->Extensions(), "JXL;QOI");
  EXPECT_EQ(e->SuitableExtension(), "jxl");
  // The entry was added before the setting last changed, so this also shows that lookups do not
  // work on a copy of the old list.
  EXPECT_EQ(VNFormatInfoByExtension(".JXL"), e);
  EXPECT_EQ(VNFormatExtensionCount(ioOtherWIC), 2);
  VNGlobalSettings().SetWICFileTypes("");
  EXPECT_EQ(e->Extensions(), "");
  EXPECT_EQ(VNFormatInfoByExtension("jxl"), nullptr);
  // The entry's list is now empty, and an empty extension must not match it.
  EXPECT_EQ(VNFormatInfoByExtension(""), nullptr);
  EXPECT_EQ(VNExtToFileType("a.jxl", false, true), ioUnknown);
}

// Not called for its result here; the test compares its address with the stored TryFunction.
bool TryNever(TStream&, TIOFileType) { return false; }

TEST_F(FormatsTest, AddAndRemove) {
  // Kept across the removal below, to check that the pointer stays usable.
  const TVNFileFormatInfo* builtIn = VNFormatInfoByType(ioJPEG);
  VNAddFileFormat(nullptr);
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(ioArchive, "Archive", "ZIP;7Z", nullptr, nullptr, TryNever,
                                                      nullptr));
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(ioJPEG, "Second JPEG", "JPG;JPX", true, 0, nullptr,
                                                      nullptr, nullptr));
  // 27 built-in rows plus the two added; the null entry is ignored.
  EXPECT_EQ(VNFileFormatCount(), 29);
  const TVNFileFormatInfo* archive = VNFormatInfoByType(ioArchive);
  ASSERT_NE(archive, nullptr);
  // This entry came through the shorter constructor, which marks it as not internal.
  EXPECT_FALSE(archive->InternalFormat);
  EXPECT_EQ(archive->TryFunction, TryNever);
  EXPECT_EQ(VNFormatInfoByExtension("7z"), archive);
  // The first entry of an id or an extension wins.
  EXPECT_EQ(VNFormatInfoByType(ioJPEG), builtIn);
  EXPECT_EQ(VNFormatInfoByExtension("jpg"), builtIn);
  EXPECT_EQ(VNFormatInfoByExtension("jpx")->FullName, "Second JPEG");

  VNRemoveFileFormat(ioJPEG);
  // Removal by id takes out one entry, the first. The second JPEG entry then becomes visible under
  // the same id.
  EXPECT_EQ(VNFormatInfoByType(ioJPEG)->FullName, "Second JPEG");
  // "jpeg" was listed by the removed row alone; the remaining entry has only JPG and JPX.
  EXPECT_EQ(VNFormatInfoByExtension("jpeg"), nullptr);
  // Entries handed out earlier stay readable after their removal.
  EXPECT_EQ(builtIn->FullName, "JPEG Image");
  VNRemoveFileFormat(ioArchive);
  VNRemoveFileFormat(ioArchive);
  VNRemoveFileFormat(12345);
  EXPECT_EQ(VNFormatInfoByType(ioArchive), nullptr);
  EXPECT_EQ(archive->FullName, "Archive");
  // 29 less one JPEG and one archive entry. Removing the archive again and the unknown id 12345
  // change nothing. The 27 are not the built-in set, since "Second JPEG" stands in for the JPEG
  // row.
  EXPECT_EQ(VNFileFormatCount(), 27);

  VNFreeFileFormats();
  EXPECT_EQ(VNFileFormatCount(), 0);
  EXPECT_EQ(VNFormatInfoByExtension("png"), nullptr);
  // Fills the table again after it was freed, now with the original JPEG row and without the added
  // one.
  VNInitFileFormats();
  EXPECT_EQ(VNFileFormatCount(), 27);
  EXPECT_EQ(VNFormatInfoByExtension("jpeg")->FullName, "JPEG Image");
}

// Lookups run on loader threads while a plug-in changes the table.
TEST_F(FormatsTest, LookupsWhileTheTableChanges) {
  std::atomic<bool> stop{false};
  // The threads count failures here instead of using test macros, and the total is checked once
  // after they have been joined.
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // PNG and TIFF rows are not touched by the writer, so a lookup that misses them can only
        // have seen a half-changed table.
        const TVNFileFormatInfo* e = VNFormatInfoByExtension("png");
        if (!e || e->FullName != "Portable Network Graphics") ++misses;
        // The answer is ignored, because entry 8300 may or may not be present at this moment.
        VNFormatInfoByType(8300);
        if (VNFileTypeFromFileName("x.tif") != ioTIFF) ++misses;
        // The count and the fetch are separate calls, so the last entry may be gone in between and
        // the null test is needed. An entry fetched just before its removal stays readable, which
        // makes the Extensions call valid.
        for (int i = 0; i < VNFileFormatCount(); ++i)
          if (const TVNFileFormatInfo* f = VNGetFileFormat(i)) (void)f->Extensions();
      }
    });
  for (int i = 0; i < 300; ++i) {
    VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(8300, "Foo", "FOO", nullptr, nullptr, nullptr, nullptr));
    VNRemoveFileFormat(8300);
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(misses.load(), 0);
}

// None of the crafted files here has seven frames, so a result of 7 proves that this counter was
// called.
int CountSeven(TStream&) { return 7; }

// Derives from FormatsTest to get its TearDown, as its test registers a GIF codec and a run-time
// format.
class FrameCountTest : public FormatsTest {
 protected:
  // Writes the file before returning its path, so the result can go straight to VNFileFrameCount.
  std::string Make(const std::string& name, const Bytes& data) {
    std::string path = dir.file(name);
    WriteFile(path, data);
    return path;
  }
  TempDir dir;
};

TEST_F(FrameCountTest, ByFormat) {
  std::vector<uint32_t> offs;
  const Bytes tiff3 = MakeTiff(true, {PageTags(), PageTags(), PageTags()}, 0, &offs);
  EXPECT_EQ(VNFileFrameCount(Make("three.tif", tiff3)), 3);
  // A chain that loops back to its first directory counts each directory once.
  const Bytes loop = MakeTiff(true, {PageTags(), PageTags()}, 8);
  // The two directories lie at 8 and 62, and the last link is 8 again. Following links without
  // noting visited offsets would not end.
  EXPECT_EQ(VNFileFrameCount(Make("loop.tif", loop)), 2);
  EXPECT_EQ(VNFileFrameCount(Make("pages.dcx", MakeDcx({16, 60}, 100))), 2);
  EXPECT_EQ(VNFileFrameCount(Make("icons.ico", MakeIconDir(1, 3))), 3);
  EXPECT_EQ(VNFileFrameCount(Make("cursors.cur", MakeIconDir(2, 2))), 2);
  EXPECT_EQ(VNFileFrameCount(Make("photo.jpg", MakeJpeg())), 1);
  // Neither content nor extension names a format, so there are no frames. The missing file below
  // gives 0 as well, not an error.
  EXPECT_EQ(VNFileFrameCount(Make("words.txt", Str("no picture here\n"))), 0);
  EXPECT_EQ(VNFileFrameCount(dir.file("missing.tif")), 0);
  // A name whose content gives nothing is counted as its extension's format.
  EXPECT_EQ(VNFileFrameCount(Make("broken.tif", Str("not a tiff at all, no"))), 0);
  // As a TIFF the broken file has no directory to count and gives 0. PNG counts as one frame by
  // its format, even though the content is not a PNG.
  EXPECT_EQ(VNFileFrameCount(Make("broken.png", Str("not a png at all, no"))), 1);
  // A format's frames are counted by its registered codec.
  const std::string gif = Make("anim.gif", Pad(Str("GIF89a"), 40));
  // The file holds only a signature and zeros, so the number can come from nowhere but the
  // registered counter.
  VNSetCodecOverride(TVNCodecEntry{.FileType = ioGIF, .FrameCount = CountSeven});
  EXPECT_EQ(VNFileFrameCount(gif), 7);
  // Run-time formats use their entry's counter.
  VNAddFileFormat(std::make_unique<TVNFileFormatInfo>(8300, "Foo", "FOO", nullptr, nullptr, nullptr, CountSeven));
  // The content is unknown, so the entry is found through the extension.
  EXPECT_EQ(VNFileFrameCount(Make("x.foo", Str("whatever"))), 7);
}

// Splits a filter into its label and pattern pairs.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& filter) {
  // Splits at every bar and keeps the last piece too, even if it is empty, so that a stray bar at
  // the end shows up as an extra part.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t bar = filter.find('|', start);
    parts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
  // A label left without a pattern is kept under a marker instead of being dropped: "a|*.a|b"
  // gives (a, *.a) and (b, <odd>). A malformed filter then fails the comparisons.
  if (parts.size() % 2) out.emplace_back(parts.back(), "<odd>");
  return out;
}

// Skips the two leading pairs, "All Image Files" and "All Files", and cuts each label before its
// patterns, so "JPEG Image (*.jpeg;*.jpg)" becomes "JPEG Image".
std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> names;
  for (size_t i = 2; i < pairs.size(); ++i) names.push_back(pairs[i].first.substr(0, pairs[i].first.find(" (")));
  return names;
}

TEST_F(FormatsTest, OpenDialogFilter) {
  RegisterEveryTableCodec();
  const auto p = Pairs(VNDialogFilter(false));
  // The dialog has its own order, with JPEG first, while TIFF leads the table. Left out are
  // PostScript, which has no reader, the raw bitmap, the two vector formats, and PDF and WebP,
  // whose engines are off.
  const std::vector<std::string> want = {
      "JPEG Image", "Portable Network Graphics", "Windows Bitmap", "TIFF Image", "GIF Image",
      "DICOM Medical Image", "Camera Raw Image", "Varnix Layers", "Photoshop PSD", "Scalable Vector Graphics",
      "JPEG2000", "JPEG2000 Code Stream", "Windows Metafile", "Enhanced Metafile", "Windows Icon",
      "Windows Cursor", "PaintBrush", "Targa Image", "Portable Pixmap", "Wireless Bitmap", "Multipage PCX"};
  EXPECT_EQ(Names(p), want);
  ASSERT_GE(p.size(), 7u);
  EXPECT_EQ(p[0].first, "All Image Files (*.jpeg;*.png;*.bmp;*.tiff;*.gif...)");
  // The first 44 characters end just after "*.bmp;", so this pins the order of the combined list
  // across the first three formats.
  EXPECT_EQ(p[0].second.substr(0, 44), "*.jpeg;*.jpg;*.jpe;*.jif;*.jfif;*.png;*.bmp;");
  EXPECT_NE(p[0].second.find(";*.dcx"), std::string::npos);
  // The semicolon is part of the search, as "*.ps" alone would also be found in "*.psd".
  EXPECT_EQ(p[0].second.find("*.ps;"), std::string::npos);
  EXPECT_EQ(p[1], std::make_pair(std::string("All Files (*.*)"), std::string("*.*")));
  // The label shows only some of the extensions, while the pattern holds them all. The number
  // shown varies by format: two of five for JPEG, one of three for BMP, three of five for TIFF and
  // seven of 36 for camera raw.
  EXPECT_EQ(p[2], std::make_pair(std::string("JPEG Image (*.jpeg;*.jpg)"),
                                 std::string("*.jpeg;*.jpg;*.jpe;*.jif;*.jfif")));
  EXPECT_EQ(p[4], std::make_pair(std::string("Windows Bitmap (*.bmp)"), std::string("*.bmp;*.dib;*.rle")));
  EXPECT_EQ(p[5], std::make_pair(std::string("TIFF Image (*.tiff;*.tif;*.fax)"),
                                 std::string("*.tiff;*.tif;*.fax;*.g3f;*.g3n")));
  // Indexes are those of the list above plus 2 for the leading pairs: camera raw is item 6 there
  // and so pair 8 here.
  EXPECT_EQ(p[8].first, "Camera Raw Image (*.crw;*.cr2;*.cr3;*.dng;*.nef;*.raw;*.raf)");
  EXPECT_EQ(p[7].first, "DICOM Medical Image (*.dicom;*.dcm)");
  EXPECT_EQ(p[9].first, "Varnix Layers (*.vnn;*.varnix)");
}

TEST_F(FormatsTest, SaveDialogFilterAndVideo) {
  RegisterEveryTableCodec();
  auto p = Pairs(VNDialogFilter(true));
  // Compared with opening, the formats without a writer are gone (camera raw, the two metafiles,
  // cursor) and PostScript, which can only be written, comes in.
  const std::vector<std::string> want = {
      "JPEG Image", "Portable Network Graphics", "Windows Bitmap", "TIFF Image", "GIF Image",
      "DICOM Medical Image", "Varnix Layers", "Photoshop PSD", "Scalable Vector Graphics", "PostScript",
      "JPEG2000", "JPEG2000 Code Stream", "Windows Icon", "PaintBrush", "Targa Image", "Portable Pixmap",
      "Wireless Bitmap", "Multipage PCX"};
  EXPECT_EQ(Names(p), want);
  // Outside engines add their formats while they are active.
  VNSetPDFEngineActive(true);
  VNSetWebPEngineActive(true);
  auto names = Names(Pairs(VNDialogFilter(true)));
  ASSERT_GE(names.size(), 12u);
  // PDF is placed directly before PostScript, which moves from position 9 to 10.
  EXPECT_EQ(names[9], "Adobe PDF");
  EXPECT_EQ(names[10], "PostScript");
  EXPECT_NE(std::find(names.begin(), names.end(), "WebP"), names.end());

  p = Pairs(VNDialogFilter(false, true));
  ASSERT_GE(p.size(), 3u);
  // The video entries are added at the end, so they are checked by counting back from the last
  // pair.
  EXPECT_EQ(p[p.size() - 3], std::make_pair(std::string("AVI Video (*.avi)"), std::string("*.avi")));
  EXPECT_EQ(p[p.size() - 2].first, "MPEG Video (*.mpeg;*.mpg;*.mp4;*.mkv)");
  EXPECT_EQ(p.back(), std::make_pair(std::string("Windows Media Video (*.wmv)"), std::string("*.wmv")));
  p = Pairs(VNDialogFilter(false, true, true));
  // With the third argument set AVI is the last pair, so the MPEG and Windows Media pairs no
  // longer follow it.
  EXPECT_EQ(p.back(), std::make_pair(std::string("AVI Video (*.avi)"), std::string("*.avi")));
}

}  // namespace
}  // namespace varnix::test
