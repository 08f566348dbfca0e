/*
 * Draws the thumbnail grid and turns mouse and keyboard input into selection calls on the base
 * model. Columns, CellWidth and CellHeight feed painting, hit testing, the visible range and the
 * scroll bars, so a change to one of them moves all of these together. Painting also drives
 * loading: paintEvent hands the visible range to DisplayRange before drawing. Messages posted by
 * load threads come back through the event queue to HandleViewMessage on the widget's thread.
 * Repaints asked for under LockPaint are dropped, and the last UnlockPaint makes up for them.
 */
#include "app/VNMViewWidget.h"

#include <QFile>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>
#include <cstring>

#include "app/VNControls.h"

namespace varnix {

namespace {

constexpr int kCellGap = 4;  // around the image area and between cells

// A QImage copy of a vn24RGB bitmap (rows copied one by one: the bitmap's rows may run upwards
// in memory).
QImage ToQImage(TVNBitmap& Bitmap) {
  const int w = Bitmap.Width(), h = Bitmap.Height();
  // The null image tells paintEvent to draw nothing for this bitmap.
  if (w < 1 || h < 1 || Bitmap.PixelFormat() != vn24RGB) return QImage();
  QImage img(w, h, QImage::Format_BGR888);
  // Copies just the pixel bytes, since QImage pads rows to four bytes: a width of 5 has 15 bytes
  // of pixels in a 16-byte row. BGR888 matches the bitmap's byte order, so no channel is swapped.
  for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), Bitmap.ScanLine(y), size_t(w) * 3);
  return img;
}

// Captions in the window text colour, or white on a dark cell background.
QColor CaptionColorOn(TColor Back) {
  const TColor c = ColorToRGB(Back);
  // The weights add up to 1000, so luma stays within 0 to 255. Pure blue gives 29 and a white
  // caption; yellow gives 225 and the window text colour.
  const int luma = (299 * GetRValue(c) + 587 * GetGValue(c) + 114 * GetBValue(c)) / 1000;
  return luma < 128 ? QColor(Qt::white) : VNQColor(clWindowText);
}

// Captions are UTF-8; file names that are not are shown with replacement characters.
QString ToQString(const std::string& Text) { return QString::fromUtf8(Text.data(), qsizetype(Text.size())); }

}  // namespace

