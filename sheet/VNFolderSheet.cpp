#include "sheet/VNFolderSheet.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"
#include "io/VNDetect.h"
#include "io/VNFormats.h"
#include "io/VNVarnixIO.h"
#include "multi/VNMIO.h"
#include "multi/VNMView.h"
#include "platform/VNCanvas.h"

namespace varnix {

namespace {

// The reduction of a Width x Height picture loaded for an original of OriginalWidth x
// OriginalHeight (1 when it is not reduced or the original size is not known). The long sides
// are compared, so a picture turned by its EXIF orientation counts alike.
double LoadScale(int Width, int Height, int OriginalWidth, int OriginalHeight) {
  const int side = std::max(Width, Height), original = std::max(OriginalWidth, OriginalHeight);
  if (side < 1 || original <= side) return 1;
  return double(side) / original;
}

// Gives a loaded picture the cell painter's shadow as the painter gives it to the original
// picture, every length scaled as the picture was reduced at loading. (Small pictures load at
// their size: the engine enlarges them with their shadow, as it does the window's.)
void AddCellShadow(TVNBitmap& Bitmap, TColor Background, int OriginalWidth, int OriginalHeight) {
  VNAddSheetShadow(Bitmap, Background, LoadScale(Bitmap.Width(), Bitmap.Height(), OriginalWidth, OriginalHeight));
}

std::string BaseName(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// ASCII letters folded to lower case.
int FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Natural order: runs of digits compare by their value (then the shorter spelling first), other
// bytes with ASCII letters folded; a tie falls back to the bytes, so the order is total.
bool NaturalLess(const std::string& A, const std::string& B) {
  size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < A.size() && j < B.size()) {
    if (digit(A[i]) && digit(B[j])) {
      size_t si = i, sj = j;
      while (si < A.size() && A[si] == '0') ++si;
      while (sj < B.size() && B[sj] == '0') ++sj;
      size_t ei = si, ej = sj;
      while (ei < A.size() && digit(A[ei])) ++ei;
      while (ej < B.size() && digit(B[ej])) ++ej;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int c = A.compare(si, ei - si, B, sj, ej - sj);
      if (c != 0) return c < 0;
      if (ei - i != ej - j) return ei - i < ej - j;
      i = ei;
      j = ej;
      continue;
    }
    const int a = FoldAscii(static_cast<unsigned char>(A[i])), b = FoldAscii(static_cast<unsigned char>(B[j]));
    if (a != b) return a < b;
    ++i;
    ++j;
  }
  if (i < A.size() || j < B.size()) return j < B.size();
  return A < B;
}

// The date a picture was taken as "YYYY:MM:DD HH:MM:SS": its EXIF date of taking, else its
// last write (local time, as cameras write theirs).
std::string TakenDate(const std::string& Path, TDateTime Written) {
  try {
    TVarnixIO io;
    const TIOFileType type = VNDetectFileType(Path, 0);
    if (type != ioUnknown && VNReadParamsOnly(io, Path, type).value_or(false)) {
      std::string taken = io.Params().EXIF_DateTimeOriginal();
      if (taken.size() >= 19 && taken.compare(0, 4, "0000") != 0) return taken.substr(0, 19);
    }
  } catch (...) {
    // Unreadable parameters: the file's date stands.
  }
  int y = 0, m = 0, d = 0, hh = 0, mi = 0, ss = 0;
  if (Written <= 0 || !VNDecodeDateTime(Written, y, m, d, hh, mi, ss)) return std::string();
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", y, m, d, hh, mi, ss);
  return text;
}

// Puts the list's entries in the order Sort gives (ties in path order, the bytes compared, so the
// order is the same on every system), or keeps their order unless Reverse. Nothing is loading yet.
void SortEntries(TVNCustomMView& List, bool Sorted, TVNSheetSort Sort, bool Reverse) {
  TVNMultiBitmap& store = *List.MBitmap();
  const int n = store.Count();
  std::vector<std::string> names, taken;
  std::vector<TDateTime> dates;
  std::vector<int64_t> sizes;
  names.reserve(size_t(n));
  for (int i = 0; i < n; ++i) names.push_back(store.ImageFileName(i));
  std::vector<int> order;
  for (int i = 0; i < n; ++i) order.push_back(i);
  if (Sorted) {
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names[size_t(a)] < names[size_t(b)]; });
    switch (Sort) {
      case TVNSheetSort::Name: break;
      case TVNSheetSort::Natural:
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return NaturalLess(names[size_t(a)], names[size_t(b)]); });
        break;
      case TVNSheetSort::Date:
        for (int i = 0; i < n; ++i) dates.push_back(List.ImageEditDate(i));
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return dates[size_t(a)] < dates[size_t(b)]; });
        break;
      case TVNSheetSort::Taken:
        for (int i = 0; i < n; ++i) taken.push_back(TakenDate(names[size_t(i)], List.ImageEditDate(i)));
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return taken[size_t(a)] < taken[size_t(b)]; });
        break;
      case TVNSheetSort::Size:
        for (int i = 0; i < n; ++i) sizes.push_back(List.ImageFileSize(i));
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sizes[size_t(a)] < sizes[size_t(b)]; });
        break;
    }
  }
  if (Reverse) std::reverse(order.begin(), order.end());
  // The order is put in place by at most n swaps (moving entries one by one costs n^2).
  // at[p]: the original index of the entry now at p; pos is its inverse.
  std::vector<int> at(static_cast<size_t>(n)), pos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) at[size_t(i)] = pos[size_t(i)] = i;
  for (int i = 0; i < n; ++i) {
    const int want = order[size_t(i)], from = pos[size_t(want)];
    if (from == i) continue;
    store.SwapImages(i, from);
    const int displaced = at[size_t(i)];
    at[size_t(from)] = displaced;
    pos[size_t(displaced)] = from;
    at[size_t(i)] = want;
    pos[size_t(want)] = i;
  }
}

