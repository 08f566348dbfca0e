// Content detection over the corpus of files written by other programs: every file must be
// recognised as the format of its folder, valid or not, whether or not a reader exists for it.
// The few files that cannot be are listed below with the answer they do get and why.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "VNTestUtil.h"
#include "io/VNDetect.h"
#include "io/VNFormats.h"

namespace varnix::test {
namespace {

// The key is the part of a manifest path before the first slash, so "cur/no_cursors.cur" looks up
// "cur". A folder without a row stops the test at the ASSERT_NE below, so a new corpus folder
// needs its row here first.
const std::map<std::string, TIOFileType> kFolderType = {
    {"bmp", ioBMP}, {"cur", ioCUR}, {"dcx", ioDCX},   {"dicom", ioDICOM}, {"gif", ioGIF},
    {"ico", ioICO}, {"jpeg", ioJPEG}, {"pcx", ioPCX}, {"png", ioPNG},     {"pnm", ioPXM},
    {"psd", ioPSD}, {"tga", ioTGA}, {"tiff", ioTIFF}, {"wbmp", ioWBMP},
};

// Replaces the folder's type for one file, with a separate answer for each of the two detection
// calls. The answers differ where the content gives ioUnknown and the extension still helps. Where
// the content is recognised it wins over the extension, as for corrupt-data.tif, which is ioRAW
// both times. The test does not read Reason.
struct Exception {
  TIOFileType ByContent;  // VNDetectStreamType
  TIOFileType ByName;     // VNDetectFileType with the extension as fallback
  const char* Reason;
};

// Keys must equal the manifest path exactly, folder and letter case included. A key that matches
// no manifest line fails the last loop of the test, so a file dropped from the corpus has to be
// dropped here too.
const std::map<std::string, Exception> kExceptions = {
    {"bmp/ba-bm.bmp", {ioUnknown, ioBMP, "OS/2 bitmap array: starts with \"BA\", the BMP test wants \"BM\""}},
    {"bmp/rgb24jpeg.bmp", {ioJPEG, ioJPEG, "BMP holding JPEG data: the JPEG marker at byte 54 is tested before \"BM\""}},
    {"cur/no_cursors.cur", {ioUnknown, ioCUR, "invalid: a directory with no entries"}},
    {"dicom/OT-PAL-8-face.dcm", {ioUnknown, ioDICOM, "bare data set without preamble and \"DICM\""}},
    {"dicom/no_meta.dcm", {ioUnknown, ioDICOM, "bare data set without preamble and \"DICM\""}},
    {"gif/empty.gif", {ioUnknown, ioGIF, "invalid: empty file"}},
    {"gif/truncated_header.gif", {ioUnknown, ioGIF, "invalid: 4 bytes, the GIF test needs more than 13"}},
    {"jpeg/0x00-to-0xFF-between-segments.jpg",
     {ioUnknown, ioJPEG, "SOI is followed by 256 filler bytes, so no FF D8 FF occurs in the first 152 bytes"}},
    {"jpeg/5145e95a-02a8-11e7-8372-4787a7307ab8.jpg", {ioUnknown, ioJPEG, "invalid: 7 bytes, FF D8 then EC"}},
    {"jpeg/empty.jpeg", {ioUnknown, ioJPEG, "invalid: empty file"}},
    {"png/pngtest_bad.png.bin", {ioUnknown, ioUnknown, "invalid: signature lost its 0x89 byte; extension .bin"}},
    {"png/xs1n0g01.png", {ioUnknown, ioPNG, "invalid: signature byte corrupted"}},
    {"png/xs2n0g01.png", {ioUnknown, ioPNG, "invalid: signature byte corrupted"}},
    {"png/xs4n0g01.png", {ioUnknown, ioPNG, "invalid: signature byte corrupted"}},
    {"pnm/negative_size.ppm", {ioUnknown, ioPXM, "invalid: magic runs into the digits (\"P632\"), width overflows"}},
    {"tiff/corrupt-data.tif", {ioRAW, ioRAW, "invalid: bytes 8-9 are \"CR\", the camera-raw signature"}},
    {"tiff/seek_too_large.tif", {ioUnknown, ioTIFF, "invalid: BigTIFF whose first directory lies past the end"}},
    {"wbmp/WBMP_sample.wbmp", {ioUnknown, ioWBMP, "WBMP has no signature and no content test"}},
    {"wbmp/qt-logo-big.wbmp", {ioUnknown, ioWBMP, "WBMP has no signature and no content test"}},
    {"wbmp/qt-logo-small.wbmp", {ioUnknown, ioWBMP, "WBMP has no signature and no content test"}},
    {"wbmp/sample_640x426.wbmp", {ioUnknown, ioWBMP, "WBMP has no signature and no content test"}},
};

// Returns the first tab-separated column of each line after the header; a line without a tab is
// taken whole, since substr then runs to the end. If the manifest cannot be opened the list is
// just empty, and the caller's size check reports it.
std::vector<std::string> ManifestPaths() {
  std::vector<std::string> paths;
  std::ifstream m(CorpusDir() / "MANIFEST.tsv");
  std::string line;
  std::getline(m, line);  // header: path, source repo, ...
  while (std::getline(m, line)) {
    if (line.empty()) continue;
    paths.push_back(line.substr(0, line.find('\t')));
  }
  return paths;
}

TEST(DetectCorpus, EveryFileIsItsFoldersFormat) {
  VARNIX_REQUIRE_CORPUS();
  const auto paths = ManifestPaths();
  // Guards against an empty or cut manifest, with which the loop below would pass after checking
  // little or nothing.
  ASSERT_GT(paths.size(), 900u);
  std::set<std::string> seen;
  for (const std::string& rel : paths) {
    const std::string folder = rel.substr(0, rel.find('/'));
    auto ft = kFolderType.find(folder);
    ASSERT_NE(ft, kFolderType.end()) << "unknown folder " << folder;
    TIOFileType want = ft->second, wantByName = ft->second;
    if (auto ex = kExceptions.find(rel); ex != kExceptions.end()) {
      want = ex->second.ByContent;
      wantByName = ex->second.ByName;
      seen.insert(rel);
    }
    const std::string path = (CorpusDir() / rel).string();
    TFileStream f(path, fmOpenRead);
    EXPECT_EQ(VNDetectStreamType(f), want) << rel;
    // Detection has to put the stream back at its start, so that a reader can be given the same
    // stream afterwards.
    EXPECT_EQ(f.Position(), 0) << rel;
    EXPECT_EQ(VNDetectFileType(path, 2), wantByName) << rel;
  }
  // Catches stale exceptions: a misspelt or removed path would otherwise stay in the list
  // unnoticed.
  for (const auto& [rel, ex] : kExceptions) EXPECT_TRUE(seen.count(rel)) << "not in the manifest: " << rel;
}

}  // namespace
}  // namespace varnix::test
