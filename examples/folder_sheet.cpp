// Composes contact sheets of a folder of pictures: 4 x 3 cells on A4-sized pages at 150 dpi.
//   folder-sheet FOLDER OUTPUT.jpg
#include <cstdio>
#include <exception>

#include <varnix/varnix.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: folder-sheet FOLDER OUTPUT\n");
    return 2;
  }
  varnix::TVNFolderSheetOptions options;
  options.Folder = argv[1];
  options.Sheet.sFilename = argv[2];
  options.Sheet.iImageWidth = 1240;
  options.Sheet.iImageHeight = 1754;
  options.Sheet.iColumns = 4;
  options.Sheet.iRows = 3;
  options.Sheet.Heading = "Page ###";
  try {
    const varnix::TVNFolderSheetResult r = varnix::VNComposeFolderSheets(options);
    std::printf("%d pictures on %d pages\n", r.Pictures, r.Pages);
    for (const std::string& f : r.Files) std::printf("%s\n", f.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "folder-sheet: %s\n", e.what());
    return 1;
  }
  return 0;
}
