/*
 * Lays the pictures of a multi-image list out as a grid on a page canvas. The page functions pack
 * their arguments into a TSheetCall, whose Run draws the heading first, because its height decides
 * the grid, and then takes the images in order: Prepare borrows a picture and has a worker thread
 * copy and shadow it, and DrawCell collects the copy, returns the loan and draws captions, picture
 * and borders. Borrowing, returning, drawing and events stay on the calling thread; a worker
 * touches the lent bitmap and its own copy. The bitmap and file drivers fill the background, count
 * the pages and save around one such run per page.
 */
#include "sheet/VNSheet.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "image/VNConvert.h"
#include "image/VNSettings.h"
#include "io/VNTexts.h"
#include "io/VNVarnixIO.h"
#include "sheet/VNDraw.h"
#include "sheet/VNProc.h"

namespace varnix {

namespace {

const char kNoPrinter[] = "No printer available";

// Cells whose pictures are prepared ahead of the one being drawn, at most (each holds a lent copy
// and its shadowed copy, so this bounds the memory as well).
constexpr int64_t kPrepareAhead = 4;

// Byte offsets of the code points of Text, with Text.size() appended.
std::vector<size_t> CodePointStarts(const std::string& Text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so the mask 0xC0 leaves 0x80 for them and
  // they start no character. The bytes 61 C3 A9 (two characters) give 0, 1, 3. The closing size
  // lets starts[k] serve as the end of the first k characters, also when k is the whole length.
  std::vector<size_t> starts;
  starts.reserve(Text.size() + 1);
  for (size_t i = 0; i < Text.size(); ++i)
    if ((static_cast<unsigned char>(Text[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(Text.size());
  return starts;
}

// One less than the number of entries, because the last entry is the end of the text; an empty
// text gives 0.
size_t CodePointCount(const std::string& Text) { return CodePointStarts(Text).size() - 1; }

// The cast matters: where char is signed, the bytes of multi-byte characters are negative and
// would count as blanks, and trimming would cut into them.
bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string TrimRight(std::string S) {
  size_t n = S.size();
  while (n > 0 && IsTrimmed(S[n - 1])) --n;
  S.resize(n);
  return S;
}

std::string TrimLeft(const std::string& S) {
  size_t i = 0;
  while (i < S.size() && IsTrimmed(S[i])) ++i;
  return S.substr(i);
}

// The search goes on behind each hit in the source text, so a replacement that contains What is
// not replaced again. What must not be empty, or the position would stop advancing.
void ReplaceAll(std::string& S, const std::string& What, const std::string& With) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = S.find(What, pos);
    if (hit == std::string::npos) break;
    out.append(S, pos, hit - pos);
    out += With;
    pos = hit + What.size();
  }
  out.append(S, pos, std::string::npos);
  S = std::move(out);
}

// ---- What the composer reads of the attached thumbnail list.

TVNFont& ListFont(TVNCustomMView& View, int Position) {
  // Positions are numbered 0 for top, 1 for bottom and anything else for info, as in CaptionText
  // and in the caption loop of DrawCell.
  switch (Position) {
    case 0: return View.TopTextFont();
    case 1: return View.BottomTextFont();
    default: return View.InfoTextFont();
  }
}

// The caption of idx at Position: with a list, the text the list itself shows there (its stored
// caption with placeholders expanded, its default text kind, its OnGetText); else the stored one.
std::string CaptionText(TVarnixMIO& MIO, TVNCustomMView* View, int idx, int Position) {
  if (View) return View->GetDisplayText(idx, Position, true);
  TVNCustomMultiBitmap& store = MIO.MultiBitmap();
  switch (Position) {
    case 0: return store.ImageTopText(idx);
    case 1: return store.ImageBottomText(idx);
    default: return store.ImageInfoText(idx);
  }
}

// One call of the layout engine: its parameters and the page state its steps share.
struct TSheetCall {
  // Both are references, so the component and the canvas must outlive the call. The designated
  // initializers in PrintPage and PrintImagesCore have to follow the order of these fields; a
  // field moved here must move there too.
  TVarnixMIO& MIO;
  TVNCanvas& Canvas;
  int DpiX, DpiY;
  double PageWidth, PageHeight;
  bool ToBitmap;
  int Columns, Rows;
  double HorizSpace, VertSpace;
  bool PrintSelected;
  double MarginLeft, MarginTop, MarginRight, MarginBottom;
  bool CellBorder, ShowText, DropShadow;
  TColor BorderColor, BackgroundColor;
  std::string Heading;
  int HeadingHeight;
  TColor HeadingColor;
  int PageNo;
  bool ImageBorder;
  bool PrepareAhead = false;

  // Null when the component has no attached list; captions then come from the store, and a request
  // for the selection covers the whole store.
  TVNCustomMView* View = nullptr;
  // Set by DrawHeading and read by Run when it builds the grid, in the same unit as the page
  // lengths.
  double HeadingBlockHeight = 0;
  // The cell that DrawCell fills next; it moves them on itself after drawing.
  int Col = 0, Row = 0;
  TVNSheetGrid Grid{};
  int Remaining = 0;
  TVNMTruncSide TruncSide = vnmtsLeft;
  // Borrowed from a local of Run, so it is valid only while Run is working.
  TVarnixIO* IO = nullptr;

  // A cell's picture on its way: the lent image and the task copying and shadowing it.
  struct TPrepared {
    int Index = -1;
    // Null means that nothing was lent: there is nothing to release, and Task holds no result to
    // wait for.
    TVNBitmap* Lent = nullptr;
    std::future<std::unique_ptr<TVNBitmap>> Task;
  };

  void Run();
  void DrawHeading();
  TPrepared Prepare(int idx);
  void DrawCell(TPrepared& Cell);
};

void TSheetCall::DrawHeading() {
  HeadingBlockHeight = 0;
  std::string h = VNSheetHeadingText(Heading, PageNo);
  TVNFont& font = Canvas.Font();
  if (!h.empty()) {
    VNSetSheetHeadingFont(font, DpiY, PageHeight, HeadingHeight, HeadingColor);
  }
  // Raised before the test for an empty heading, so a page without a heading reports itself as
  // well.
  if (MIO.OnPrintPage) MIO.OnPrintPage(&MIO, PageNo, true, DpiX, DpiY, PageWidth, PageHeight, h, font);
  // HeadingBlockHeight is still 0 here, so the grid starts right at the top margin.
  if (h.empty()) return;
  const double avail = PageWidth - MarginLeft - MarginRight;
  h = FitCaption(h, TruncSide, Canvas, int(Round(DpiX * avail)));
  const TSize ext = Canvas.TextExtent(h);
  HeadingBlockHeight = double(ext.cy) / DpiY + HorizSpace;
  // Centres the text between the side margins. With a page 9 wide, margins of 0.5 and a text 2
  // wide at 100 dots, avail is 8 and x is ((8 - 2) / 2 + 0.5) x 100 = 350.
  Canvas.TextOut(int(Trunc(((avail - double(ext.cx) / DpiX) / 2 + MarginLeft) * DpiX)), int(Trunc(DpiY * MarginTop)),
                 h);
}

// Lends image idx and starts its copy, with the soft shadow, on a worker thread; the lent bitmap
// goes back when the copy is collected. A missing image leaves the task empty: the cell raises
// when its turn comes, after the cells before it are drawn.
TSheetCall::TPrepared TSheetCall::Prepare(int idx) {
  TPrepared p;
  p.Index = idx;
  p.Lent = MIO.GetBitmap(idx, !ToBitmap);
  if (!p.Lent) return p;
  // The task gets plain values instead of this, so it shares no state of the call with the drawing
  // thread. The lent bitmap has to stay on loan until the task has finished reading it.
  TVNBitmap* lent = p.Lent;
  const bool shadow = DropShadow;
  const TColor background = BackgroundColor;
  p.Task = std::async(std::launch::async, [lent, shadow, background] {
    auto work = std::make_unique<TVNBitmap>();
      // The shadow changes the picture's size and may change its pixel format, so it is put on a
      // copy and the list's own picture stays as it was.
      work->Assign(lent);
    if (shadow) VNAddSheetShadow(*work, background);
    return work;
  });
  return p;
}

void TSheetCall::DrawCell(TPrepared& Cell) {
  const int idx = Cell.Index;
  // Raised before the guard below exists, so no release is made for a picture that was not lent.
  if (!Cell.Lent) VNRaiseError(vnerrBitmapUnavailable);
  std::unique_ptr<TVNBitmap> prepared;
  {
    // Returns the loan when the inner block ends, also when the worker failed and get() throws.
    // The block closes before any drawing, so the loan lasts no longer than the copying. Clearing
    // Lent marks the cell as having nothing left to return.
    struct TGiveBack {
      TSheetCall& Call;
      TPrepared& Cell;
      ~TGiveBack() {
        Call.MIO.ReleaseBitmap(Cell.Index, false);
        Cell.Lent = nullptr;
      }
    } giveBack{*this, Cell};
    // Waits for the worker and rethrows here, on the calling thread, whatever exception it ended
    // with.
    prepared = Cell.Task.get();
  }
  // IO outlives this cell's picture. The guard is declared after prepared and so is destroyed
  // before it, which detaches the bitmap before it is freed, on an exception too.
  struct TDetach {
    TSheetCall& Call;
    ~TDetach() { Call.IO->SetAttachedVNBitmap(nullptr); }
  } detach{*this};
  TVNBitmap& work = *prepared;
  IO->SetAttachedVNBitmap(&work);

  const double CellWidth = Grid.CellWidth, CellHeight = Grid.CellHeight;
  const double cellX = Grid.CellX(Col), cellY = Grid.CellY(Row);

  const double fontScale =
      View ? VNSheetCaptionScale(Grid, DpiX, DpiY, View->ThumbWidth(), View->ThumbHeight()) : 1.0;

  // A caption that is empty or switched off keeps its height at 0, and the picture gets that room.
  double topH = 0, bottomH = 0, infoH = 0;
  if (ShowText) {
    // The bottom caption must come before the info caption, which is placed above it by means of
    // bottomH.
    for (int position : {0, 1, 2}) {
      std::string text = CaptionText(MIO, View, idx, position);
      if (text.empty()) continue;
      // Without a list there is no caption font to take over: the text is drawn in the font the
      // canvas already has.
      if (View) {
        const TVNFont& listFont = ListFont(*View, position);
        Canvas.SetFont(listFont);
        Canvas.Font().SetHeight(int(Round(listFont.Height() * fontScale)));
      }
      // The font must be set by now, because fitting and the extent below are both measured in the
      // current one.
      text = FitCaption(text, TruncSide, Canvas, int(Round(DpiX * CellWidth)));
      const TSize ext = Canvas.TextExtent(text);
      const double w = double(ext.cx) / DpiX, h = double(ext.cy) / DpiY;
      const int x = int(Trunc(((CellWidth - w) / 2 + cellX) * DpiX));
      int y = 0;
      switch (position) {
        case 0:
          topH = h;
          y = int(Trunc(DpiY * cellY));
          break;
        case 1:
          bottomH = h;
          y = int(Trunc(((cellY + CellHeight) - h) * DpiY));
          break;
        default:
          infoH = h;
          // The info line sits directly on top of the bottom caption. In a cell from 1 to 4 with
          // both texts 0.25 high, the bottom text starts at 3.75 and the info text at 3.5; at 100
          // dots that is y = 350.
          y = int(Trunc(((cellY + CellHeight) - h - bottomH) * DpiY));
          break;
      }
      Canvas.TextOut(x, y, text);
    }
  }

  // An image without pixels has no size to fit (the ratios would be infinite): it draws nothing.
  const TVNSheetRect pic = VNSheetPictureRect(Grid, cellX, cellY, double(work.Width()) / DpiX,
                                              double(work.Height()) / DpiY, topH, infoH, bottomH);
  const double imgX = pic.X, imgY = pic.Y, imgW = pic.Width, imgH = pic.Height;
  // The IO object is new in each run, so the component's filter setting has to be handed on to it.
  IO->SetPrintingFilterOnSubsampling(MIO.PrintingFilterOnSubsampling());
  if (imgW > 0 && imgH > 0)
    PrintImagePosEx(*IO, work, Canvas, DpiX, DpiY, imgX, imgY, imgW, imgH, 1.0, MIO.PrintingMaintainAR());

  // Borders come last so that they lie over the picture. Their corners are moved out by one pixel:
  // a cell from 100 to 300 at resolution 1 gives 99 and 301.
  if (CellBorder || ImageBorder) {
    Canvas.Pen().SetColor(BorderColor);
    Canvas.Pen().SetStyle(psSolid);
    // With a clear brush Rectangle draws just the outline; a filled one would cover the picture
    // and the captions.
    Canvas.Brush().SetStyle(bsClear);
    if (CellBorder)
      Canvas.Rectangle(int(Trunc(DpiX * cellX)) - 1, int(Trunc(DpiY * cellY)) - 1,
                       int(Trunc((cellX + CellWidth) * DpiX)) + 1, int(Trunc((cellY + CellHeight) * DpiY)) + 1);
    if (ImageBorder)
      Canvas.Rectangle(int(Trunc(DpiX * imgX)) - 1, int(Trunc(DpiY * imgY)) - 1, int(Trunc((imgX + imgW) * DpiX)) + 1,
                       int(Trunc((imgY + imgH) * DpiY)) + 1);
  }

  // Grid advance. A bitmap holds one page, so the grid only wraps; page breaks belong to printers.
  --Remaining;
  // Rows fill from left to right. With 3 columns and 2 rows the cells run (0,0), (1,0), (2,0),
  // (0,1) and so on, and after the sixth both counters are back at 0.
  if (++Col == Columns) {
    Col = 0;
    if (++Row == Rows) Row = 0;
  }
}

void TSheetCall::Run() {
  MIO.SetAborting(false);
  MIO.SetProgressTask(vntPrinting);
  auto io = std::make_unique<TVarnixIO>();
  IO = io.get();
  // Used on the normal and on the error path, so the finish events are sent even when a cell
  // raises. IO points to nothing valid after this.
  const auto cleanUp = [&] {
    io.reset();
    MIO.DoFinishWork();
  };
  // Cells prepared and not drawn (a stop or an error): their tasks finish, their lends go back.
  std::deque<TPrepared> pending;
  // Each task must have ended before its picture is released, since the worker may still be
  // reading it. It uses wait() and not get(), so a worker's own exception stays in the future and
  // does not replace the one being handled. Cells without a loan are skipped because their future
  // has no state to wait on.
  const auto dropPending = [&] {
    for (TPrepared& p : pending) {
      if (!p.Lent) continue;
      try {
        p.Task.wait();
      } catch (...) {
      }
      MIO.ReleaseBitmap(p.Index, false);
    }
    pending.clear();
  };
  try {
    View = MIO.AttachedMView();
    TruncSide = View ? View->TextTruncSide() : vnmtsLeft;
    DrawHeading();
    Col = 0;
    Row = 0;
    Grid = VNSheetGrid(PageWidth, PageHeight, Columns, Rows, HorizSpace, VertSpace, MarginLeft, MarginTop,
                       MarginRight, MarginBottom, HeadingBlockHeight);
    // Computed in 64 bits, since the product of two large int values could overflow.
    const int64_t perPage = int64_t(Columns) * Rows;
    // On a 4 x 3 grid page 2 begins with image 24. A negative page number counts as page 0.
    const int64_t start = PageNo > 0 ? int64_t(PageNo) * perPage : 0;
    const bool selection = PrintSelected && View;
    // What is left from the first image of this page on: 30 images with start 24 leave 6. A page
    // behind the last image gives 0 or less, so the loop below does not run and the page shows its
    // heading at most.
    int64_t n = (selection ? MIO.SelectedCount() : MIO.ImageCount()) - start;
    if (ToBitmap && perPage < n) n = perPage;
    Remaining = int(std::max<int64_t>(n, 0));
    // The pictures of the next cells are copied and shadowed on worker threads while this one
    // draws; the lends and the drawing keep the cell order, so the page is the same.
    const int64_t ahead =
        PrepareAhead ? std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, kPrepareAhead) : 1;
    // Counts the cells already prepared, from the start of the page. It only grows, so an image is
    // borrowed once per cell and in cell order. The clamp above also covers hardware_concurrency()
    // answering 0, which the standard allows.
    int64_t next = 0;
    const auto prepareUpTo = [&](int64_t Limit) {
      for (; next < n && next < Limit; ++next) {
        const int64_t k = start + next;
        pending.push_back(Prepare(selection ? MIO.SelectedImage(int(k)) : int(k)));
      }
    };
    for (int64_t j = 0; j < n; ++j) {
      // The limit lies at least one beyond j, so pending holds the current cell when front() is
      // called. With a window of 4 the first round prepares cells 0 to 3 and each later round adds
      // one. With a window of 1 a picture is requested only after the progress report of the cell
      // before it.
      prepareUpTo(j + ahead);
      // Taken out of the queue before drawing: DrawCell returns this loan itself, and if it
      // raises, dropPending must not return it a second time.
      TPrepared cell = std::move(pending.front());
      pending.pop_front();
      DrawCell(cell);
      // Based on the index of the cell just drawn, so four images report 0, 25, 50 and 75; the 100
      // belongs to the finish sequence.
      if (MIO.OnProgress) MIO.OnProgress(&MIO, int(Trunc(double(j) / double(n) * 100)));
      // Tested after the event, so that a stop requested by its handler takes effect before the
      // next cell.
      if (MIO.Aborting()) break;
    }
  } catch (...) {
    dropPending();
    cleanUp();
    throw;
  }
  dropPending();
  cleanUp();
}

// The column and row counts are divisors in the grid and in the page count, so both must be at
// least 1 before either is computed.
void CheckGrid(int Columns, int Rows) {
  if (Columns < 1 || Rows < 1) throw EVNException("Columns and rows must be at least 1");
}

// One engine call for page PageNo of the layout Args (lengths in pixels) on a canvas of
// DpiX x DpiY dots per inch.
void PrintPage(TVarnixMIO& MIO, TVNCanvas& Canvas, int DpiX, int DpiY, const TVNSheetFileArgs& Args, int PageNo) {
  CheckGrid(Args.iColumns, Args.iRows);
  // One margin serves left and right, the other top and bottom. Pixels divided here are multiplied
  // back when drawing: 12 pixels at 96 dots become 0.125 and again 12. At resolution 1 the lengths
  // pass through unchanged.
  const double horzMargin = double(Args.iHorzMargin) / DpiX, vertMargin = double(Args.iVertMargin) / DpiY;
  TSheetCall call{.MIO = MIO,
                  .Canvas = Canvas,
                  .DpiX = DpiX,
                  .DpiY = DpiY,
                  .PageWidth = double(Args.iImageWidth) / DpiX,
                  .PageHeight = double(Args.iImageHeight) / DpiY,
                  .ToBitmap = true,
                  .Columns = Args.iColumns,
                  .Rows = Args.iRows,
                  .HorizSpace = double(Args.iHorzSpace) / DpiX,
                  .VertSpace = double(Args.iVertSpace) / DpiY,
                  .PrintSelected = Args.bPrintSelectedOnly,
                  .MarginLeft = horzMargin,
                  .MarginTop = vertMargin,
                  .MarginRight = horzMargin,
                  .MarginBottom = vertMargin,
                  .CellBorder = Args.CellBorder,
                  .ShowText = Args.ShowText,
                  .DropShadow = Args.DropShadow,
                  .BorderColor = Args.BorderColor,
                  .BackgroundColor = Args.BackgroundColor,
                  .Heading = Args.Heading,
                  .HeadingHeight = Args.HeadingHeight,
                  .HeadingColor = Args.HeadingColor,
                  .PageNo = PageNo,
                  .ImageBorder = Args.ImageBorder,
                  .PrepareAhead = Args.PrepareAhead};
  call.Run();
}

}  // namespace

TVNSheetGrid VNSheetGrid(double PageWidth, double PageHeight, int Columns, int Rows, double HorizSpace,
                         double VertSpace, double MarginLeft, double MarginTop, double MarginRight,
                         double MarginBottom, double HeadingBlock) {
  TVNSheetGrid g;
  g.Left = MarginLeft;
  // The heading block moves the first row down and is also taken from the height shared by the
  // rows, so the bottom margin keeps its size.
  g.Top = MarginTop + HeadingBlock;
  g.HorizSpace = HorizSpace;
  g.VertSpace = VertSpace;
  // What margins and gaps leave is shared equally and may be fractional. A page of 1920 with
  // margins of 12, 4 columns and gaps of 6 gives (1920 - (24 + 18)) / 4 = 469.5.
  g.CellWidth = (PageWidth - ((MarginLeft + MarginRight) + (Columns - 1) * HorizSpace)) / Columns;
  g.CellHeight = (PageHeight - (((MarginTop + HeadingBlock) + MarginBottom) + (Rows - 1) * VertSpace)) / Rows;
  return g;
}

TVNSheetRect VNSheetPictureRect(const TVNSheetGrid& Grid, double CellX, double CellY, double Width, double Height,
                                double TopText, double InfoText, double BottomText) {
  const double cw = Grid.CellWidth, ch = Grid.CellHeight;
  // The tighter axis decides, and a small picture is enlarged. In a cell of 400 x 300 with 20 of
  // top and 30 of bottom text, a picture of 800 x 400 gets min(0.5, 0.625) = 0.5, so it becomes
  // 400 x 200 and starts (300 - 200 - 50) / 2 + 20 = 45 below the cell's top. Captions taller than
  // the cell make the factor negative, and DrawCell then paints no picture.
  const double z = Width > 0 && Height > 0 ? std::min(cw / Width, (ch - TopText - InfoText - BottomText) / Height) : 0;
  TVNSheetRect r;
  r.Width = Width * z;
  r.Height = Height * z;
  r.X = (cw - r.Width) / 2 + CellX;
  r.Y = (ch - r.Height - TopText - InfoText - BottomText) / 2 + CellY + TopText;
  return r;
}

double VNSheetCaptionScale(const TVNSheetGrid& Grid, int DpiX, int DpiY, int ThumbWidth, int ThumbHeight) {
  // A cell of 2 x 1.5 inches at 100 dots over a thumbnail of 100 x 100 gives min(2, 1.5) = 1.5, so
  // a list font of height 12 is printed at 18. Both thumbnail sizes must be above 0.
  return std::min(Grid.CellWidth / ThumbWidth * DpiX, Grid.CellHeight / ThumbHeight * DpiY);
}

void VNSetSheetHeadingFont(TVNFont& Font, int DpiY, double PageHeight, int HeadingHeight, TColor Color) {
  Font.SetStyle(TFontStyles{fsBold});
  // DpiY x PageHeight is the page height in pixels: 1080 pixels at 5 percent give a font height of
  // 54.
  Font.SetHeight(int(Round(double(DpiY) * PageHeight * HeadingHeight / 100)));
  Font.SetColor(Color);
}

namespace {
constexpr double kShadowRadius = 3.0;
constexpr int kShadowOffset = 3;
}  // namespace

int VNSheetShadowMargin(double Scale) {
  // AddSoftShadow grows the picture by twice the offset and five times the radius.
  const int full = 2 * kShadowOffset + int(Trunc(5 * kShadowRadius));
  // Written as a negated comparison so that zero, negative values and NaN all fall back to the
  // full size.
  if (!(Scale > 0) || Scale == 1) return full;
  // The sum is 2 x 3 + 15 = 21, so a scale of 0.3 gives 6. The lower bound keeps one pixel for
  // tiny scales (0.01 would round to 0), and the upper one keeps the conversion to int in range.
  return int(std::clamp<double>(Round(full * Scale), 1, 1 << 20));
}

void VNAddSheetShadow(TVNBitmap& Bitmap, TColor Background, double Scale) {
  if (Bitmap.PixelFormat() != vn24RGB) Bitmap.SetPixelFormat(vn24RGB);
  TVarnixProc proc(&Bitmap);
  if (!(Scale > 0) || Scale == 1) {
    // At the original size AddSoftShadow enlarges the canvas itself. The scaled branch has already
    // done so by hand, which is why it passes false in the same place.
    proc.AddSoftShadow(kShadowRadius, kShadowOffset, kShadowOffset, true, clBlack, 100, 128);
  } else if (!Bitmap.IsEmpty()) {
    // The canvas grows as AddSoftShadow grows it (the new area transparent, the picture moved by
    // half the margin rounded down), by the scaled margin with the picture at the scaled place.
    const int full = VNSheetShadowMargin(), m = VNSheetShadowMargin(Scale);
    // At scale 2 the margin is 42 and the part before the picture is 10 x 2 = 20 (21 / 2 rounds
    // down), which leaves 22 behind it. The clamp to m keeps the rest from going negative.
    const int before = int(std::clamp<double>(Round(full / 2 * Scale), 0, m));
    // 64-bit sums let the test below see a size that would overflow an int. The sides are tested
    // before the area, so their product stays in range as well.
    const int64_t nw = int64_t(Bitmap.Width()) + m, nh = int64_t(Bitmap.Height()) + m;
    if (nw > std::numeric_limits<int>::max() || nh > std::numeric_limits<int>::max() || nw * nh > (int64_t(1) << 36))
      throw EVNException("Invalid size");
    Bitmap.AlphaChannel()->SetFull(false);
    Bitmap.Resize(before, before, m - before, m - before, 0.0, 0);
    const int offset = int(Round(kShadowOffset * Scale));
    proc.AddSoftShadow(kShadowRadius * Scale, offset, offset, false, clBlack, 100, 128);
  }
  // Blends the shadow into Background and drops the alpha channel, so the code that draws the
  // picture later needs no transparency.
  Bitmap.RemoveAlphaChannel(true, Background);
}

std::string FitCaption(const std::string& Text, TVNMTruncSide Mode, TVNCanvas& Canvas, int MaxWidth) {
  std::string r = Text;
  if (Mode != vnmtsLeft && Mode != vnmtsRight) return r;
  const std::vector<size_t> starts = CodePointStarts(Text);
  const int64_t length = int64_t(starts.size()) - 1;
  // Raised before its first use, so the first cut works with 2. "Holiday" becomes "Holid..." and
  // then "Holi..." when the beginning is kept, and "...oliday" when the end is kept. Each try cuts
  // the original Text and not the last result, so the dots do not pile up.
  int64_t i = 1;
  for (;;) {
    if (Canvas.TextWidth(r) <= MaxWidth || CodePointCount(r) < 2) break;
    ++i;
    std::string s;
    if (Mode == vnmtsLeft) {
      const int64_t keep = length - i;
      if (keep > 0) s = TrimRight(Text.substr(0, starts[size_t(keep)]));
    } else if (i <= length) {
      s = TrimLeft(Text.substr(starts[size_t(i - 1)]));
    }
    // Ends the loop at the latest when the growing i has used up the text. r then holds the last
    // try, or the full text if there was none: "Ab" with vnmtsLeft stays "Ab" however narrow the
    // cell is.
    if (s.empty()) break;
    r = Mode == vnmtsLeft ? s + "..." : "..." + s;
  }
  return r;
}

std::string VNSheetPageFileName(const std::string& FileName, int PageIndex) {
  if (PageIndex <= 0) return FileName;
  const size_t slash = FileName.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = FileName.rfind('.');
  // A dot in a directory name is no extension: "a.b/sheet" gives "a.b/sheet_2" for page 1.
  if (dot == std::string::npos || dot < nameStart) dot = FileName.size();
  return FileName.substr(0, dot) + "_" + std::to_string(int64_t(PageIndex) + 1) + FileName.substr(dot);
}

std::string VNSheetHeadingText(const std::string& Heading, int PageNo) {
  std::string h = Heading;
  // The space belongs to the replacement, so a heading that ends in "###" has no trailing blank on
  // the first page.
  ReplaceAll(h, "###", PageNo == 0 ? std::string() : " " + VNFormatText(VNGetText(vnmsgPage), int64_t(PageNo) + 1));
  return h;
}

int VNSheetPageCount(int Count, int Columns, int Rows) {
  CheckGrid(Columns, Rows);
  if (Count <= 0) return 0;
  const int64_t perPage = int64_t(Columns) * Rows;
  // A partly filled page counts as a whole one: 33 images on a 4 x 4 grid make 2 + 1 = 3 pages.
  return int(Count / perPage + (Count % perPage != 0 ? 1 : 0));
}

void PrintImagesCore(TVarnixMIO& MIO, TVNCanvas* Canvas, int DpiX, int DpiY, double PageWidth, double PageHeight,
                     bool ToBitmap, int Columns, int Rows, double HorizSpace, double VertSpace, bool PrintSelected,
                     double MarginLeft, double MarginTop, double MarginRight, double MarginBottom, bool CellBorder,
                     bool ShowText, bool DropShadow, TColor BorderColor, TColor BackgroundColor,
                     const std::string& Heading, int HeadingHeight, TColor HeadingColor, int PageNo,
                     bool ImageBorder) {
  // Arguments are refused before Run starts, so these errors come without progress or finish
  // events and leave the canvas untouched.
  if (!Canvas || !ToBitmap) throw EVNException(kNoPrinter);
  CheckGrid(Columns, Rows);
  // Text extents are divided by the resolution, so it must not be 0.
  if (DpiX < 1 || DpiY < 1) throw EVNException("Invalid resolution");
  // PrepareAhead is no parameter here and keeps its default, so pictures are prepared one at a
  // time.
  TSheetCall call{.MIO = MIO,
                  .Canvas = *Canvas,
                  .DpiX = DpiX,
                  .DpiY = DpiY,
                  .PageWidth = PageWidth,
                  .PageHeight = PageHeight,
                  .ToBitmap = ToBitmap,
                  .Columns = Columns,
                  .Rows = Rows,
                  .HorizSpace = HorizSpace,
                  .VertSpace = VertSpace,
                  .PrintSelected = PrintSelected,
                  .MarginLeft = MarginLeft,
                  .MarginTop = MarginTop,
                  .MarginRight = MarginRight,
                  .MarginBottom = MarginBottom,
                  .CellBorder = CellBorder,
                  .ShowText = ShowText,
                  .DropShadow = DropShadow,
                  .BorderColor = BorderColor,
                  .BackgroundColor = BackgroundColor,
                  .Heading = Heading,
                  .HeadingHeight = HeadingHeight,
                  .HeadingColor = HeadingColor,
                  .PageNo = PageNo,
                  .ImageBorder = ImageBorder};
  call.Run();
}

int PrintImagesToBitmap(TVarnixMIO& MIO, TVNBitmap* Dest, const TVNSheetFileArgs& Args) {
  const int count = Args.bPrintSelectedOnly && MIO.AttachedMView() ? MIO.AttachedMView()->MultiSelectedImagesCount()
                                                                    : MIO.ImageCount();
  const int pages = VNSheetPageCount(count, Args.iColumns, Args.iRows);
  // The grid has been checked by the page count above, so a grid without cells raises even when
  // just the number of pages is asked for.
  if (!Dest) return pages;
  int dpiX = 1, dpiY = 1;
  if (Dest->ParamsEnabled()) {
    // A record without a resolution would divide by zero: such a bitmap counts as one dot per pixel.
    dpiX = std::max(1, Dest->Params().DpiX());
    dpiY = std::max(1, Dest->Params().DpiY());
  }
  const int w = Args.iImageWidth, h = Args.iImageHeight;
  VNCheckPixelLimit(w, h);
  if (w < 1 || h < 1 || !Dest->Allocate(w, h, vn24RGB)) throw EVNException("Invalid size");
  TVNCanvas* canvas = Dest->Canvas();
  // The whole page is painted first, because captions and pictures cover only parts of it.
  canvas->Brush().SetStyle(bsSolid);
  canvas->Brush().SetColor(Args.BackgroundColor);
  canvas->FillRect(TRect{0, 0, w, h});
  PrintPage(MIO, *canvas, dpiX, dpiY, Args, Args.iPageNo);
  MIO.DoFinishWork();
  return pages;
}

namespace {
// The record of the positional entry points, which share one order of arguments.
TVNSheetFileArgs SheetArgs(int iImageWidth, int iImageHeight, int iColumns, int iRows, int iHorzSpace, int iVertSpace,
                           bool bPrintSelectedOnly, int iHorzMargin, int iVertMargin, bool CellBorder, bool ShowText,
                           bool DropShadow, TColor BackgroundColor, TColor BorderColor, const std::string& Heading,
                           int HeadingHeight, TColor HeadingColor, int iPageNo, bool ImageBorder) {
  // Sets the fields that the positional calls share. File name, quality, PrepareAhead and PageSink
  // keep their defaults, and the file variant adds the first two itself.
  TVNSheetFileArgs args;
  args.iImageWidth = iImageWidth;
  args.iImageHeight = iImageHeight;
  args.iColumns = iColumns;
  args.iRows = iRows;
  args.iHorzSpace = iHorzSpace;
  args.iVertSpace = iVertSpace;
  args.bPrintSelectedOnly = bPrintSelectedOnly;
  args.iHorzMargin = iHorzMargin;
  args.iVertMargin = iVertMargin;
  args.CellBorder = CellBorder;
  args.ShowText = ShowText;
  args.DropShadow = DropShadow;
  args.BackgroundColor = BackgroundColor;
  args.BorderColor = BorderColor;
  args.Heading = Heading;
  args.HeadingHeight = HeadingHeight;
  args.HeadingColor = HeadingColor;
  args.iPageNo = iPageNo;
  args.ImageBorder = ImageBorder;
  return args;
}
}  // namespace

int PrintImagesToBitmap(TVarnixMIO& MIO, TVNBitmap* Dest, int iImageWidth, int iImageHeight, int iColumns, int iRows,
                        int iHorzSpace, int iVertSpace, bool bPrintSelectedOnly, int iHorzMargin, int iVertMargin,
                        bool CellBorder, bool ShowText, bool DropShadow, TColor BackgroundColor, TColor BorderColor,
                        const std::string& Heading, int HeadingHeight, TColor HeadingColor, int iPageNo,
                        bool ImageBorder) {
  return PrintImagesToBitmap(MIO, Dest,
                             SheetArgs(iImageWidth, iImageHeight, iColumns, iRows, iHorzSpace, iVertSpace,
                                       bPrintSelectedOnly, iHorzMargin, iVertMargin, CellBorder, ShowText, DropShadow,
                                       BackgroundColor, BorderColor, Heading, HeadingHeight, HeadingColor, iPageNo,
                                       ImageBorder));
}

void PrintImages(TVarnixMIO& MIO, TVNCanvas* PrtCanvas, int Columns, int Rows, double HorizSpace, double VertSpace,
                 bool PrintSelected, double MarginLeft, double MarginTop, double MarginRight, double MarginBottom,
                 bool CellBorder, bool ShowText, bool DropShadow, TColor BorderColor, const std::string& Heading,
                 int HeadingHeight, TColor HeadingColor, bool ImageBorder) {
  throw EVNException(kNoPrinter);
}

void PrintImages(TVarnixMIO& MIO, int Columns, int Rows, double HorizSpace, double VertSpace, bool PrintSelected,
                 double Margins, bool CellBorder, bool ShowText, bool DropShadow, TColor BorderColor,
                 const std::string& Heading, int HeadingHeight, TColor HeadingColor, bool ImageBorder) {
  PrintImages(MIO, nullptr, Columns, Rows, HorizSpace, VertSpace, PrintSelected, Margins, Margins, Margins, Margins,
              CellBorder, ShowText, DropShadow, BorderColor, Heading, HeadingHeight, HeadingColor, ImageBorder);
}

void PreviewPrintImages(TVarnixMIO& MIO, TVNBitmap* DestBitmap, int MaxBitmapWidth, int MaxBitmapHeight,
                        TObject* PrinterObj, int Columns, int Rows, double HorizSpace, double VertSpace,
                        bool PrintSelected, double MarginLeft, double MarginTop, double MarginRight,
                        double MarginBottom, bool CellBorder, bool ShowText, bool DropShadow, TColor BorderColor,
                        const std::string& Heading, int HeadingHeight, TColor HeadingColor, int iPageNo,
                        bool ImageBorder) {
  throw EVNException(kNoPrinter);
}

void SavePage(TVarnixMIO& MIO, const TVNSheetFileArgs& Args, const std::string& FileName, int PageNo) {
  const int w = Args.iImageWidth, h = Args.iImageHeight;
  auto page = std::make_unique<TVNBitmap>();
  VNCheckPixelLimit(w, h);
  if (w < 1 || h < 1 || !page->Allocate(w, h, vn24RGB)) throw EVNException("Invalid size");
  TVNCanvas* canvas = page->Canvas();
  canvas->Brush().SetStyle(bsSolid);
  canvas->Brush().SetColor(Args.BackgroundColor);
  canvas->FillRect(TRect{0, 0, w, h});
  // Declared after page and therefore destroyed before it, so the IO object does not outlive the
  // bitmap it was made from.
  std::unique_ptr<TVarnixIO> io = TVarnixIO::CreateFromBitmap(*page);
  // Resolution 1 makes the lengths in Args count directly as pixels.
  PrintPage(MIO, *canvas, 1, 1, Args, PageNo);
  // A sink replaces the file: nothing is written here, and FileName serves only for the error
  // message.
  if (Args.PageSink) {
    if (!Args.PageSink(*page, PageNo)) throw EVNException("Unable to save to " + FileName);
    return;
  }
  io->Params().SetJPEG_Quality(Args.iJpegQuality);
  // An empty name would write nothing and report nothing: count it as a failed save.
  if (!FileName.empty()) io->SaveToFile(FileName, 0);
  // Failure is read from the abort flag of this page's own IO object and not from the component's,
  // so a stop requested while the page was composed does not prevent its saving.
  if (FileName.empty() || io->Aborting()) {
    std::string message = "Unable to save to %s";
    ReplaceAll(message, "%s", FileName);
    throw EVNException(message);
  }
}

void PrintImagesToFile(TVarnixMIO& MIO, const TVNSheetFileArgs& Args) {
  MIO.SetProgressTask(vntPrinting);
  const int count = Args.bPrintSelectedOnly && MIO.AttachedMView() ? MIO.AttachedMView()->MultiSelectedImagesCount()
                                                                    : MIO.ImageCount();
  const int pages = VNSheetPageCount(count, Args.iColumns, Args.iRows);
  // A single page is not checked against the page count: one behind the last image is still saved,
  // with the background and the heading, if any.
  if (Args.iPageNo >= 0) {
    SavePage(MIO, Args, Args.sFilename, Args.iPageNo);
  } else {
    for (int i = 0; i < pages; ++i) {
      SavePage(MIO, Args, VNSheetPageFileName(Args.sFilename, i), i);
      if (MIO.OnProgress) MIO.OnProgress(&MIO, int(Trunc(double(i) / pages * 100)));
      // The request must be read here, between two pages, because the next Run clears the
      // component's abort flag when it starts.
      if (MIO.Aborting()) break;
    }
  }
  // Ends the call as a whole, after the finish sequence each page's run has sent. With an empty
  // list in the all-pages mode no page is composed, and this is the only one.
  MIO.DoFinishWork();
}

void PrintImagesToFile(TVarnixMIO& MIO, const std::string& sFilename, int iJpegQuality, int iImageWidth,
                       int iImageHeight, int iColumns, int iRows, int iHorzSpace, int iVertSpace,
                       bool bPrintSelectedOnly, int iHorzMargin, int iVertMargin, bool CellBorder, bool ShowText,
                       bool DropShadow, TColor BackgroundColor, TColor BorderColor, const std::string& Heading,
                       int HeadingHeight, TColor HeadingColor, int iPageNo, bool ImageBorder) {
  TVNSheetFileArgs args = SheetArgs(iImageWidth, iImageHeight, iColumns, iRows, iHorzSpace, iVertSpace,
                                    bPrintSelectedOnly, iHorzMargin, iVertMargin, CellBorder, ShowText, DropShadow,
                                    BackgroundColor, BorderColor, Heading, HeadingHeight, HeadingColor, iPageNo,
                                    ImageBorder);
  // The two fields that SheetArgs leaves at their defaults.
  args.sFilename = sFilename;
  args.iJpegQuality = iJpegQuality;
  PrintImagesToFile(MIO, args);
}

}  // namespace varnix