// Fills the list from folders and files in their order. With Recursive every subfolder (hidden
// ones and links to folders left out) follows its folder, in path order, and the captions of its
// pictures give the path below the folder named.
void FillFromInputs(TVNCustomMView& List, const std::vector<std::string>& Inputs, bool Recursive, bool AllFiles) {
  namespace fs = std::filesystem;
  const auto fill = [&](const std::string& Folder) {
    List.FillFromDirectory(Folder, -1, AllFiles, "", !AllFiles, "", false, true, vndtNone, vndtNone, vndtFilename,
                           false, false, "");
  };
  for (const std::string& input : Inputs) {
    std::error_code ec;
    const fs::file_status st = fs::status(input, ec);
    if (fs::is_regular_file(st)) {
      List.AppendFile(input);
      continue;
    }
    if (!fs::is_directory(st)) throw EVNException(input + ": no such file or folder");
    fill(input);
    if (!Recursive) continue;
    std::vector<fs::path> folders;
    fs::recursive_directory_iterator it(input, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const bool isFolder = it->is_directory(ec) && !it->is_symlink(ec);
      if (!name.empty() && name[0] == '.') {
        if (isFolder) it.disable_recursion_pending();
        continue;
      }
      if (isFolder) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    for (const fs::path& folder : folders) {
      const int before = List.ImageCount();
      fill(folder.string());
      const std::string below = folder.lexically_relative(input).string();
      for (int i = before; i < List.ImageCount(); ++i)
        List.SetImageBottomText(i, below + "/" + BaseName(List.ImageFileName(i)));
    }
  }
}

// Every "\\n" (backslash, n) or line break of a caption template splits it into lines.
std::vector<std::string> TemplateLines(const std::string& Template) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < Template.size(); ++i) {
    if (Template[i] == '\n' || (Template[i] == '\\' && i + 1 < Template.size() && Template[i + 1] == 'n')) {
      if (Template[i] == '\\') ++i;
      lines.emplace_back();
    } else {
      lines.back() += Template[i];
    }
  }
  return lines;
}

// Replaces each {token} of Text that Value knows (answering true); others stay as written.
std::string ExpandTokens(const std::string& Text, const std::function<bool(const std::string&, std::string&)>& Value) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    const size_t close = Text[i] == '{' ? Text.find('}', i) : std::string::npos;
    std::string v;
    if (close != std::string::npos && close - i <= 16 && Value(Text.substr(i + 1, close - i - 1), v)) {
      out += v;
      i = close;
    } else {
      out += Text[i];
    }
  }
  return out;
}

std::string FormatDate(TDateTime When, bool Seconds) {
  int y = 0, m = 0, d = 0, hh = 0, mi = 0, ss = 0;
  if (When <= 0 || !VNDecodeDateTime(When, y, m, d, hh, mi, ss)) return std::string();
  char text[32];
  if (Seconds) std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, hh, mi, ss);
  else std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

