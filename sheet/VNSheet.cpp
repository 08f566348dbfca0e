#include "sheet/VNSheet.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "image/VNConvert.h"
#include "io/VNTexts.h"
#include "io/VNVarnixIO.h"
#include "platform/VNThreads.h"
#include "sheet/VNDraw.h"
#include "sheet/VNProc.h"

namespace varnix {

namespace {

const char kNoPrinter[] = "No printer available";

// Byte offsets of the code points of Text, with Text.size() appended.
std::vector<size_t> CodePointStarts(const std::string& Text) {
  std::vector<size_t> starts;
  starts.reserve(Text.size() + 1);
  for (size_t i = 0; i < Text.size(); ++i)
    if ((static_cast<unsigned char>(Text[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(Text.size());
  return starts;
}

size_t CodePointCount(const std::string& Text) { return CodePointStarts(Text).size() - 1; }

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

  TVNCustomMView* View = nullptr;
  double HeadingBlockHeight = 0;
  int Col = 0, Row = 0;
  double CellWidth = 0, CellHeight = 0;
  int Remaining = 0;
  TVNMTruncSide TruncSide = vnmtsLeft;
  TVNBitmap* Work = nullptr;
  TVarnixProc* Proc = nullptr;
  TVarnixIO* IO = nullptr;

  void Run();
  void DrawHeading();
  void DrawCell(int idx);
};

void TSheetCall::DrawHeading() {
  HeadingBlockHeight = 0;
  std::string h = VNSheetHeadingText(Heading, PageNo);
  TVNFont& font = Canvas.Font();
  if (!h.empty()) {
    font.SetStyle(TFontStyles{fsBold});
    font.SetHeight(int(Round(double(DpiY) * PageHeight * HeadingHeight / 100)));
    font.SetColor(HeadingColor);
  }
  if (MIO.OnPrintPage) MIO.OnPrintPage(&MIO, PageNo, true, DpiX, DpiY, PageWidth, PageHeight, h, font);
  if (h.empty()) return;
  const double avail = PageWidth - MarginLeft - MarginRight;
  h = FitCaption(h, TruncSide, Canvas, int(Round(DpiX * avail)));
  const TSize ext = Canvas.TextExtent(h);
  HeadingBlockHeight = double(ext.cy) / DpiY + HorizSpace;
  Canvas.TextOut(int(Trunc(((avail - double(ext.cx) / DpiX) / 2 + MarginLeft) * DpiX)), int(Trunc(DpiY * MarginTop)),
                 h);
}

void TSheetCall::DrawCell(int idx) {
  TVNBitmap* image = MIO.GetBitmap(idx, !ToBitmap);
  if (!image) VNRaiseError(vnerrBitmapUnavailable);
  struct TGiveBack {
    TSheetCall& Call;
    int Index;
    ~TGiveBack() {
      Call.MIO.ReleaseBitmap(Index, false);
      Call.IO->SetAttachedVNBitmap(nullptr);
    }
  } giveBack{*this, idx};

  TVNBitmap& work = *Work;
  work.Assign(image);
  if (DropShadow) {
    if (work.PixelFormat() != vn24RGB) work.SetPixelFormat(vn24RGB);
    Proc->AddSoftShadow(3.0, 3, 3, true, clBlack, 100, 128);
    work.RemoveAlphaChannel(true, BackgroundColor);
  }
  IO->SetAttachedVNBitmap(&work);

  const double cellX = Col * (CellWidth + HorizSpace) + MarginLeft;
  const double cellY = Row * (CellHeight + VertSpace) + (MarginTop + HeadingBlockHeight);

  double fontScale = 1;
  if (View)
    fontScale = std::min(CellWidth / View->ThumbWidth() * DpiX, CellHeight / View->ThumbHeight() * DpiY);

  double topH = 0, bottomH = 0, infoH = 0;
  if (ShowText) {
    for (int position : {0, 1, 2}) {
      std::string text = CaptionText(MIO, View, idx, position);
      if (text.empty()) continue;
      if (View) {
        const TVNFont& listFont = ListFont(*View, position);
        Canvas.SetFont(listFont);
        Canvas.Font().SetHeight(int(Round(listFont.Height() * fontScale)));
      }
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
          y = int(Trunc(((cellY + CellHeight) - h - bottomH) * DpiY));
          break;
      }
      Canvas.TextOut(x, y, text);
    }
  }

  // An image without pixels has no size to fit (the ratios would be infinite): it draws nothing.
  const double w = double(work.Width()) / DpiX, h = double(work.Height()) / DpiY;
  const double z = w > 0 && h > 0 ? std::min(CellWidth / w, (CellHeight - topH - infoH - bottomH) / h) : 0;
  const double imgW = w * z, imgH = h * z;
  const double imgX = (CellWidth - imgW) / 2 + cellX;
  const double imgY = (CellHeight - imgH - topH - infoH - bottomH) / 2 + cellY + topH;
  IO->SetPrintingFilterOnSubsampling(MIO.PrintingFilterOnSubsampling());
  if (z > 0) PrintImagePosEx(*IO, work, Canvas, DpiX, DpiY, imgX, imgY, imgW, imgH, 1.0, MIO.PrintingMaintainAR());

  if (CellBorder || ImageBorder) {
    Canvas.Pen().SetColor(BorderColor);
    Canvas.Pen().SetStyle(psSolid);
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
  if (++Col == Columns) {
    Col = 0;
    if (++Row == Rows) Row = 0;
  }
}

void TSheetCall::Run() {
  MIO.SetAborting(false);
  MIO.SetProgressTask(vntPrinting);
  auto work = std::make_unique<TVNBitmap>();
  auto proc = std::make_unique<TVarnixProc>(work.get());
  auto io = std::make_unique<TVarnixIO>();
  Work = work.get();
  Proc = proc.get();
  IO = io.get();
  const auto cleanUp = [&] {
    work.reset();
    proc.reset();
    io.reset();
    MIO.DoFinishWork();
  };
  try {
    View = MIO.AttachedMView();
    TruncSide = View ? View->TextTruncSide() : vnmtsLeft;
    DrawHeading();
    Col = 0;
    Row = 0;
    CellWidth = (PageWidth - ((MarginLeft + MarginRight) + (Columns - 1) * HorizSpace)) / Columns;
    CellHeight = (PageHeight - (((MarginTop + HeadingBlockHeight) + MarginBottom) + (Rows - 1) * VertSpace)) / Rows;
    const int64_t perPage = int64_t(Columns) * Rows;
    const int64_t start = PageNo > 0 ? int64_t(PageNo) * perPage : 0;
    const bool selection = PrintSelected && View;
    int64_t n = (selection ? MIO.SelectedCount() : MIO.ImageCount()) - start;
    if (ToBitmap && perPage < n) n = perPage;
    Remaining = int(std::max<int64_t>(n, 0));
    for (int64_t j = 0; j < n; ++j) {
      const int64_t k = start + j;
      const int idx = selection ? MIO.SelectedImage(int(k)) : int(k);
      DrawCell(idx);
      if (MIO.OnProgress) MIO.OnProgress(&MIO, int(Trunc(double(j) / double(n) * 100)));
      if (MIO.Aborting()) break;
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

void CheckGrid(int Columns, int Rows) {
  if (Columns < 1 || Rows < 1) throw EVNException("Columns and rows must be at least 1");
}

}  // namespace

std::string FitCaption(const std::string& Text, TVNMTruncSide Mode, TVNCanvas& Canvas, int MaxWidth) {
  std::string r = Text;
  if (Mode != vnmtsLeft && Mode != vnmtsRight) return r;
  const std::vector<size_t> starts = CodePointStarts(Text);
  const int64_t length = int64_t(starts.size()) - 1;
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
  if (dot == std::string::npos || dot < nameStart) dot = FileName.size();
  return FileName.substr(0, dot) + "_" + std::to_string(int64_t(PageIndex) + 1) + FileName.substr(dot);
}

std::string VNSheetHeadingText(const std::string& Heading, int PageNo) {
  std::string h = Heading;
  ReplaceAll(h, "###", PageNo == 0 ? std::string() : " " + VNFormatText(VNGetText(vnmsgPage), int64_t(PageNo) + 1));
  return h;
}

int VNSheetPageCount(int Count, int Columns, int Rows) {
  CheckGrid(Columns, Rows);
  if (Count <= 0) return 0;
  const int64_t perPage = int64_t(Columns) * Rows;
  return int(Count / perPage + (Count % perPage != 0 ? 1 : 0));
}

void PrintImagesCore(TVarnixMIO& MIO, TVNCanvas* Canvas, int DpiX, int DpiY, double PageWidth, double PageHeight,
                     bool ToBitmap, int Columns, int Rows, double HorizSpace, double VertSpace, bool PrintSelected,
                     double MarginLeft, double MarginTop, double MarginRight, double MarginBottom, bool CellBorder,
                     bool ShowText, bool DropShadow, TColor BorderColor, TColor BackgroundColor,
                     const std::string& Heading, int HeadingHeight, TColor HeadingColor, int PageNo,
                     bool ImageBorder) {
  if (!Canvas || !ToBitmap) throw EVNException(kNoPrinter);
  CheckGrid(Columns, Rows);
  if (DpiX < 1 || DpiY < 1) throw EVNException("Invalid resolution");
  TSheetCall call{MIO,          *Canvas,      DpiX,       DpiY,          PageWidth,     PageHeight,
                  ToBitmap,     Columns,      Rows,       HorizSpace,    VertSpace,     PrintSelected,
                  MarginLeft,   MarginTop,    MarginRight, MarginBottom, CellBorder,    ShowText,
                  DropShadow,   BorderColor,  BackgroundColor, Heading,  HeadingHeight, HeadingColor,
                  PageNo,       ImageBorder};
  call.Run();
}

int PrintImagesToBitmap(TVarnixMIO& MIO, TVNBitmap* Dest, int iImageWidth, int iImageHeight, int iColumns, int iRows,
                        int iHorzSpace, int iVertSpace, bool bPrintSelectedOnly, int iHorzMargin, int iVertMargin,
                        bool CellBorder, bool ShowText, bool DropShadow, TColor BackgroundColor, TColor BorderColor,
                        const std::string& Heading, int HeadingHeight, TColor HeadingColor, int iPageNo,
                        bool ImageBorder) {
  const int count =
      bPrintSelectedOnly && MIO.AttachedMView() ? MIO.AttachedMView()->MultiSelectedImagesCount() : MIO.ImageCount();
  const int pages = VNSheetPageCount(count, iColumns, iRows);
  if (!Dest) return pages;
  int dpiX = 1, dpiY = 1;
  if (Dest->ParamsEnabled()) {
    // A record without a resolution would divide by zero: such a bitmap counts as one dot per pixel.
    dpiX = std::max(1, Dest->Params().DpiX());
    dpiY = std::max(1, Dest->Params().DpiY());
  }
  if (iImageWidth < 1 || iImageHeight < 1 || !Dest->Allocate(iImageWidth, iImageHeight, vn24RGB))
    throw EVNException("Invalid size");
  TVNCanvas* canvas = Dest->Canvas();
  canvas->Brush().SetStyle(bsSolid);
  canvas->Brush().SetColor(BackgroundColor);
  canvas->FillRect(TRect{0, 0, iImageWidth, iImageHeight});
  PrintImagesCore(MIO, canvas, dpiX, dpiY, double(iImageWidth) / dpiX, double(iImageHeight) / dpiY, true, iColumns,
                  iRows, double(iHorzSpace) / dpiX, double(iVertSpace) / dpiY, bPrintSelectedOnly,
                  double(iHorzMargin) / dpiX, double(iVertMargin) / dpiY, double(iHorzMargin) / dpiX,
                  double(iVertMargin) / dpiY, CellBorder, ShowText, DropShadow, BorderColor, BackgroundColor, Heading,
                  HeadingHeight, HeadingColor, iPageNo, ImageBorder);
  MIO.DoFinishWork();
  return pages;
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
  if (w < 1 || h < 1 || !page->Allocate(w, h, vn24RGB)) throw EVNException("Invalid size");
  TVNCanvas* canvas = page->Canvas();
  canvas->Brush().SetStyle(bsSolid);
  canvas->Brush().SetColor(Args.BackgroundColor);
  canvas->FillRect(TRect{0, 0, w, h});
  std::unique_ptr<TVarnixIO> io = TVarnixIO::CreateFromBitmap(*page);
  PrintImagesCore(MIO, canvas, 1, 1, w, h, true, Args.iColumns, Args.iRows, Args.iHorzSpace, Args.iVertSpace,
                  Args.bPrintSelectedOnly, Args.iHorzMargin, Args.iVertMargin, Args.iHorzMargin, Args.iVertMargin,
                  Args.CellBorder, Args.ShowText, Args.DropShadow, Args.BorderColor, Args.BackgroundColor,
                  Args.Heading, Args.HeadingHeight, Args.HeadingColor, PageNo, Args.ImageBorder);
  io->Params().SetJPEG_Quality(Args.iJpegQuality);
  // An empty name would write nothing and report nothing: count it as a failed save.
  if (!FileName.empty()) io->SaveToFile(FileName, 0);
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
  if (Args.iPageNo >= 0) {
    SavePage(MIO, Args, Args.sFilename, Args.iPageNo);
  } else {
    for (int i = 0; i < pages; ++i) {
      SavePage(MIO, Args, VNSheetPageFileName(Args.sFilename, i), i);
      if (MIO.OnProgress) MIO.OnProgress(&MIO, int(Trunc(double(i) / pages * 100)));
      if (MIO.Aborting()) break;
    }
  }
  MIO.DoFinishWork();
}

void PrintImagesToFile(TVarnixMIO& MIO, const std::string& sFilename, int iJpegQuality, int iImageWidth,
                       int iImageHeight, int iColumns, int iRows, int iHorzSpace, int iVertSpace,
                       bool bPrintSelectedOnly, int iHorzMargin, int iVertMargin, bool CellBorder, bool ShowText,
                       bool DropShadow, TColor BackgroundColor, TColor BorderColor, const std::string& Heading,
                       int HeadingHeight, TColor HeadingColor, int iPageNo, bool ImageBorder) {
  TVNSheetFileArgs args;
  args.sFilename = sFilename;
  args.iJpegQuality = iJpegQuality;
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
  PrintImagesToFile(MIO, args);
}

// ---------------------------------------------------------------------------------------------
// Contact sheets of a whole folder

namespace {

// The shadow of the cell painter (radius 3, offset 3) adds this margin to each picture.
constexpr int kShadowMargin = 2 * 3 + 15;
// The thumbnail cell of a list with default settings.
constexpr double kListThumbSize = 100;

// Gives a picture the cell painter's soft shadow and flattens it onto the page colour, exactly as
// the painter does before fitting it.
void AddCellShadow(TVNBitmap& Bitmap, TColor Background) {
  if (Bitmap.PixelFormat() != vn24RGB) Bitmap.SetPixelFormat(vn24RGB);
  TVarnixProc proc(&Bitmap);
  proc.AddSoftShadow(3.0, 3, 3, true, clBlack, 100, 128);
  Bitmap.RemoveAlphaChannel(true, Background);
}

std::string BaseName(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Puts the list's entries in file-name order (bytes compared, so the order is the same on every
// system). Nothing is loading yet.
void SortEntriesByName(TVNCustomMView& List) {
  TVNMultiBitmap& store = *List.MBitmap();
  const int n = store.Count();
  std::vector<std::string> names;
  names.reserve(size_t(n));
  for (int i = 0; i < n; ++i) names.push_back(store.ImageFileName(i));
  std::vector<int> order;
  for (int i = 0; i < n; ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names[size_t(a)] < names[size_t(b)]; });
  std::vector<int> at = order;  // at[p]: the original index of the entry now at p
  for (int i = 0; i < n; ++i) at[size_t(i)] = i;
  for (int i = 0; i < n; ++i) {
    const auto it = std::find(at.begin() + i, at.end(), order[size_t(i)]);
    const int from = int(it - at.begin());
    if (from == i) continue;
    store.MoveImage(from, i);
    at.erase(it);
    at.insert(at.begin() + i, order[size_t(i)]);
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
    if (k >= fOrder.size()) return;
    TVNLock lock(fList.ThreadCS());
    fList.MBitmap()->ClearImage(fOrder[k]);
    DropDisplayCopy(fOrder[k]);
  }

 private:
  // Runs on the thread that loaded picture idx, right after the list stored it. The picture is
  // ready afterwards whatever happens (without its shadow if adding one failed).
  void Finish(int idx) {
    if (idx < 0 || size_t(idx) >= fReady.size()) return;
    try {
      if (fShadow) {
        TVNBitmap copy;
        int ow = 0, oh = 0;
        bool have = false;
        {
          TVNLock lock(fList.ThreadCS());
          TVNMultiBitmap& store = *fList.MBitmap();
          ow = store.KnownOriginalWidth(idx);
          oh = store.KnownOriginalHeight(idx);
          have = store.HasImage(idx) && store.CopyToTVNBitmap(idx, copy);
        }
        if (have) {
          AddCellShadow(copy, fBackground);
          TVNLock lock(fList.ThreadCS());
          TVNMultiBitmap& store = *fList.MBitmap();
          store.StoreImage(idx, copy, nullptr, false);
          store.SetImageOriginalWidth(idx, ow);
          store.SetImageOriginalHeight(idx, oh);
        }
      }
      DropDisplayCopy(idx);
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
    if (fShadow) AddCellShadow(copy, fBackground);
    TVNLock lock(fList.ThreadCS());
    fList.MBitmap()->StoreImage(idx, copy, nullptr, false);
    DropDisplayCopy(idx);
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

}  // namespace

TVNFolderSheetResult VNComposeFolderSheets(const TVNFolderSheetOptions& Options,
                                           const TVNFolderSheetProgress& OnProgress) {
  TVNSheetFileArgs a = Options.Sheet;
  CheckGrid(a.iColumns, a.iRows);
  // The cells as the engine lays them out, and the size a picture is drawn at inside one.
  const double cellW =
      (a.iImageWidth - (2.0 * a.iHorzMargin + (a.iColumns - 1) * double(a.iHorzSpace))) / a.iColumns;
  double headingBlock = 0;
  const std::string heading = VNSheetHeadingText(a.Heading, std::max(a.iPageNo, 0));
  if (!heading.empty()) {
    TVNCanvas probe;
    probe.Font().SetStyle(TFontStyles{fsBold});
    probe.Font().SetHeight(int(Round(double(a.iImageHeight) * a.HeadingHeight / 100)));
    headingBlock = probe.TextExtent(heading).cy + a.iHorzSpace;
  }
  const double cellH =
      (a.iImageHeight - ((2.0 * a.iVertMargin + headingBlock) + (a.iRows - 1) * double(a.iVertSpace))) / a.iRows;
  const int margin = a.DropShadow ? kShadowMargin : 0;
  if (cellW < margin + 2 || cellH < margin + 2) throw EVNException("The page is too small for its grid");
  const int thumbW = std::max(1, int(cellW) - margin);
  int thumbH = std::max(1, int(cellH) - margin);
  // The engine scales the list's caption fonts by the printed cell over the thumbnail cell. The
  // captions are to come out as large as they do from the default list (100 x 100 cells), so the
  // fonts are set for these thumbnails; the bottom caption (the file name) then takes one text
  // line of the cell's height.
  const TVNFont defaultFont;
  int listFontHeight = defaultFont.Height();
  if (a.ShowText) {
    const int printed = int(Round(defaultFont.Height() * std::min(cellW / kListThumbSize, cellH / kListThumbSize)));
    for (int pass = 0; pass < 3; ++pass) {
      const double fontScale = std::min(cellW / thumbW, cellH / thumbH);
      listFontHeight = int(Round(printed / fontScale));
      if (listFontHeight == 0) listFontHeight = printed < 0 ? -1 : 1;
      TVNCanvas probe;
      probe.Font().SetHeight(int(Round(listFontHeight * fontScale)));
      thumbH = std::max(1, int(cellH - probe.TextExtent("Ag").cy) - margin);
    }
  }

  // Declared before the list so that it outlives it: the list's destructor joins the loads that
  // still call into the feeder.
  std::optional<TFolderFeeder> feeder;
  auto listOwner = std::make_unique<TVNCustomMView>();
  TVNCustomMView& list = *listOwner;
  list.SetStoreType(vntThumb);
  list.SetThumbWidth(thumbW);
  list.SetThumbHeight(thumbH);
  for (TVNFont* font : {&list.TopTextFont(), &list.BottomTextFont(), &list.InfoTextFont()})
    font->SetHeight(listFontHeight);
  list.SetEnableAdjustOrientation(Options.AutoOrient);
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  list.SetThreadPoolSize(Options.Jobs > 0 ? Options.Jobs : cores);
  list.SetEnableMultiSelect(true);
  list.FillFromDirectory(Options.Folder, -1, Options.AllFiles, "", !Options.AllFiles, "", false, true, vndtNone,
                         vndtNone, vndtFilename, false, false, "");
  if (Options.SortByName) SortEntriesByName(list);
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
      if (found < 0) throw EVNException(name + ": not among the pictures of " + Options.Folder);
      if (!list.IsSelected(found)) list.UserSelect(found, list.MultiSelectedImagesCount() > 0, false);
    }
    for (int i = 0; i < list.MultiSelectedImagesCount(); ++i) order.push_back(list.MultiSelectedImages(i));
  } else {
    for (int i = 0; i < count; ++i) order.push_back(i);
  }
  if (order.empty()) throw EVNException(Options.Folder + ": no pictures found");

  TVNFolderSheetResult result;
  result.Pages = VNSheetPageCount(int(order.size()), a.iColumns, a.iRows);
  if (a.iPageNo >= result.Pages)
    throw EVNException("Page " + std::to_string(int64_t(a.iPageNo) + 1) + " does not exist: the pictures make " +
                       std::to_string(result.Pages) + (result.Pages == 1 ? " page" : " pages"));
  // Only the pictures of the pages being written are loaded.
  const size_t perPage = size_t(a.iColumns) * size_t(a.iRows);
  size_t first = 0, last = order.size();
  if (a.iPageNo >= 0) {
    first = size_t(a.iPageNo) * perPage;
    last = std::min(last, first + perPage);
  }
  std::vector<int> wanted(order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(last));
  result.Pictures = int(wanted.size());

  // The loading threads add the shadows; the composer then places the finished pictures.
  const bool shadow = a.DropShadow;
  a.DropShadow = false;
  feeder.emplace(list, wanted, size_t(2 * list.ThreadPoolSize()), shadow, a.BackgroundColor);
  TVarnixMIO& mio = *list.MIO();
  int pagesStarted = 0, page = 0;
  bool stop = false;
  mio.OnPrintPage = [&](TObject*, int Index, bool, int, int, double, double, std::string&, TVNFont&) {
    ++pagesStarted;
    page = Index;
  };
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
  PrintImagesToFile(mio, a);
  result.Stopped = stop;
  result.Unreadable = feeder->Unreadable();
  if (a.iPageNo >= 0) result.Files.push_back(a.sFilename);
  else
    for (int i = 0; i < pagesStarted; ++i) result.Files.push_back(VNSheetPageFileName(a.sFilename, i));
  return result;
}

}  // namespace varnix
