/*
 * Supplies the window's small controls and the busy cursor. Panels move their anchored children on
 * each resize, the splitter turns mouse drags into a new fixed width for its control, and the
 * progress bar keeps its own range and position and passes them to Qt through Show.
 */
#include "app/VNControls.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QResizeEvent>

#include <algorithm>

namespace varnix {

QColor VNQColor(TColor Color) {
  const TColor c = ColorToRGB(Color);
  return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

void VNSetColor(QWidget* Widget, TColor Color) {
  QPalette pal = Widget->palette();
  pal.setColor(QPalette::Window, VNQColor(Color));
  Widget->setPalette(pal);
  Widget->setAutoFillBackground(true);
}

void VNSetCaption(QLabel* Label, const QString& Caption) {
  Label->setText(Caption);
  Label->adjustSize();
}

namespace {
bool gBusy = false;
}

void SetBusy(bool Busy) {
  if (Busy == gBusy) return;
  gBusy = Busy;
  if (Busy)
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QGuiApplication::restoreOverrideCursor();
}

bool IsBusy() { return gBusy; }

TVNPanel::TVNPanel(QWidget* Parent) : QFrame(Parent) { setFrameShape(QFrame::NoFrame); }

void TVNPanel::AnchorRight(QWidget* Child, int DesignWidth) {
  fAnchors.push_back({Child, DesignWidth - (Child->x() + Child->width())});
  // A panel that does not have the design width yet is corrected at once, without waiting for the
  // next resize.
  if (width() != DesignWidth) {
    QResizeEvent e(size(), size());
    resizeEvent(&e);
  }
}

void TVNPanel::resizeEvent(QResizeEvent* Event) {
  QFrame::resizeEvent(Event);
  // With a distance of 6 and a child 75 wide, a panel of 1000 pixels puts it at x = 919. Children
  // deleted meanwhile read as null and are skipped.
  for (const TAnchor& a : fAnchors)
    if (a.Child) a.Child->move(width() - a.RightDistance - a.Child->width(), a.Child->y());
}

TVNSplitter::TVNSplitter(QWidget* Parent) : QWidget(Parent) { setCursor(Qt::SplitHCursor); }

void TVNSplitter::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton || !fControl) return QWidget::mousePressEvent(Event);
  fDragging = true;
  fGrabX = int(Event->position().x());
}

void TVNSplitter::mouseMoveEvent(QMouseEvent* Event) {
  if (!fDragging || !fControl || !parentWidget()) return QWidget::mouseMoveEvent(Event);
  // The mouse position is relative to the bar, which moves along with the control: grabbed at 2
  // and dragged to 12, a width of 160 becomes 170.
  const int wanted = fControl->width() + int(Event->position().x()) - fGrabX;
  // What lies right of the bar keeps at least MinSize pixels too.
  const int limit = parentWidget()->width() - width() - fMinSize - fControl->x();
  // The minimum is applied last, so it wins when the parent is too narrow for both sides.
  const int w = std::max(fMinSize, std::min(wanted, limit));
  if (w != fControl->width()) fControl->setFixedWidth(w);
}

void TVNSplitter::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton) fDragging = false;
  QWidget::mouseReleaseEvent(Event);
}

TVNProgressBar::TVNProgressBar(QWidget* Parent) : QProgressBar(Parent) {
  setTextVisible(false);
  Show();
}

void TVNProgressBar::SetMax(int Max) {
  fMax = Max;
  // std::clamp needs fMin <= fMax, so a maximum below the minimum pulls the minimum down.
  if (fMin > fMax) fMin = fMax;
  fPosition = std::clamp(fPosition, fMin, fMax);
  Show();
}

void TVNProgressBar::SetPosition(int Position) {
  fPosition = std::clamp(Position, fMin, fMax);
  Show();
}

void TVNProgressBar::Show() {
  // An empty range such as 0..0 is passed on as 0..1 with the value 0.
  setRange(fMin, fMax > fMin ? fMax : fMin + 1);
  setValue(fPosition);
}

}  // namespace varnix
