#pragma once
// Small widgets and helpers that give Qt controls the window's look and behaviour: panels with
// right-anchored children, a splitter bar that resizes its left neighbour, labels that size
// themselves to their caption, colours from the library's table, and the screen-wide busy cursor.
#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include <vector>

#include "platform/VNBase.h"

class QLabel;

namespace varnix {

// TColor (system codes resolved through the library's table) as a Qt colour.
QColor VNQColor(TColor Color);

// Gives a widget a solid background of Color.
void VNSetColor(QWidget* Widget, TColor Color);

// Sets a label's caption and sizes it to the text, keeping its top-left corner.
void VNSetCaption(QLabel* Label, const QString& Caption);

// Screen-wide busy cursor. Qt's override cursor is a stack; this keeps it a single state: the
// cursor is pushed only when not busy and popped only when busy.
void SetBusy(bool Busy);
bool IsBusy();

// A panel without bevel whose children sit at fixed positions; children anchored to the right
// keep their distance from the right edge when the panel is resized.
class TVNPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TVNPanel(QWidget* Parent = nullptr);
  // Keeps Child's right-edge distance as it is now, for a panel of DesignWidth pixels.
  void AnchorRight(QWidget* Child, int DesignWidth);

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  struct TAnchor {
    QPointer<QWidget> Child;
    int RightDistance;
  };
  std::vector<TAnchor> fAnchors;
};

// A vertical splitter bar between a control aligned to the left and the rest: dragging it sets
// the left control's width, keeping MinSize pixels on either side.
class TVNSplitter : public QWidget {
  Q_OBJECT
 public:
  explicit TVNSplitter(QWidget* Parent = nullptr);
  void SetControl(QWidget* LeftControl) { fControl = LeftControl; }
  int MinSize() const { return fMinSize; }

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

 private:
  QPointer<QWidget> fControl;
  int fMinSize = 30;
  bool fDragging = false;
  int fGrabX = 0;
};

// A progress bar with the toolkit's semantics: the position is clamped into Min..Max, and an
// empty range shows an empty bar (Qt would turn it into a busy indicator).
class TVNProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  explicit TVNProgressBar(QWidget* Parent = nullptr);
  int Min() const { return fMin; }
  int Max() const { return fMax; }
  int Position() const { return fPosition; }
  void SetMax(int Max);
  void SetPosition(int Position);

 private:
  void Show();
  int fMin = 0;
  int fMax = 100;
  int fPosition = 0;
};

}  // namespace varnix