std::string FormatSize(int64_t Bytes) {
  char text[32];
  if (Bytes < 1024) std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(Bytes));
  else if (Bytes < 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KB", double(Bytes) / 1024);
  else if (Bytes < int64_t(1) << 30) std::snprintf(text, sizeof text, "%.1f MB", double(Bytes) / (1024 * 1024));
  else std::snprintf(text, sizeof text, "%.1f GB", double(Bytes) / double(int64_t(1) << 30));
  return text;
}

// The length of the UTF-8 sequence starting with byte C (1 for stray bytes).
size_t Utf8Length(unsigned char C) { return C >= 0xF0 ? 4 : C >= 0xE0 ? 3 : C >= 0xC0 ? 2 : 1; }

// Text shortened in the middle to fit MaxWidth: the longest beginning, an ellipsis, and the end
// from the last separator before the trailing digits of the stem (or the extension alone), so
// "IMG_20240611_183000_0042.jpg" becomes "IMG_2024..._0042.jpg". Unchanged when it fits; the
// composer's own fitting takes over when even the end alone does not.
std::string CutMiddle(const std::string& Text, TVNCanvas& Canvas, int MaxWidth) {
  if (Canvas.TextExtent(Text).cx <= MaxWidth) return Text;
  size_t dot = Text.rfind('.');
  if (dot == std::string::npos || dot == 0 || Text.size() - dot > 6) dot = Text.size();
  size_t tail = dot;
  while (tail > 0 && Text[tail - 1] >= '0' && Text[tail - 1] <= '9') --tail;
  if (tail < dot && tail > 0 && std::string("_-. ").find(Text[tail - 1]) != std::string::npos) --tail;
  const std::string end = "\u2026" + Text.substr(tail);
  std::vector<size_t> cuts;  // code point boundaries of the beginning
  for (size_t i = 0; i < tail; i += Utf8Length(static_cast<unsigned char>(Text[i]))) cuts.push_back(i);
  cuts.push_back(tail);
  size_t lo = 0, hi = cuts.size() - 1;  // the beginning of cuts[lo] code points fits
  if (Canvas.TextExtent(end).cx > MaxWidth) return Text;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (Canvas.TextExtent(Text.substr(0, std::min(cuts[mid], tail)) + end).cx <= MaxWidth) lo = mid;
    else hi = mid - 1;
  }
  return Text.substr(0, std::min(cuts[lo], tail)) + end;
}

// The caption values of one picture that need its header: size and EXIF facts.
struct TPictureFacts {
  int Width = 0, Height = 0;
  std::string Taken, Camera, Exposure;
};

TPictureFacts ReadFacts(const std::string& Path) {
  TPictureFacts f;
  try {
    TVarnixIO io;
    const TIOFileType type = VNDetectFileType(Path, 0);
    if (type == ioUnknown || !VNReadParamsOnly(io, Path, type).value_or(false)) return f;
    TIOParams& p = io.Params();
    f.Width = p.Width();
    f.Height = p.Height();
    if (!p.EXIF_HasEXIFData()) return f;
    std::string taken = p.EXIF_DateTimeOriginal();
    if (taken.size() >= 19 && taken.compare(0, 4, "0000") != 0) {
      taken = taken.substr(0, 19);
      taken[4] = taken[7] = '-';
      f.Taken = taken;
    }
    f.Camera = VNEXIFCameraName(p);
    char text[64];
    std::string exposure;
    if (const double t = p.EXIF_ExposureTime(); t > 0) {
      if (t < 1) std::snprintf(text, sizeof text, "1/%.0f s", 1 / t);
      else std::snprintf(text, sizeof text, "%g s", t);
      exposure = text;
    }
    if (const double n = p.EXIF_FNumber(); n > 0) {
      std::snprintf(text, sizeof text, "f/%.1f", n);
      exposure += (exposure.empty() ? "" : " ") + std::string(text);
    }
    if (const int iso = p.EXIF_ISOSpeedRatings(0); iso > 0)
      exposure += (exposure.empty() ? "" : " ") + ("ISO " + std::to_string(iso));
    f.Exposure = exposure;
  } catch (...) {
    // A header that cannot be read leaves the values empty.
  }
  return f;
}

