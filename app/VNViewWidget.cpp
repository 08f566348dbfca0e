/*
 * Shows one image, fitted and centred, from a buffer that the attached load component shares
 * through the view hook. Changes to the buffer reach the screen through Update, which rebuilds the
 * reduced copy fShown and schedules a repaint; paintEvent draws just that copy. Code that writes
 * to the buffer directly must call Update afterwards.
 */
#include "app/VNViewWidget.h"

#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cstring>

#include "app/VNControls.h"
#include "image/VNConvert.h"

namespace varnix {

TVarnixView::TVarnixView(QWidget* Parent) : QWidget(Parent), fSelf(this) {
  setObjectName(QStringLiteral("VarnixView1"));
  fBitmap = std::make_unique<TVNBitmap>();
  fIO = std::make_unique<TVarnixIO>();
  // The buffer is created before attaching, since the hook's methods use fBitmap without testing
  // it.
  fIO->SetAttachedVarnix(this);
  VNSetColor(this, fBackground);
}

TVarnixView::~TVarnixView() {
  // The component waits for its own background work and leaves the view before it goes.
  fIO.reset();
}

void TVarnixView::SetBackground(TColor Value) {
  fBackground = Value;
  VNSetColor(this, Value);
  update();
}

void TVarnixView::Clear() {
  fBitmap->Clear();
  fIO->Params().SetDefaultParams();
  Update();
}

void TVarnixView::Blank() {
  fBitmap->Clear();
  Update();
}

void TVarnixView::Update() {
  RebuildImage();
  update();
}

void TVarnixView::Post(int Msg, int Param) {
  QPointer<TVarnixView> self = fSelf;
  QMetaObject::invokeMethod(
      this, [self, Msg, Param] {
        if (self && self->fIO) self->fIO->HandleViewMessage(Msg, Param);
      },
      Qt::QueuedConnection);
}

TVNBitmap* TVarnixView::LayerBitmap(bool Create) {
  (void)Create;
  return fBitmap.get();
}

void TVarnixView::SetModified(bool Value) { fBitmap->SetModified(Value); }

void TVarnixView::RebuildImage() {
  // Dropped first, so each early return below leaves plain background and not the previous image.
  fShown = QImage();
  TVNBitmap& b = *fBitmap;
  if (b.IsEmpty() || b.Width() < 1 || b.Height() < 1 || width() < 1 || height() < 1) return;
  TVNBitmap* src = &b;
  TVNBitmap converted;
  if (b.PixelFormat() != vn24RGB) {
    // Converts a copy, so the buffer keeps its own pixel format.
    converted.Assign(&b);
    if (!VNConvertPixelFormat(converted, vn24RGB) || converted.PixelFormat() != vn24RGB) return;
    src = &converted;
  }
  // Take every n-th row and column first so that a large photo is not copied whole.
  const int w = src->Width(), h = src->Height();
  // Halving the ratio leaves about twice the needed pixels for the smooth scaling below. A 6000 x
  // 4000 photo in a 1000 x 800 view gives min(6, 5) / 2 = 2, so 3000 x 2000 pixels are copied.
  const int step = std::max(1, std::min(w / std::max(1, width()), h / std::max(1, height())) / 2);
  // Rounded up, yet within the source: width 5 with step 2 gives 3 columns, read from 0, 2 and 4.
  const int sw = (w + step - 1) / step, sh = (h + step - 1) / step;
  QImage img(sw, sh, QImage::Format_BGR888);
  for (int y = 0; y < sh; ++y) {
    const uint8_t* row = src->ScanLine(y * step);
    uint8_t* out = img.scanLine(y);
    if (step == 1) {
      std::memcpy(out, row, size_t(w) * 3);
    } else {
      for (int x = 0; x < sw; ++x) std::memcpy(out + x * 3, row + size_t(x) * step * 3, 3);
    }
  }
  const QSize fitted = QSize(w, h).scaled(size(), Qt::KeepAspectRatio);
  // Compares with the full size, not the thinned one. If the view is at least as large as the
  // image, step was 1 and img is shown at its own size.
  if (fitted.width() < w || fitted.height() < h)
    fShown = img.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  else
    fShown = img;
}

void TVarnixView::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  RebuildImage();
}

void TVarnixView::paintEvent(QPaintEvent* Event) {
  (void)Event;
  QPainter p(this);
  p.fillRect(rect(), VNQColor(fBackground));
  if (fShown.isNull()) return;
  p.drawImage(QPoint((width() - fShown.width()) / 2, (height() - fShown.height()) / 2), fShown);
}

}  // namespace varnix