TVarnixMView::TVarnixMView(QWidget* Parent) : QAbstractScrollArea(Parent), fSelf(this) {
  setObjectName(QStringLiteral("VarnixMView1"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setMouseTracking(true);
  VNSetColor(viewport(), Background());
}

// The loads have to end in this body: once it is left, fSelf is destroyed and PostViewMessage no
// longer resolves to this class.
TVarnixMView::~TVarnixMView() {
  // No load may post to a widget that is going away.
  ShutdownLoads();
}

int TVarnixMView::CaptionHeight() const { return QFontMetrics(font()).height() + 2; }

// The three gaps lie above the image frame, between frame and caption, and below the caption. A
// 100 pixel image with a border of 2 and a 16 pixel caption line gives 100 + 4 + 16 + 12 = 132.
// paintEvent places its boxes by the same sum.
int TVarnixMView::CellHeight() const {
  return ThumbHeight() + 2 * ThumbnailsBorderWidth() + CaptionHeight() + 3 * kCellGap;
}

namespace {
int NaturalCellWidth(const TVarnixMView& View) {
  return View.ThumbWidth() + 2 * View.ThumbnailsBorderWidth() + 2 * kCellGap;
}
}  // namespace

// A set GridWidth wins; otherwise as many natural cells as fit, at least one, which also keeps the
// divisions by Columns valid. A 500 pixel viewport and 112 pixel cells give 4 columns.
int TVarnixMView::Columns() const {
  if (GridWidth() > 0) return GridWidth();
  return std::max(1, viewport()->width() / NaturalCellWidth(*this));
}

// Spreads the spare width over the columns: 500 / 4 widens 112 pixel cells to 125. With a fixed
// grid of 6, 500 / 6 = 83 is too narrow, so cells stay at 112 and the grid is 672 wide.
int TVarnixMView::CellWidth() const { return std::max(NaturalCellWidth(*this), viewport()->width() / Columns()); }

QRect TVarnixMView::CellRect(int idx) const {
  const int cols = Columns(), w = CellWidth(), h = CellHeight();
  const int left = (idx % cols) * w - horizontalScrollBar()->value();
  const int top = (idx / cols) * h - verticalScrollBar()->value();
  return QRect(left, top, w, h);
}

int TVarnixMView::ImageAtPos(const QPoint& Pos) const {
  // Integer division rounds towards zero, so without this test a point just outside the left or
  // top edge could land in a cell.
  if (Pos.y() < 0 || Pos.x() < 0 || Pos.x() >= viewport()->width()) return -1;
  const int col = (Pos.x() + horizontalScrollBar()->value()) / CellWidth();
  // The division can leave a strip to the right of the last column, which must not count as the
  // next row's first entry.
  if (col >= Columns()) return -1;
  const int idx = (Pos.y() + verticalScrollBar()->value()) / CellHeight() * Columns() + col;
  // Places after the last entry in an unfinished row give -1. The cast is there because ImageCount
  // is not const.
  return idx < const_cast<TVarnixMView*>(this)->ImageCount() ? idx : -1;
}

// Rows that are partly visible count. With 132 pixel rows, 4 columns, a scroll position of 200 and
// a height of 300, First is 200 / 132 * 4 = 4 and Last is (499 / 132 + 1) * 4 - 1 = 15, cut to the
// last entry. The - 1 inside the division leaves out a row starting exactly at the bottom edge. An
// empty list gives 0 and -1.
void TVarnixMView::VisibleRange(int& First, int& Last) const {
  const int h = CellHeight(), top = verticalScrollBar()->value(), cols = Columns();
  const int count = const_cast<TVarnixMView*>(this)->ImageCount();
  First = top / h * cols;
  Last = std::min(count - 1, ((top + std::max(1, viewport()->height()) - 1) / h + 1) * cols - 1);
}

// Scrolls by the least amount: a cell above the view is aligned to the top, one below it to the
// bottom, and a fully visible one moves nothing. The horizontal part works the same way.
void TVarnixMView::EnsureVisible(int idx) {
  if (idx < 0) return;
  const int h = CellHeight(), top = idx / Columns() * h;
  QScrollBar* bar = verticalScrollBar();
  if (top < bar->value()) bar->setValue(top);
  else if (top + h > bar->value() + viewport()->height()) bar->setValue(top + h - viewport()->height());
  const int w = CellWidth(), left = idx % Columns() * w;
  QScrollBar* hbar = horizontalScrollBar();
  if (left < hbar->value()) hbar->setValue(left);
  else if (left + w > hbar->value() + viewport()->width()) hbar->setValue(left + w - viewport()->width());
}

void TVarnixMView::UpdateScrollBars() {
  const int count = ImageCount();
  // Remembers the count the ranges were made for, so that paintEvent can tell when they are out of
  // date.
  fLaidOutCount = count;
  const int cols = Columns();
  // Rounds up to whole rows: 10 entries in 4 columns need (10 + 3) / 4 = 3 rows.
  const int total = (count + cols - 1) / cols * CellHeight();
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, std::max(0, total - viewport()->height()));
  bar->setPageStep(std::max(1, viewport()->height()));
  bar->setSingleStep(std::max(1, CellHeight() / 4));
  QScrollBar* hbar = horizontalScrollBar();
  hbar->setRange(0, std::max(0, cols * CellWidth() - viewport()->width()));
  hbar->setPageStep(std::max(1, viewport()->width()));
  hbar->setSingleStep(std::max(1, CellWidth() / 4));
}

void TVarnixMView::SetHint(const std::string& Value) {
  TVNCustomMView::SetHint(Value);
  // The hint's line breaks are "\n\r"; a tool tip needs only the line feed.
  std::string shown;
  for (char c : Value)
    if (c != '\r') shown += c;
  setToolTip(ToQString(shown));
  viewport()->setToolTip(ToQString(shown));
}

void TVarnixMView::PostViewMessage(int Msg, int Param) {
  // Called from load threads: only the queued call touches the widget, on its own thread.
  QPointer<TVarnixMView> self = fSelf;
  // Queued even if the caller is already on the widget's thread, so the message is not handled
  // inside this call.
  QMetaObject::invokeMethod(
      this, [self, Msg, Param] {
        if (self) self->HandleViewMessage(Msg, Param);
      },
      Qt::QueuedConnection);
}

void TVarnixMView::InvalidateCell(int idx) {
  // Nothing is lost here, because the last UnlockPaint lays out and repaints the whole view. A
  // negative idx stands for the whole list.
  if (fPaintLock > 0) return;
  if (idx < 0) {
    UpdateScrollBars();
    viewport()->update();
  } else {
    viewport()->update(CellRect(idx));
  }
}

void TVarnixMView::LockPaint() {
  ++fPaintLock;
  viewport()->setUpdatesEnabled(false);
}

void TVarnixMView::UnlockPaint() {
  // Locks nest, and only the outermost unlock repaints. An unlock without a lock is ignored, so
  // the counter cannot go below zero.
  if (fPaintLock > 0 && --fPaintLock == 0) {
    viewport()->setUpdatesEnabled(true);
    UpdateScrollBars();
    viewport()->update();
  }
}

void TVarnixMView::resizeEvent(QResizeEvent* Event) {
  QAbstractScrollArea::resizeEvent(Event);
  UpdateScrollBars();
}

// Repainting the whole viewport also makes paintEvent request the images of rows that have just
// scrolled in.
void TVarnixMView::scrollContentsBy(int dx, int dy) {
  (void)dx;
  (void)dy;
  viewport()->update();
}

void TVarnixMView::paintEvent(QPaintEvent* Event) {
  (void)Event;
  // The model's count may have changed without a call to InvalidateCell; the ranges must be right
  // before the visible range is taken from the scroll position.
  if (fLaidOutCount != ImageCount()) UpdateScrollBars();
  int first, last;
  VisibleRange(first, last);
  // Loads what the visible cells need (queued, or at once for the selected one).
  DisplayRange(first, last);
  VisibleRange(first, last);  // a removed entry may have changed the list

  QPainter p(viewport());
  p.fillRect(viewport()->rect(), VNQColor(Background()));
  const int tw = ThumbWidth(), th = ThumbHeight(), capH = CaptionHeight();
  const int border = ThumbnailsBorderWidth(), margin = TextMargin(), selW = SelectionWidth();
  const QFontMetrics fm(font());
  for (int idx = first; idx <= last; ++idx) {
    const QRect cell = CellRect(idx);
    const bool selected = IsSelected(idx);
    const QRect inner = cell.adjusted(1, 1, -1, -1);  // one pixel of the list's background between cells
    const TColor back = selected ? ThumbnailsBackgroundSelected() : ThumbnailsBackground();
    p.fillRect(inner, VNQColor(back));
    // The image area is centred across the cell: 100 pixels in a 125 pixel cell start 12 from its
    // left. The border lies outside this box, so it does not cover the image.
    const QRect box(cell.left() + (cell.width() - tw) / 2, cell.top() + kCellGap + border, tw, th);
    if (border > 0) {
      const QRect frame = box.adjusted(-border, -border, border, border);
      const QColor c = VNQColor(ThumbnailsBorderColor());
      // Four strips make up the frame. QRect's right() and bottom() are the last pixels inside,
      // hence the + 1 for the strips beyond them.
      p.fillRect(QRect(frame.left(), frame.top(), frame.width(), border), c);
      p.fillRect(QRect(frame.left(), box.bottom() + 1, frame.width(), border), c);
      p.fillRect(QRect(frame.left(), box.top(), border, th), c);
      p.fillRect(QRect(box.right() + 1, box.top(), border, th), c);
    }
    if (TVNBitmap* bmp = LendDisplayBitmap(idx)) {
      const QImage img = ToQImage(*bmp);
      // Each lent bitmap must be given back, even when it could not be converted. That can happen
      // before drawing because img holds its own copy of the pixels.
      ReturnDisplayBitmap(bmp);
      if (!img.isNull()) {
        const QPoint at(box.left() + (tw - img.width()) / 2, box.top() + (th - img.height()) / 2);
        p.drawImage(at, img);
      }
    } else if (ThumbnailOptionsEx().Contains(vntxShowIconWhileLoading)) {
      p.setPen(VNQColor(clSilver));
      // An outline drawn with a one pixel pen reaches one pixel past the rectangle's size, so the
      // box is shrunk to keep it inside.
      p.drawRect(box.adjusted(0, 0, -1, -1));
    }
    if (selected && selW > 0) {
      // Limits the frame to half the cell's shorter side, so opposite strips cannot run past each
      // other.
      const int s = std::min(selW, std::min(inner.width(), inner.height()) / 2);
      const QColor c = VNQColor(SelectionColor());
      p.fillRect(QRect(inner.left(), inner.top(), inner.width(), s), c);
      p.fillRect(QRect(inner.left(), inner.bottom() + 1 - s, inner.width(), s), c);
      p.fillRect(QRect(inner.left(), inner.top(), s, inner.height()), c);
      p.fillRect(QRect(inner.right() + 1 - s, inner.top(), s, inner.height()), c);
    }
    const QColor textColor = CaptionColorOn(back);
    const QString caption = ToQString(GetDisplayText(idx, 1));
    const int textW = cell.width() - 2 * margin;
    if (!caption.isEmpty() && textW > 0) {
      const QRect textRect(cell.left() + margin, box.bottom() + 1 + border + kCellGap, textW, capH);
      p.setPen(textColor);
      // Eliding in the middle keeps both the start and the end of a long caption, such as a file
      // name's extension.
      p.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop, fm.elidedText(caption, Qt::ElideMiddle, textRect.width()));
    }
    // Drawn after the bitmap because this caption lies over the top of the image area.
    const QString top = ToQString(GetDisplayText(idx, 0));
    if (!top.isEmpty()) {
      p.setPen(textColor);
      p.drawText(QRect(box.left(), box.top(), box.width(), capH), Qt::AlignHCenter | Qt::AlignTop,
                 fm.elidedText(top, Qt::ElideRight, box.width()));
    }
  }
}