// Gives each page or frame of a multi-frame file an entry of its own, in place, captioned with
// its number of the file's count. Nothing is loading yet.
void ExpandFrames(TVNCustomMView& List) {
  struct TEntry {
    std::string File, Caption;
    int64_t Size;
    TDateTime Written;
    int Frames;
  };
  std::vector<TEntry> entries;
  bool any = false;
  for (int i = 0; i < List.ImageCount(); ++i) {
    TEntry e{List.ImageFileName(i), List.ImageBottomText(i), List.ImageFileSize(i), List.ImageEditDate(i), 1};
    try {
      e.Frames = std::max(1, VNFileFrameCount(e.File));
    } catch (...) {
      // Unreadable: one cell, with its failure picture.
    }
    any |= e.Frames > 1;
    entries.push_back(std::move(e));
  }
  if (!any) return;
  List.Clear();
  for (const TEntry& e : entries)
    for (int f = 0; f < e.Frames; ++f) {
      const int idx = List.AppendFile(e.Frames > 1 ? e.File + "::" + std::to_string(f) : e.File);
      List.SetImageFileSize(idx, e.Size);
      List.SetImageEditDate(idx, e.Written);
      const std::string caption = e.Caption.empty() ? BaseName(e.File) : e.Caption;
      List.SetImageBottomText(
          idx, e.Frames > 1 ? caption + " [" + std::to_string(f + 1) + "/" + std::to_string(e.Frames) + "]" : caption);
    }
}

// Loads the pictures ahead of the composer through the list's background loads and hands each
// one over when the composer reaches it. With Shadow, the loading thread adds the shadow to its
// picture, so the composer (which then draws without one) only places finished pictures.
class TFolderFeeder {
 public:
  TFolderFeeder(TVNCustomMView& List, std::vector<int> Order, size_t Ahead, bool Shadow, TColor Background)
      : fList(List),
        fOrder(std::move(Order)),
        fAhead(std::max<size_t>(Ahead, 1)),
        fShadow(Shadow),
        fBackground(Background),
        fReady(size_t(List.ImageCount())),
        fFailed(size_t(List.ImageCount())) {
    fList.OnImageLoaded = [this](TObject*, int idx) { Finish(idx); };
    fList.OnWrongImage = [this](TObject*, TVNBitmap&, int idx, bool&) {
      if (idx >= 0 && size_t(idx) < fFailed.size()) fFailed[size_t(idx)].store(true);
    };
  }
  // The list's loads call into the feeder until they are joined: the list must go first.
  ~TFolderFeeder() = default;
  TFolderFeeder(const TFolderFeeder&) = delete;
  TFolderFeeder& operator=(const TFolderFeeder&) = delete;

  size_t Count() const { return fOrder.size(); }
  std::vector<std::string> Unreadable() {
    std::lock_guard<std::mutex> g(fUnreadableLock);
    return fUnreadable;
  }
  void Stop() { fStop.store(true); }

