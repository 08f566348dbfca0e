#pragma once
// TVarnixMView: the thumbnail list on screen. The list model (fill, loading, selection) is the
// library's TVNCustomMView; this widget lays the entries out in a grid of GridWidth columns (0 = as
// many as fit) of cells (image area ThumbWidth x ThumbHeight framed by ThumbnailsBorderWidth, the
// bottom caption under it, TextMargin from the cell's sides; cell backgrounds ThumbnailsBackground
// and ThumbnailsBackgroundSelected, a selected cell framed in SelectionColor), scrolls, paints the
// display copies,
// selects with the mouse (Ctrl and Shift for more than one) and the arrow keys, shows the list's
// Hint as tool tip, and asks the model for the images of the visible cells at every paint.
//
// Background loads reach the widget only through PostViewMessage, which queues the message to
// the widget's thread; the destructor cancels and joins every load before the widget goes.
#include <QAbstractScrollArea>
#include <QPointer>

#include <functional>

#include "multi/VNMView.h"

namespace varnix {

class TVarnixMView : public QAbstractScrollArea, public TVNCustomMView {
  Q_OBJECT
 public:
  explicit TVarnixMView(QWidget* Parent = nullptr);
  ~TVarnixMView() override;

  // Mouse button pressed on the list (after the selection it makes is applied).
  std::function<void(TObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y)> OnMouseDown;

  // Geometry of the grid. Cells share the view's width, but are never narrower than the image
  // area with its frame and gaps (the grid then scrolls sideways).
  int Columns() const;
  int CellWidth() const;
  int CellHeight() const;
  QRect CellRect(int idx) const;  // in viewport coordinates
  // The entry under a viewport point, -1 for none.
  int ImageAtPos(const QPoint& Pos) const;
  // First and last entry visible now (First > Last: none).
  void VisibleRange(int& First, int& Last) const;
  // Scrolls so that idx is visible.
  void EnsureVisible(int idx);

  void SetHint(const std::string& Value) override;
  void PostViewMessage(int Msg, int Param) override;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  bool viewportEvent(QEvent* Event) override;
  void scrollContentsBy(int dx, int dy) override;

  // TVNCustomMView view hooks.
  void InvalidateCell(int idx) override;
  void LockPaint() override;
  void UnlockPaint() override;
  bool HasViewWindow() const override { return true; }

 private:
  void UpdateScrollBars();
  int CaptionHeight() const;

  QPointer<TVarnixMView> fSelf;  // made on the widget's thread, copied by posting threads
  int fPaintLock = 0;
  int fLaidOutCount = -1;
};

}  // namespace varnix