void TVarnixMView::mousePressEvent(QMouseEvent* Event) {
  setFocus();
  const QPoint pos = Event->position().toPoint();
  const int idx = ImageAtPos(pos);
  const Qt::KeyboardModifiers mods = Event->modifiers();
  // The left button selects with Ctrl and Shift. Other buttons select only an entry that is not
  // selected yet, so a right click inside a multiple selection leaves it whole.
  if (idx >= 0 && Event->button() == Qt::LeftButton)
    UserSelect(idx, mods.testFlag(Qt::ControlModifier), mods.testFlag(Qt::ShiftModifier));
  else if (idx >= 0 && !IsSelected(idx))
    UserSelect(idx, false, false);
  else if (idx < 0 && Event->button() == Qt::LeftButton && MultiSelectionOptions().Contains(vnmsoEmptyClickDeselects))
    DeselectAll();
  if (OnMouseDown) OnMouseDown(this, Event->button(), mods, pos.x(), pos.y());
}

void TVarnixMView::keyPressEvent(QKeyEvent* Event) {
  const int count = ImageCount();
  int idx = SelectedImage();
  switch (Event->key()) {
    // A move that would leave the list keeps the entry: with 4 columns, Up goes from 6 to 2 but
    // stays at 2. With nothing selected, Up and Down start at entry 0.
    case Qt::Key_Up: idx = idx < 0 ? 0 : (idx - Columns() >= 0 ? idx - Columns() : idx); break;
    case Qt::Key_Down: idx = idx < 0 ? 0 : (idx + Columns() < count ? idx + Columns() : idx); break;
    case Qt::Key_Left: idx = std::max(0, idx - 1); break;
    case Qt::Key_Right: idx = std::min(count - 1, idx + 1); break;
    case Qt::Key_Home: idx = 0; break;
    case Qt::Key_End: idx = count - 1; break;
    // Unhandled keys go to the scroll area, and the return leaves it to decide whether the event
    // is accepted.
    default: QAbstractScrollArea::keyPressEvent(Event); return;
  }
  // Also catches the empty list, where the cases above yield 0 or -1.
  if (idx >= 0 && idx < count && idx != SelectedImage()) {
    UserSelect(idx, false, Event->modifiers().testFlag(Qt::ShiftModifier));
    EnsureVisible(idx);
  }
  Event->accept();
}

bool TVarnixMView::viewportEvent(QEvent* Event) {
  if (Event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(Event);
    if (toolTip().isEmpty() || ImageAtPos(help->pos()) < 0) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), toolTip(), viewport());
    // Reporting the event as handled keeps Qt from showing the viewport's own tool tip between or
    // below the entries.
    return true;
  }
  return QAbstractScrollArea::viewportEvent(Event);
}

}  // namespace varnix