  // Picture k of the composition order is about to be drawn: keep the loads ahead of it busy and
  // wait until it is ready (or has failed).
  void Prepare(size_t k) {
    while (fRequested < std::min(k + fAhead, fOrder.size())) fList.RequestImage(fOrder[fRequested++], INT_MAX);
    if (k >= fOrder.size()) return;
    const int idx = fOrder[k];
    for (;;) {
      if (fReady[size_t(idx)].load()) return;
      if (fFailed[size_t(idx)].load()) {
        UsePlaceholder(idx);
        return;
      }
      // Not loaded and nothing queued or running for it: the composer's own request loads it
      // (and the loaded event finishes it on this thread).
      if (!fList.HasImage(idx) && fList.JobsRunning() == 0 && fList.JobsWaiting() == 0) return;
      if (fStop.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Picture k has been drawn: its pixels are not needed any more.
  void Drawn(size_t k) {
    if (k < fOrder.size()) fList.DropImage(fOrder[k]);
  }

 private:
  // Runs on the thread that loaded picture idx, right after the list stored it. The picture is
  // ready afterwards whatever happens (without its shadow if adding one failed).
  void Finish(int idx) {
    if (idx < 0 || size_t(idx) >= fReady.size()) return;
    try {
      TVNBitmap copy;
      int ow = 0, oh = 0;
      if (fShadow && fList.CopyStoredImage(idx, copy, ow, oh)) {
        AddCellShadow(copy, fBackground, ow, oh);
        fList.StoreFinishedImage(idx, copy);
      } else {
        DropDisplayCopy(idx);
      }
    } catch (...) {
      // Handed to the composer as it is.
    }
    fReady[size_t(idx)].store(true);
  }

  // The list keeps a copy of each loaded picture for painting, and nothing paints here.
  // (Releasing an entry that is not lent, with changes, only drops that copy.)
  void DropDisplayCopy(int idx) { fList.ReleaseBitmap(idx, true); }

  // A file that cannot be read is drawn as the list shows it: with its failure picture.
  void UsePlaceholder(int idx) {
    {
      std::lock_guard<std::mutex> g(fUnreadableLock);
      fUnreadable.push_back(fList.ImageFileName(idx));
    }
    TVNBitmap* pic = fList.LendDisplayBitmap(idx);
    if (!pic) return;
    TVNBitmap copy;
    copy.Assign(pic);
    fList.ReturnDisplayBitmap(pic);
    if (fShadow) AddCellShadow(copy, fBackground, 0, 0);
    fList.StoreFinishedImage(idx, copy);
    fReady[size_t(idx)].store(true);
  }

  TVNCustomMView& fList;
  std::vector<int> fOrder;
  size_t fAhead;
  bool fShadow;
  TColor fBackground;
  std::vector<std::atomic<bool>> fReady;
  std::vector<std::atomic<bool>> fFailed;
  size_t fRequested = 0;
  std::atomic<bool> fStop{false};
  std::mutex fUnreadableLock;
  std::vector<std::string> fUnreadable;
};

// A page written over one of the folder's pictures would destroy it (and change what later
// pages show): refused before anything is written. Files are compared by device and inode, so
// other spellings of the name and links count too.
// With LastPage >= Args.iPageNo, the pages of that range under their names among all pages.
void RefuseOverwritingPictures(TVNCustomMView& List, const std::vector<int>& Order, const TVNSheetFileArgs& Args,
                               int Pages, int LastPage) {
  std::vector<std::string> outputs;
  if (Args.iPageNo >= 0 && LastPage >= Args.iPageNo)
    for (int i = Args.iPageNo; i <= LastPage; ++i) outputs.push_back(VNSheetPageFileName(Args.sFilename, i));
  else if (Args.iPageNo >= 0) outputs.push_back(Args.sFilename);
  else
    for (int i = 0; i < Pages; ++i) outputs.push_back(VNSheetPageFileName(Args.sFilename, i));
  std::set<std::pair<dev_t, ino_t>> taken;
  for (const std::string& name : outputs) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) taken.insert({st.st_dev, st.st_ino});
  }
  if (taken.empty()) return;
  for (int idx : Order) {
    const std::string file = List.ImageFileName(idx);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !taken.count({st.st_dev, st.st_ino})) continue;
    for (const std::string& name : outputs) {
      struct stat out {};
      if (::stat(name.c_str(), &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino)
        throw EVNException(name + ": is one of the pictures of the sheet; it would be overwritten");
    }
  }
}

}  // namespace

