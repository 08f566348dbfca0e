// `varnix sheet FOLDER [-o FILE] [options]`: contact sheets of a folder's pictures, with the main
// window's layout by default (4 x 4 cells, spacing 6, margins 12, captions, shadow, white page,
// JPEG quality 80) on a 1920 x 1080 page.
//
// The pictures go through a thumbnail list whose thumbnail is the size each picture is drawn at,
// so JPEG files decode at a reduced DCT scale and the composer draws them about one to one. The
// list's background loads run over all cores a bounded distance ahead of the composer, which
// waits for each picture before it asks for it; a picture is dropped from memory as soon as it
// is drawn. Memory and the store's temporary file therefore stay bounded whatever the folder's
// size.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/load_report.h"
#include "image/VNBitmap.h"
#include "io/VNFormats.h"
#include "multi/VNMIO.h"
#include "multi/VNMView.h"
#include "platform/VNCanvas.h"
#include "sheet/VNProc.h"
#include "sheet/VNSheet.h"

namespace varnix::cli {
namespace {

struct TSheetOptions {
  std::string Folder;
  std::string Output = "ContactSheet.jpg";
  int Quality = 80;
  int Width = 1920, Height = 1080;
  int Columns = 4, Rows = 4;
  int HorzSpace = 6, VertSpace = 6;
  int HorzMargin = 12, VertMargin = 12;
  bool CellBorder = false, ImageBorder = false, NoCaptions = false, NoShadow = false;
  std::string Background = "white", BorderColor = "black", HeadingColor = "black";
  std::string Heading;
  int HeadingHeight = 5;
  int Page = 0;  // 1-based; 0 = every page
  std::vector<std::string> Select;
  bool AllFiles = false, NoAutoOrient = false, Unsorted = false, Quiet = false;
  int Jobs = 0;
};

// The shadow adds this margin to each picture before it is fitted into its cell (radius 3, offset 3).
constexpr int kShadowMargin = 2 * 3 + 15;

std::atomic<bool> gInterrupted{false};

extern "C" void OnInterrupt(int) {
  if (gInterrupted.exchange(true)) {
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}

bool ParseColor(const std::string& Text, TColor& Out) {
  struct Named {
    const char* Name;
    TColor Color;
  } static const names[] = {{"white", 0xFFFFFF}, {"black", 0x000000}, {"gray", 0x808080}, {"grey", 0x808080},
                            {"silver", 0xC0C0C0}, {"red", 0x0000FF},   {"green", 0x008000}, {"blue", 0xFF0000},
                            {"maroon", 0x000080}, {"navy", 0x800000}};
  std::string t;
  for (char c : Text) t += char(std::tolower(static_cast<unsigned char>(c)));
  for (const Named& n : names)
    if (t == n.Name) {
      Out = n.Color;
      return true;
    }
  if (!t.empty() && t[0] == '#') t.erase(0, 1);
  if (t.size() != 6 || t.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  const unsigned long rgb = std::stoul(t, nullptr, 16);
  Out = TColor(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
  return true;
}

std::string BaseName(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Puts the list's entries in file-name order (byte order, so the result is the same everywhere).
void SortByName(TVNCustomMView& List) {
  TVNMultiBitmap& store = *List.MBitmap();
  const int n = store.Count();
  std::vector<std::string> names(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) names[size_t(i)] = store.ImageFileName(i);
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[size_t(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names[size_t(a)] < names[size_t(b)]; });
  // Selection sort by moves: position i receives the entry that belongs there.
  std::vector<int> at(order.size());  // at[p] = original index of the entry now at p
  for (int i = 0; i < n; ++i) at[size_t(i)] = i;
  for (int i = 0; i < n; ++i) {
    const auto it = std::find(at.begin() + i, at.end(), order[size_t(i)]);
    const int from = int(it - at.begin());
    if (from != i) {
      store.MoveImage(from, i);
      at.erase(it);
      at.insert(at.begin() + i, order[size_t(i)]);
    }
  }
}

// Gives a picture the composer's soft shadow (radius 3, offset 3 right and down, black) and
// flattens it onto the page colour, exactly as the cell painter would before fitting it.
void AddShadow(TVNBitmap& Bitmap, TColor Background) {
  if (Bitmap.PixelFormat() != vn24RGB) Bitmap.SetPixelFormat(vn24RGB);
  TVarnixProc proc(&Bitmap);
  proc.AddSoftShadow(3.0, 3, 3, true, clBlack, 100, 128);
  Bitmap.RemoveAlphaChannel(true, Background);
}

// Loads the pictures ahead of the composer through the list's background loads and hands each
// one over when the composer reaches it. With Shadow, each loading thread also adds the shadow to
// its picture, so the composer (which then draws without one) only places finished pictures.
class TFeeder {
 public:
  TFeeder(TVNCustomMView& List, std::vector<int> Order, size_t Ahead, bool Shadow, TColor Background)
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
  ~TFeeder() {
    fList.OnImageLoaded = nullptr;
    fList.OnWrongImage = nullptr;
  }

  size_t Count() const { return fOrder.size(); }
  const std::vector<std::string>& Unreadable() const { return fUnreadable; }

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
      if (gInterrupted.load()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Picture k has been drawn: its pixels are not needed any more.
  void Drawn(size_t k) {
    if (k >= fOrder.size()) return;
    TVNLock lock(fList.ThreadCS());
    fList.MBitmap()->ClearImage(fOrder[k]);
    DropDisplayCopy(fOrder[k]);
  }

 private:
  // Runs on the thread that loaded picture idx, right after the list stored it.
  void Finish(int idx) {
    if (idx < 0 || size_t(idx) >= fReady.size()) return;
    if (fShadow) {
      TVNBitmap copy;
      int ow = 0, oh = 0;
      {
        TVNLock lock(fList.ThreadCS());
        TVNMultiBitmap& store = *fList.MBitmap();
        ow = store.KnownOriginalWidth(idx);
        oh = store.KnownOriginalHeight(idx);
        if (!store.HasImage(idx) || !store.CopyToTVNBitmap(idx, copy)) return;
      }
      AddShadow(copy, fBackground);
      TVNLock lock(fList.ThreadCS());
      TVNMultiBitmap& store = *fList.MBitmap();
      store.StoreImage(idx, copy, nullptr, false);
      store.SetImageOriginalWidth(idx, ow);
      store.SetImageOriginalHeight(idx, oh);
    }
    DropDisplayCopy(idx);
    fReady[size_t(idx)].store(true);
  }

  // The list keeps a copy of each loaded picture for painting; nothing paints here. (Releasing
  // an entry that is not lent, with changes, only drops that copy.)
  void DropDisplayCopy(int idx) { fList.ReleaseBitmap(idx, true); }

  // A file that cannot be read is drawn as the list shows it: with its failure picture.
  void UsePlaceholder(int idx) {
    fUnreadable.push_back(fList.ImageFileName(idx));
    TVNBitmap* pic = fList.LendDisplayBitmap(idx);
    if (!pic) return;
    TVNBitmap copy;
    copy.Assign(pic);
    fList.ReturnDisplayBitmap(pic);
    if (fShadow) AddShadow(copy, fBackground);
    TVNLock lock(fList.ThreadCS());
    fList.MBitmap()->StoreImage(idx, copy, nullptr, false);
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
  std::vector<std::string> fUnreadable;
};

// A one-line progress bar on a terminal.
class TProgressBar {
 public:
  explicit TProgressBar(bool Enabled) : fEnabled(Enabled) {}
  void Show(size_t Done, size_t Total, int Page, int Pages) {
    if (!fEnabled || Total == 0) return;
    constexpr int kWidth = 30;
    const int filled = int(Done * kWidth / Total);
    std::string bar(size_t(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\rvarnix sheet: [%s] %zu/%zu images, page %d/%d", bar.c_str(), Done, Total, Page, Pages);
    std::fflush(stderr);
    fShown = true;
  }
  void Close() {
    if (fShown) std::fprintf(stderr, "\r\033[K");
    fShown = false;
  }

 private:
  bool fEnabled;
  bool fShown = false;
};

int RunSheet(TSheetOptions O) {
  // Pictures, pages and work buffers come and go in the same few sizes: keep them in the heap
  // rather than mapping and unmapping each, which stalls every loading thread with TLB flushes.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  TVNSheetFileArgs a;
  a.sFilename = O.Output;
  a.iJpegQuality = O.Quality;
  a.iImageWidth = O.Width;
  a.iImageHeight = O.Height;
  a.iColumns = O.Columns;
  a.iRows = O.Rows;
  a.iHorzSpace = O.HorzSpace;
  a.iVertSpace = O.VertSpace;
  a.iHorzMargin = O.HorzMargin;
  a.iVertMargin = O.VertMargin;
  a.CellBorder = O.CellBorder;
  a.ShowText = !O.NoCaptions;
  a.DropShadow = !O.NoShadow;
  a.Heading = O.Heading;
  a.HeadingHeight = O.HeadingHeight;
  a.iPageNo = O.Page - 1;
  a.ImageBorder = O.ImageBorder;
  for (auto [text, color] : {std::pair{&O.Background, &a.BackgroundColor}, std::pair{&O.BorderColor, &a.BorderColor},
                             std::pair{&O.HeadingColor, &a.HeadingColor}})
    if (!ParseColor(*text, *color)) {
      PrintError(fmt::format("{}: not a colour (use a name such as white, or #RRGGBB)", *text));
      return 1;
    }

  // Cells as the composer lays them out, and the size a picture is drawn at inside one.
  const int perPage = O.Columns * O.Rows;
  const double cellW = (O.Width - (2.0 * O.HorzMargin + (O.Columns - 1) * double(O.HorzSpace))) / O.Columns;
  double headingBlock = 0;
  if (!O.Heading.empty()) {
    TVNCanvas probe;
    probe.Font().SetStyle(TFontStyles{fsBold});
    probe.Font().SetHeight(int(Round(double(O.Height) * O.HeadingHeight / 100)));
    headingBlock = probe.TextExtent(VNSheetHeadingText(O.Heading, std::max(a.iPageNo, 0))).cy + O.HorzSpace;
  }
  const double cellH =
      (O.Height - ((2.0 * O.VertMargin + headingBlock) + (O.Rows - 1) * double(O.VertSpace))) / O.Rows;
  if (cellW < 2 || cellH < 2) {
    PrintError("the page is too small for that grid, spacing and margins");
    return 1;
  }
  const int margin = a.DropShadow ? kShadowMargin : 0;
  const int thumbW = std::max(1, int(cellW) - margin);
  int thumbH = std::max(1, int(cellH) - margin);
  double fontScale = std::min(cellW / thumbW, cellH / thumbH);
  if (a.ShowText) {
    // Captions come out as large as the window prints them (its thumbnails are 100 x 100).
    const int printed = int(Round(TVNFont().Height() * std::min(cellW / 100, cellH / 100)));
    TVNCanvas probe;
    probe.Font().SetHeight(int(Round(TVNFont().Height() * fontScale)));
    (void)printed;
    thumbH = std::max(1, int(cellH - probe.TextExtent("Ag").cy) - margin);
    fontScale = std::min(cellW / thumbW, cellH / thumbH);
  }

  TVNCustomMView list;
  list.SetStoreType(vntThumb);
  list.SetThumbWidth(thumbW);
  list.SetThumbHeight(thumbH);
  list.SetEnableAdjustOrientation(!O.NoAutoOrient);
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  list.SetThreadPoolSize(O.Jobs > 0 ? O.Jobs : cores);
  list.SetEnableMultiSelect(true);
  try {
    list.FillFromDirectory(O.Folder, -1, O.AllFiles, "", !O.AllFiles, "", false, true, vndtNone, vndtNone,
                           vndtFilename, false, false, "");
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
  if (!O.Unsorted) SortByName(list);
  list.DeselectAll();
  const int count = list.ImageCount();

  std::vector<int> order;
  if (!O.Select.empty()) {
    a.bPrintSelectedOnly = true;
    for (const std::string& name : O.Select) {
      int found = -1;
      for (int i = 0; i < count && found < 0; ++i)
        if (BaseName(list.ImageFileName(i)) == name || list.ImageFileName(i) == name) found = i;
      if (found < 0) {
        PrintError(fmt::format("{}: not among the pictures of {}", name, O.Folder));
        return 1;
      }
      if (!list.IsSelected(found)) list.UserSelect(found, list.MultiSelectedImagesCount() > 0, false);
    }
    for (int i = 0; i < list.MultiSelectedImagesCount(); ++i) order.push_back(list.MultiSelectedImages(i));
  } else {
    for (int i = 0; i < count; ++i) order.push_back(i);
  }
  if (order.empty()) {
    PrintError(fmt::format("{}: no pictures found{}", O.Folder, O.AllFiles ? "" : " (--all-files takes every file)"));
    return 1;
  }
  const int pages = VNSheetPageCount(int(order.size()), O.Columns, O.Rows);
  if (a.iPageNo >= pages) {
    PrintError(fmt::format("page {} does not exist: the {} pictures make {} page{}", O.Page, order.size(), pages,
                           pages == 1 ? "" : "s"));
    return 1;
  }
  // Only the pictures of the pages being written are loaded.
  size_t first = 0, last = order.size();
  if (a.iPageNo >= 0) {
    first = size_t(a.iPageNo) * size_t(perPage);
    last = std::min(last, first + size_t(perPage));
  }
  std::vector<int> wanted(order.begin() + long(first), order.begin() + long(last));

  // The loading threads add the shadows; the composer then places the finished pictures.
  const bool shadow = a.DropShadow;
  a.DropShadow = false;
  TFeeder feeder(list, wanted, size_t(2 * list.ThreadPoolSize()), shadow, a.BackgroundColor);
  TProgressBar bar(!O.Quiet && isatty(STDERR_FILENO));
  TVarnixMIO& mio = *list.MIO();
  int pagesStarted = 0, pageIndex = 0;
  size_t drawn = 0;
  mio.OnPrintPage = [&](TObject*, int Index, bool, int, int, double, double, std::string&, TVNFont&) {
    ++pagesStarted;
    pageIndex = Index;
  };
  mio.OnProgress = [&](TObject*, int per) {
    // Reports after each picture come while the engine runs; the finish and the driver's page
    // reports come after it has set the task back.
    if (mio.ProgressTask() == vntPrinting && per < 100) {
      feeder.Drawn(drawn++);
      bar.Show(drawn, feeder.Count(), pageIndex + 1, a.iPageNo >= 0 ? 1 : pages);
      if (!gInterrupted.load()) feeder.Prepare(drawn);
    }
    mio.SetAborting(gInterrupted.load());
  };
  mio.OnFinishWork = nullptr;

  struct sigaction action {}, previous{};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous);
  struct TRestore {
    struct sigaction& Previous;
    ~TRestore() { sigaction(SIGINT, &Previous, nullptr); }
  } restore{previous};

  const auto start = std::chrono::steady_clock::now();
  try {
    feeder.Prepare(0);
    PrintImagesToFile(mio, a);
  } catch (const std::exception& e) {
    bar.Close();
    PrintError(e.what());
    return 1;
  }
  bar.Close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (const std::string& name : feeder.Unreadable())
    PrintError(fmt::format("{}: could not be read; its cell shows the failure picture", name));
  std::vector<std::string> files;
  if (a.iPageNo >= 0) files.push_back(a.sFilename);
  else
    for (int i = 0; i < pagesStarted; ++i) files.push_back(VNSheetPageFileName(a.sFilename, i));
  std::string list_text = files.size() <= 3 ? fmt::format("{}", fmt::join(files, ", "))
                                            : fmt::format("{} ... {}", files.front(), files.back());
  const std::string format = FormatName(VNExtToFileType(a.sFilename, false, true) == ioUnknown
                                            ? ioJPEG
                                            : VNExtToFileType(a.sFilename, false, true));
  if (gInterrupted.load()) {
    fmt::print("stopped after {} of {} page{} ({} of {} pictures drawn): {}\n", files.size(),
               a.iPageNo >= 0 ? 1 : pages, pages == 1 ? "" : "s", drawn, feeder.Count(), list_text);
    return 130;
  }
  fmt::print("wrote {} page{} of {} pictures ({} x {} {}) in {:.2f} s: {}\n", files.size(), files.size() == 1 ? "" : "s",
             drawn, O.Width, O.Height, format, seconds, list_text);
  return 0;
}

std::function<int()> SetupSheet(CLI::App& Parent) {
  CLI::App* sub = Parent.add_subcommand("sheet", "Compose contact sheets of the pictures in a folder");
  auto o = std::make_shared<TSheetOptions>();
  sub->add_option("folder", o->Folder, "Folder of pictures")->required()->check(CLI::ExistingDirectory);
  sub->add_option("-o,--output", o->Output,
                  "First page's file; later pages get _2, _3 ... before the extension, which chooses the format")
      ->capture_default_str();
  sub->add_option("--quality", o->Quality, "JPEG quality")->check(CLI::Range(1, 100))->capture_default_str();
  sub->add_option("--width", o->Width, "Page width in pixels")->check(CLI::Range(1, 65535))->capture_default_str();
  sub->add_option("--height", o->Height, "Page height in pixels")->check(CLI::Range(1, 65535))->capture_default_str();
  sub->add_option("--columns", o->Columns, "Cells per row")->check(CLI::Range(1, 1000))->capture_default_str();
  sub->add_option("--rows", o->Rows, "Rows per page")->check(CLI::Range(1, 1000))->capture_default_str();
  sub->add_option("--hspace", o->HorzSpace, "Gap between columns")->check(CLI::Range(0, 10000))->capture_default_str();
  sub->add_option("--vspace", o->VertSpace, "Gap between rows")->check(CLI::Range(0, 10000))->capture_default_str();
  sub->add_option("--hmargin", o->HorzMargin, "Left and right margin")
      ->check(CLI::Range(0, 10000))
      ->capture_default_str();
  sub->add_option("--vmargin", o->VertMargin, "Top and bottom margin")
      ->check(CLI::Range(0, 10000))
      ->capture_default_str();
  sub->add_flag("--cell-border", o->CellBorder, "Frame each cell");
  sub->add_flag("--image-border", o->ImageBorder, "Frame each picture");
  sub->add_flag("--no-captions", o->NoCaptions, "Leave out the file names");
  sub->add_flag("--no-shadow", o->NoShadow, "Leave out the soft shadow");
  sub->add_option("--background", o->Background, "Page colour (name or #RRGGBB)")->capture_default_str();
  sub->add_option("--border-color", o->BorderColor, "Frame colour")->capture_default_str();
  sub->add_option("--heading", o->Heading, "Heading above the cells; ### stands for the page number");
  sub->add_option("--heading-height", o->HeadingHeight, "Heading height in percent of the page height")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  sub->add_option("--heading-color", o->HeadingColor, "Heading colour")->capture_default_str();
  sub->add_option("--page", o->Page, "Write only this page (1 = first) to the output file")
      ->check(CLI::Range(1, 1 << 24));
  sub->add_option("--select", o->Select, "Only these files (names in the folder), in this order")->delimiter(',');
  sub->add_flag("--all-files", o->AllFiles, "Take every file of the folder, not only known picture formats");
  sub->add_flag("--no-auto-orient", o->NoAutoOrient, "Keep pictures as stored, ignoring their EXIF orientation");
  sub->add_flag("--unsorted", o->Unsorted, "Keep the folder's own order instead of sorting by file name");
  sub->add_option("--jobs", o->Jobs, "Pictures loaded at once (default: one per core)")->check(CLI::Range(1, 256));
  sub->add_flag("-q,--quiet", o->Quiet, "No progress bar");
  return [o] { return RunSheet(*o); };
}

}  // namespace

VARNIX_COMMAND("sheet", SetupSheet);

}  // namespace varnix::cli
