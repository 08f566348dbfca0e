#pragma once
// The contact-sheet composer: the layout engine that lays the images of a multi-image list out
// as a grid of equal cells on a page (PrintImagesCore), the cell painter and the heading, caption
// fitting, composition into a bitmap and the print-to-file driver that writes one image file per
// page, and the page geometry (cells, picture rectangles, the picture shadow) that the folder
// pipeline (sheet/VNFolderSheet.h) shares with the engine.
//
// The entry points work on a TVarnixMIO: on the store of its attached thumbnail list, or on its
// own (or attached) store. They are free functions taking the component, so that the composer
// stays in this module above multi/. Lengths of the engine are inches (doubles); device positions
// are the lengths multiplied by the canvas resolution, so a resolution of 1 makes every inch one
// pixel.
//
// Events (all on the caller's thread): the component's OnProgress after every image placed
// (Trunc(j / N x 100)), OnPrintPage once per page from the heading step, and the finish sequence
// (OnProgress 100, OnFinishWork, task back to vntUnknown) at the end of every engine call. The
// engine clears the component's abort flag at its start and tests it after each image; the file
// driver tests it after each page.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "multi/VNMIO.h"
#include "multi/VNMView.h"
#include "platform/VNBase.h"
#include "platform/VNCanvas.h"