TVNFolderSheetResult VNComposeFolderSheets(const TVNFolderSheetOptions& Options,
                                           const TVNFolderSheetProgress& OnProgress) {
  TVNSheetFileArgs a = Options.Sheet;
  VNSheetPageCount(0, a.iColumns, a.iRows);  // refuses a grid without cells
  VNCheckPixelLimit(a.iImageWidth, a.iImageHeight);  // before any picture is loaded for the page
  // The cells as the engine lays them out, and the size a picture is drawn at inside one.
  // The heading of the first page drops its "###", later pages have a page number: the pictures
  // load for the smaller of the two cells, so that they load alike whichever pages are written.
  double headingBlock = 0;
  for (int p = 0; p < 2; ++p) {
    const std::string heading = VNSheetHeadingText(a.Heading, p);
    if (heading.empty()) continue;
    TVNCanvas probe;
    VNSetSheetHeadingFont(probe.Font(), 1, a.iImageHeight, a.HeadingHeight, a.HeadingColor);
    headingBlock = std::max(headingBlock, double(probe.TextExtent(heading).cy + a.iHorzSpace));
  }
  const TVNSheetGrid grid = VNSheetGrid(a.iImageWidth, a.iImageHeight, a.iColumns, a.iRows, a.iHorzSpace,
                                        a.iVertSpace, a.iHorzMargin, a.iVertMargin, a.iHorzMargin, a.iVertMargin,
                                        headingBlock);
  const double cellW = grid.CellWidth, cellH = grid.CellHeight;
  if (cellW < 2 || cellH < 2) throw EVNException("The page is too small for its grid");
  // Pictures load at most as large as the cell's picture area, where the largest is drawn; the
  // shadow is added at that size (see AddCellShadow), so the engine reduces the result by the
  // same factor as it reduces the full-size picture with its shadow in the window.
  // Declared before the list so that it outlives it: the list's destructor joins the loads that
  // still call into the feeder.
  // A folder that exists but cannot be listed would otherwise look empty.
  for (const std::string& folder : Options.Inputs.empty() ? std::vector<std::string>{Options.Folder} : Options.Inputs) {
    if (DIR* dir = ::opendir(folder.c_str())) {
      ::closedir(dir);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      const int err = errno;
      throw EVNException(folder + ": cannot read the folder: " + std::strerror(err));
    }
  }
  std::optional<TFolderFeeder> feeder;
  auto listOwner = std::make_unique<TVNCustomMView>();
  TVNCustomMView& list = *listOwner;
  const int thumbW = std::max(1, int(cellW));
  int thumbH = std::max(1, int(cellH));
  // The engine scales the list's caption fonts by the printed cell over the thumbnail cell. The
  // captions are to come out as large as they do from a list with default settings, so the fonts
  // are set for these thumbnails; the bottom caption (the file name) then takes one text line of
  // the cell's height.
  // A template's first line goes above the second (the list's info and bottom captions); lines
  // after the second join it.
  std::vector<std::string> captionLines_ = TemplateLines(Options.Caption);
  while (captionLines_.size() > 2) {
    captionLines_[1] += " " + captionLines_.back();
    captionLines_.erase(captionLines_.begin() + 2, captionLines_.begin() + 3);
  }
  const int captionLines = Options.Caption.empty() ? 1 : int(captionLines_.size());
  int listFontHeight = list.BottomTextFont().Height();
  if (a.ShowText) {
    const int printed = int(
        Round(listFontHeight * VNSheetCaptionScale(grid, 1, 1, list.ThumbWidth(), list.ThumbHeight())));
    for (int pass = 0; pass < 3; ++pass) {
      const double fontScale = VNSheetCaptionScale(grid, 1, 1, thumbW, thumbH);
      listFontHeight = int(Round(printed / fontScale));
      if (listFontHeight == 0) listFontHeight = printed < 0 ? -1 : 1;
      TVNCanvas probe;
      probe.Font().SetHeight(int(Round(listFontHeight * fontScale)));
      thumbH = std::max(1, int(cellH - captionLines * probe.TextExtent("Ag").cy));
    }
  }

  list.SetStoreType(vntThumb);
  list.SetThumbWidth(thumbW);
  list.SetThumbHeight(thumbH);
  // A picture smaller than its cell stays at its size: the engine enlarges it, shadow and all,
  // as it enlarges the window's.
  list.SetThumbnailOptionsEx(list.ThumbnailOptionsEx().Exclude(vntxStretchSmallImages));
  for (TVNFont* font : {&list.TopTextFont(), &list.BottomTextFont(), &list.InfoTextFont()})
    font->SetHeight(listFontHeight);
  list.SetEnableAdjustOrientation(Options.AutoOrient);
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  list.SetThreadPoolSize(Options.Jobs > 0 ? Options.Jobs : cores);
  list.SetEnableMultiSelect(true);
  const std::vector<std::string> inputs = Options.Inputs.empty() ? std::vector<std::string>{Options.Folder}
                                                                  : Options.Inputs;
  const std::string where = inputs.size() == 1 ? inputs[0] : "the folders and files given";
  if (Options.Inputs.empty() || (inputs.size() == 1 && !Options.Recursive && std::filesystem::is_directory(inputs[0])))
    list.FillFromDirectory(inputs[0], -1, Options.AllFiles, "", !Options.AllFiles, "", false, true, vndtNone,
                           vndtNone, vndtFilename, false, false, "");
  else
    FillFromInputs(list, inputs, Options.Recursive, Options.AllFiles);
  SortEntries(list, Options.SortByName, Options.Sort, Options.Reverse);
  if (Options.Frames) ExpandFrames(list);
  list.DeselectAll();
  const int count = list.ImageCount();

  std::vector<int> order;
  if (!Options.Select.empty()) {
    a.bPrintSelectedOnly = true;
    for (const std::string& name : Options.Select) {
      int found = -1;
      for (int i = 0; i < count && found < 0; ++i) {
        const std::string file = list.ImageFileName(i);
        if (file == name || BaseName(file) == name) found = i;
      }
      if (found < 0) throw EVNException(name + ": not among the pictures of " + where);
      if (!list.IsSelected(found)) list.UserSelect(found, list.MultiSelectedImagesCount() > 0, false);
    }
    for (int i = 0; i < list.MultiSelectedImagesCount(); ++i) order.push_back(list.MultiSelectedImages(i));
  } else {
    for (int i = 0; i < count; ++i) order.push_back(i);
  }
  if (order.empty()) throw EVNException(where + ": no pictures found");

  TVNFolderSheetResult result;
  result.Pages = VNSheetPageCount(int(order.size()), a.iColumns, a.iRows);
  if (a.iPageNo >= result.Pages)
    throw EVNException("Page " + std::to_string(int64_t(a.iPageNo) + 1) + " does not exist: the pictures make " +
                       std::to_string(result.Pages) + (result.Pages == 1 ? " page" : " pages"));
  // Only the pictures of the pages being written are loaded.
  const size_t perPage = size_t(a.iColumns) * size_t(a.iRows);
  const bool range = a.iPageNo >= 0 && Options.LastPage >= a.iPageNo;
  const int firstPage = a.iPageNo, lastPage = range ? std::min(Options.LastPage, result.Pages - 1) : a.iPageNo;
  size_t first = 0, last = order.size();
  if (a.iPageNo >= 0) {
    first = size_t(firstPage) * perPage;
    last = std::min(last, size_t(lastPage + 1) * perPage);
  }
  std::vector<int> wanted(order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(last));
  result.Pictures = int(wanted.size());
  if (!Options.OverwritePictures) RefuseOverwritingPictures(list, order, a, result.Pages, range ? lastPage : -1);

  // The loading threads add the shadows; the composer then places the finished pictures.
  const bool shadow = a.DropShadow;
  a.DropShadow = false;
  feeder.emplace(list, wanted, size_t(2 * list.ThreadPoolSize()), shadow, a.BackgroundColor);
  TVarnixMIO& mio = *list.MIO();
  int pagesStarted = 0, page = 0;
  bool stop = false;
  std::map<int, std::string> headings;  // the heading each page started got
  // Heading tokens; its date is the newest last write among the pictures.
  TDateTime newest = 0;
  if (a.Heading.find('{') != std::string::npos)
    for (int idx : order) newest = std::max(newest, list.ImageEditDate(idx));
  std::string headingFolder = inputs.size() == 1 ? inputs[0] : std::string();
  while (headingFolder.size() > 1 && headingFolder.back() == '/') headingFolder.pop_back();
  headingFolder = BaseName(headingFolder);
  mio.OnPrintPage = [&](TObject*, int Index, bool, int, int, double, double, std::string& Heading, TVNFont&) {
    ++pagesStarted;
    page = Index;
    struct THeadingKeeper {
      std::map<int, std::string>& Map;
      int Page;
      std::string& Text;
      ~THeadingKeeper() { Map[Page] = Text; }
    } keep{headings, Index, Heading};
    if (Heading.find('{') == std::string::npos) return;
    Heading = ExpandTokens(Heading, [&](const std::string& Token, std::string& Value) {
      if (Token == "page") Value = std::to_string(Index + 1);
      else if (Token == "pages") Value = std::to_string(result.Pages);
      else if (Token == "folder") Value = headingFolder;
      else if (Token == "count") Value = std::to_string(order.size());
      else if (Token == "date") Value = FormatDate(newest, false);
      else return false;
      return true;
    });
  };
  // Template captions, each line shortened to fit the cell (in the middle when asked for) with the
  // font the composer draws it in.
  std::vector<int> indexOf(size_t(count), 0);
  for (size_t k = 0; k < order.size(); ++k) indexOf[size_t(order[k])] = int(k) + 1;
  const double captionScale = VNSheetCaptionScale(grid, 1, 1, thumbW, thumbH);
  const bool needFacts = std::regex_search(Options.Caption, std::regex("\\{(w|h|taken|camera|exposure)\\}"));
  if (a.ShowText && (!Options.Caption.empty() || Options.CaptionCutMiddle)) {
    list.OnGetText = [&](TObject*, int idx, int Position, std::string& Text) {
      if (Position == 0) return;
      std::string line = Text;
      if (!Options.Caption.empty()) {
        if (captionLines == 1 && Position == 2) return;
        const std::string& pattern = captionLines_[captionLines == 2 && Position == 1 ? 1 : 0];
        const std::string file = list.ImageFileName(idx);
        const TPictureFacts facts = needFacts ? ReadFacts(file) : TPictureFacts();
        const std::string name = BaseName(file);
        const size_t dot = name.rfind('.');
        line = ExpandTokens(pattern, [&](const std::string& Token, std::string& Value) {
          if (Token == "name") Value = list.ImageBottomText(idx).empty() ? name : list.ImageBottomText(idx);
          else if (Token == "stem") Value = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
          else if (Token == "ext") Value = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
          else if (Token == "folder") Value = BaseName(file.substr(0, std::min(file.size(), file.size() - name.size() - 1)));
          else if (Token == "index") Value = std::to_string(indexOf[size_t(idx)]);
          else if (Token == "w") Value = facts.Width > 0 ? std::to_string(facts.Width) : std::string();
          else if (Token == "h") Value = facts.Height > 0 ? std::to_string(facts.Height) : std::string();
          else if (Token == "size") Value = FormatSize(list.ImageFileSize(idx));
          else if (Token == "date") Value = FormatDate(list.ImageEditDate(idx), true);
          else if (Token == "taken") Value = facts.Taken.empty() ? FormatDate(list.ImageEditDate(idx), true) : facts.Taken;
          else if (Token == "camera") Value = facts.Camera;
          else if (Token == "exposure") Value = facts.Exposure;
          else return false;
          return true;
        });
        // An empty line would fall back to the list's default caption.
        if (line.empty()) line = " ";
      }
      if (Options.CaptionCutMiddle) {
        TVNCanvas probe;
        probe.SetFont(Position == 1 ? list.BottomTextFont() : list.InfoTextFont());
        probe.Font().SetHeight(int(Round(listFontHeight * captionScale)));
        line = CutMiddle(line, probe, int(Round(cellW)));
      }
      Text = line;
    };
  }
  mio.OnProgress = [&](TObject*, int per) {
    // Reports after each picture come while the engine runs; its finish and the driver's page
    // reports come after the engine has set the task back.
    if (mio.ProgressTask() == vntPrinting && per < 100) {
      feeder->Drawn(size_t(result.Drawn));
      ++result.Drawn;
      if (OnProgress && !stop && !OnProgress(result.Drawn, result.Pictures, page, result.Pages)) {
        stop = true;
        feeder->Stop();
      }
      if (!stop) feeder->Prepare(size_t(result.Drawn));
    }
    mio.SetAborting(stop);
  };
  mio.OnFinishWork = nullptr;

  feeder->Prepare(0);
  if (range) {
    // Each page by itself, under the name it has among all pages.
    const std::string name = a.sFilename;
    for (int p = firstPage; p <= lastPage && !stop; ++p) {
      a.iPageNo = p;
      a.sFilename = VNSheetPageFileName(name, p);
      PrintImagesToFile(mio, a);
      result.Files.push_back(a.sFilename);
    }
  } else {
    PrintImagesToFile(mio, a);
    if (a.iPageNo >= 0) result.Files.push_back(a.sFilename);
    else
      for (int i = 0; i < pagesStarted; ++i) result.Files.push_back(VNSheetPageFileName(a.sFilename, i));
  }
  result.Stopped = stop;
  result.Unreadable = feeder->Unreadable();
  // The cells of the pages started, on the grid each page's heading leaves.
  const std::string outputName = Options.Sheet.sFilename;
  for (size_t k = 0; k < wanted.size(); ++k) {
    const size_t g = first + k;
    const int p = int(g / perPage), cell = int(g % perPage);
    const auto heading = headings.find(p);
    if (heading == headings.end()) continue;
    double block = 0;
    if (!heading->second.empty()) {
      TVNCanvas probe;
      VNSetSheetHeadingFont(probe.Font(), 1, a.iImageHeight, a.HeadingHeight, a.HeadingColor);
      block = probe.TextExtent(heading->second).cy + a.iHorzSpace;
    }
    const TVNSheetGrid g2 = VNSheetGrid(a.iImageWidth, a.iImageHeight, a.iColumns, a.iRows, a.iHorzSpace,
                                        a.iVertSpace, a.iHorzMargin, a.iVertMargin, a.iHorzMargin, a.iVertMargin, block);
    TVNSheetCell c;
    c.Page = p;
    c.PageFile = Options.Sheet.iPageNo >= 0 && !range ? outputName : VNSheetPageFileName(outputName, p);
    c.X = g2.CellX(cell % a.iColumns);
    c.Y = g2.CellY(cell / a.iColumns);
    c.Width = g2.CellWidth;
    c.Height = g2.CellHeight;
    c.File = list.ImageFileName(wanted[k]);
    result.Cells.push_back(std::move(c));
  }
  return result;
}

}  // namespace varnix
