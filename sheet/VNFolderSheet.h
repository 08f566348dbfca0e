#pragma once
// Contact sheets of a whole folder, with bounded memory: the pipeline behind `varnix sheet`.
//
// The pictures go through a thumbnail list whose thumbnail is the size each picture is drawn at,
// so JPEG files decode at a reduced DCT scale and the composer places them about one to one. The
// list's background loads run a bounded distance ahead of the composer (which waits for each
// picture before it asks for it), the loading threads also add the soft shadow, and a picture is
// dropped as soon as it is drawn: memory and the store's temporary file stay bounded whatever the
// folder's size.
//
// The pages are those the window writes for the same folder and arguments (a list filled from
// the folder, every picture kept whole, then PrintImagesToFile): each picture lands on the same
// rectangle within a pixel, and its shadow is the window's, which follows the picture's own size
// (a picture much larger than its cell keeps a thin one). The shadow is drawn on the reduced
// picture with every length scaled by the reduction (VNAddSheetShadow), so only resampling
// differences remain.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sheet/VNSheet.h"

namespace varnix {

// The order of the cells. Name compares the paths' bytes; Natural compares runs of digits by
// their value (IMG_2 before IMG_10), letters without regard to ASCII case; Date is the last write;
// Taken the EXIF date of taking, else the last write; Size the file's size. Ties keep name order.
enum class TVNSheetSort : uint8_t { Name, Natural, Date, Taken, Size };

struct TVNFolderSheetOptions {
  std::string Folder;
  // Folders and files, in this order; empty = Folder alone. A folder gives the pictures found in it
  // (every file with AllFiles), a named file is taken whatever it holds.
  std::vector<std::string> Inputs;
  bool Recursive = false;    // folders with their subfolders; captions then hold the path below the folder
  bool AllFiles = false;     // every file, not only the known picture formats found by content
  bool AutoOrient = true;    // apply the EXIF orientation
  bool SortByName = true;    // sort by Sort instead of keeping the order the folders and files give
  TVNSheetSort Sort = TVNSheetSort::Name;
  bool Frames = false;       // every page or frame of multi-frame files as a cell, captioned "name [i/n]"
  bool Reverse = false;      // the order turned round (after sorting, or of the folders' own order)
  // With Sheet.iPageNo >= 0 and LastPage >= iPageNo: pages iPageNo..LastPage (0-based, cut at the
  // last page), each to the file it gets in a run of every page (VNSheetPageFileName).
  int LastPage = -1;
  // Caption template: {name} {stem} {ext} {folder} {index} {w} {h} {size} {date} {taken} {camera}
  // {exposure}, and "\n" (a backslash and n, or a line break) before a second line; empty = the
  // file's name. Every line is fitted to its cell.
  std::string Caption;
  bool CaptionCutMiddle = false;  // shorten long lines in the middle, keeping the extension and trailing digits
  // The heading (Sheet.Heading) also takes {page} {pages} {folder} {count} {date}; its {date} is the
  // newest last write among the pictures, so that pages do not depend on when they are written.
  int Jobs = 0;              // pictures loaded at once; 0 = one per core
  std::vector<std::string> Select;  // only these files (names in the folder or full paths), in this order
  bool OverwritePictures = false;  // let a page be written over one of the pictures it shows
  TVNSheetFileArgs Sheet;    // layout, output and page (iPageNo -1 = every page)
};

// One cell written: its page (0-based) and page file, its rectangle on the page in pixels, and
// the file it shows.
struct TVNSheetCell {
  int Page = 0;
  std::string PageFile;
  double X = 0, Y = 0, Width = 0, Height = 0;
  std::string File;
};

struct TVNFolderSheetResult {
  int Pictures = 0;  // pictures of the pages asked for
  int Pages = 0;     // pages of all pictures
  int Drawn = 0;     // pictures drawn
  std::vector<std::string> Files;       // files written, in page order
  std::vector<std::string> Unreadable;  // files that could not be read (drawn with their failure picture)
  bool Stopped = false;                 // the progress handler asked to stop
  std::vector<TVNSheetCell> Cells;      // every cell of the pages written, in page order
};

// Called after each picture drawn: Done of Total pictures, on page Page (0-based) of Pages.
// Answering false stops after the page being composed, which is still written.
using TVNFolderSheetProgress = std::function<bool(int Done, int Total, int Page, int Pages)>;

// Pages written for any range are the same bytes as those pages of a run of every page, whatever
// the number of loading threads.
// Raises EVNException for a folder that does not exist ("Invalid Path: ..."), an input that is
// neither a file nor a folder, a folder that cannot be read (with the cause, such as "Permission
// denied"), inputs without pictures, a page file that is one of the pictures (unless
// OverwritePictures), a selected name that is not there, a page beyond the last, a page too small for its
// grid, and a page that cannot be saved ("Unable to save to ...").
TVNFolderSheetResult VNComposeFolderSheets(const TVNFolderSheetOptions& Options,
                                           const TVNFolderSheetProgress& OnProgress = {});

}  // namespace varnix