namespace varnix {

// Shortens Text with "..." until its extent in Canvas's current font is at most MaxWidth pixels.
// vnmtsLeft keeps the beginning (first the text minus two characters, then one fewer each time),
// vnmtsRight the end (first the text minus one character); the shortened part is trimmed of
// characters up to the space. It stops when the text fits, when it has fewer than two characters
// or when nothing would be left, so the answer may still be wider than MaxWidth. Characters are
// code points; a UTF-8 sequence is never split. Other modes answer Text unchanged.
std::string FitCaption(const std::string& Text, TVNMTruncSide Mode, TVNCanvas& Canvas, int MaxWidth);

// The file name of page PageIndex (0-based) in the all-pages mode: FileName itself for page 0,
// otherwise "_<PageIndex + 1>" inserted before the extension of the last path element (appended
// when it has no dot): "ContactSheet.jpg" gives "ContactSheet_2.jpg" for page 1.
std::string VNSheetPageFileName(const std::string& FileName, int PageIndex);

// The heading text of page PageNo: every "###" removed on page 0, on later pages replaced by a
// space and the interface text "Page %d" for PageNo + 1.
std::string VNSheetHeadingText(const std::string& Heading, int PageNo);

// Number of pages of Count images on a Columns x Rows grid. Raises EVNException for a grid
// without cells.
int VNSheetPageCount(int Count, int Columns, int Rows);

// The arguments of one print-to-file call, in the order of PrintImagesToFile. Callers inside the
// program pass a layout by this record: the positional entry points take the page and border
// colours in different orders (PrintImagesCore the border first), which a swap would not show.
struct TVNSheetFileArgs {
  std::string sFilename;
  int iJpegQuality = 80;
  int iImageWidth = 1920;
  int iImageHeight = 1080;
  int iColumns = 4;
  int iRows = 4;
  int iHorzSpace = 6;
  int iVertSpace = 6;
  bool bPrintSelectedOnly = false;
  int iHorzMargin = 12;
  int iVertMargin = 12;
  bool CellBorder = false;
  bool ShowText = true;
  bool DropShadow = true;
  TColor BackgroundColor = clWhite;
  TColor BorderColor = clBlack;
  std::string Heading;
  int HeadingHeight = 5;
  TColor HeadingColor = clBlack;
  int iPageNo = -1;
  bool ImageBorder = false;
  // Copies and shadows the pictures of the next cells on worker threads while a cell is drawn
  // (the same page). Only for a store that hands out every picture whenever asked: a caller that
  // readies each picture from the progress report before it (the folder pipeline) leaves it off.
  bool PrepareAhead = false;
  // When set, each composed page (vn24RGB, numbered from 0) goes here instead of to a file of its
  // own; answering false fails the page as a failed save does.
  std::function<bool(TVNBitmap& Page, int PageNo)> PageSink;
};

// ---- Page geometry. Lengths are the engine's: inches, or pixels at a resolution of 1.

// The grid of one page: cells of CellWidth x CellHeight, cell (0, 0) at (Left, Top), the cells
// HorizSpace and VertSpace apart.
struct TVNSheetGrid {
  double Left = 0, Top = 0;
  double CellWidth = 0, CellHeight = 0;
  double HorizSpace = 0, VertSpace = 0;
  double CellX(int Col) const { return Col * (CellWidth + HorizSpace) + Left; }
  double CellY(int Row) const { return Row * (CellHeight + VertSpace) + Top; }
};

// The grid of a page of PageWidth x PageHeight whose heading takes HeadingBlock below the top
// margin (0 without a heading).
TVNSheetGrid VNSheetGrid(double PageWidth, double PageHeight, int Columns, int Rows, double HorizSpace,
                         double VertSpace, double MarginLeft, double MarginTop, double MarginRight,
                         double MarginBottom, double HeadingBlock);

struct TVNSheetRect {
  double X = 0, Y = 0, Width = 0, Height = 0;
};

// Where a picture of Width x Height goes in the cell at (CellX, CellY) whose captions take TopText
// at its top and InfoText and BottomText at its bottom: fitted, proportions kept, to the rest of
// the cell and centred there. A picture without pixels has no size to fit: it gets an empty
// rectangle.
TVNSheetRect VNSheetPictureRect(const TVNSheetGrid& Grid, double CellX, double CellY, double Width, double Height,
                                double TopText, double InfoText, double BottomText);

// How the engine scales the list's caption fonts into a cell of Grid on a canvas of DpiX x DpiY:
// by the printed cell over the list's thumbnail cell, the smaller of the two ratios.
double VNSheetCaptionScale(const TVNSheetGrid& Grid, int DpiX, int DpiY, int ThumbWidth, int ThumbHeight);

// The heading's font: bold, HeadingHeight percent of the page's height (PageHeight at DpiY), in
// Color.
void VNSetSheetHeadingFont(TVNFont& Font, int DpiY, double PageHeight, int HeadingHeight, TColor Color);

// The soft shadow the cell painter gives each picture before fitting it (radius 3, moved 3 right
// and down), flattened onto Background; the picture becomes vn24RGB and grows by
// VNSheetShadowMargin on each axis. With a Scale other than 1 the picture is one resized to Scale
// times its original size, and every length of the shadow is scaled alike: the result is then,
// within rounding, the shadowed original resized, with the picture at the same place in it.
// Raises EVNException "Invalid size" when the grown picture would not fit.
void VNAddSheetShadow(TVNBitmap& Bitmap, TColor Background, double Scale = 1);
// What the shadow adds to a picture's width and to its height (21 pixels at full size).
int VNSheetShadowMargin(double Scale = 1);

// The layout engine. Places images of the component's list on Canvas, starting with image
// PageNo x Columns x Rows; with ToBitmap (a page bitmap) at most one page of them. Canvas is
// required: without one the page would be a printer's, and there is no printer here
// ("No printer available"); the same holds for ToBitmap False. An image the list cannot hand
// out raises "Bitmap is unavailable" after the cells drawn so far and the finish sequence.
void PrintImagesCore(TVarnixMIO& MIO, TVNCanvas* Canvas, int DpiX, int DpiY, double PageWidth, double PageHeight,
                     bool ToBitmap, int Columns, int Rows, double HorizSpace, double VertSpace, bool PrintSelected,
                     double MarginLeft, double MarginTop, double MarginRight, double MarginBottom, bool CellBorder,
                     bool ShowText, bool DropShadow, TColor BorderColor, TColor BackgroundColor,
                     const std::string& Heading, int HeadingHeight, TColor HeadingColor, int PageNo,
                     bool ImageBorder);

// Composes page iPageNo into Dest, which becomes iImageWidth x iImageHeight vn24RGB filled with
// BackgroundColor. Lengths are pixels, divided by Dest's resolution when its parameter record is
// enabled. Answers the number of pages of the list (also when Dest is null: then nothing else
// happens).
int PrintImagesToBitmap(TVarnixMIO& MIO, TVNBitmap* Dest, int iImageWidth, int iImageHeight, int iColumns, int iRows,
                        int iHorzSpace, int iVertSpace, bool bPrintSelectedOnly, int iHorzMargin, int iVertMargin,
                        bool CellBorder, bool ShowText, bool DropShadow, TColor BackgroundColor, TColor BorderColor,
                        const std::string& Heading, int HeadingHeight, TColor HeadingColor, int iPageNo,
                        bool ImageBorder);

// The same with the arguments in a record: page Args.iPageNo (0 when negative) of the layout of
// Args; the file name and quality are not used.
int PrintImagesToBitmap(TVarnixMIO& MIO, TVNBitmap* Dest, const TVNSheetFileArgs& Args);

// Printing and its preview need a printer, and there is none: these raise EVNException
// "No printer available" and draw nothing.
void PrintImages(TVarnixMIO& MIO, TVNCanvas* PrtCanvas, int Columns, int Rows, double HorizSpace, double VertSpace,
                 bool PrintSelected, double MarginLeft, double MarginTop, double MarginRight, double MarginBottom,
                 bool CellBorder, bool ShowText, bool DropShadow, TColor BorderColor, const std::string& Heading,
                 int HeadingHeight, TColor HeadingColor, bool ImageBorder);
void PrintImages(TVarnixMIO& MIO, int Columns, int Rows, double HorizSpace, double VertSpace, bool PrintSelected,
                 double Margins, bool CellBorder, bool ShowText, bool DropShadow, TColor BorderColor,
                 const std::string& Heading, int HeadingHeight, TColor HeadingColor, bool ImageBorder);
void PreviewPrintImages(TVarnixMIO& MIO, TVNBitmap* DestBitmap, int MaxBitmapWidth, int MaxBitmapHeight,
                        TObject* PrinterObj, int Columns, int Rows, double HorizSpace, double VertSpace,
                        bool PrintSelected, double MarginLeft, double MarginTop, double MarginRight,
                        double MarginBottom, bool CellBorder, bool ShowText, bool DropShadow, TColor BorderColor,
                        const std::string& Heading, int HeadingHeight, TColor HeadingColor, int iPageNo,
                        bool ImageBorder);

// Writes contact sheets: with iPageNo -1 (or lower) every page, page 0 to sFilename and page i
// to VNSheetPageFileName(sFilename, i); with iPageNo 0 or more only that page, to sFilename.
// The writer is chosen by the extension (JPEG without one). A page whose save fails raises
// "Unable to save to <name>" and ends the call; an abort request stops after the page being
// composed, which is still saved.
void PrintImagesToFile(TVarnixMIO& MIO, const std::string& sFilename, int iJpegQuality, int iImageWidth,
                       int iImageHeight, int iColumns, int iRows, int iHorzSpace, int iVertSpace,
                       bool bPrintSelectedOnly, int iHorzMargin, int iVertMargin, bool CellBorder, bool ShowText,
                       bool DropShadow, TColor BackgroundColor, TColor BorderColor, const std::string& Heading,
                       int HeadingHeight, TColor HeadingColor, int iPageNo, bool ImageBorder);
void PrintImagesToFile(TVarnixMIO& MIO, const TVNSheetFileArgs& Args);

// The driver's per-page step: composes page PageNo of Args into a fresh 24-bit bitmap and saves
// it to FileName with Args.iJpegQuality.
void SavePage(TVarnixMIO& MIO, const TVNSheetFileArgs& Args, const std::string& FileName, int PageNo);

}  // namespace varnix
