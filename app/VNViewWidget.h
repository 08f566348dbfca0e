#pragma once
// TVarnixView: the single-image view. It shows one image fitted into its area (keeping the
// aspect ratio, never enlarged beyond its own size), owns the image buffer and a TVarnixIO
// attached to the view, so that loads through IO land in the view and repaint it.
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"

namespace varnix {

class TVarnixView : public QWidget, public TVNViewHook {
  Q_OBJECT
 public:
  explicit TVarnixView(QWidget* Parent = nullptr);
  ~TVarnixView() override;

  // The image buffer (also reached as Bitmap, the legacy name).
  TVNBitmap* VNBitmap() { return fBitmap.get(); }
  TVNBitmap* Bitmap() { return fBitmap.get(); }
  // The view's own load/save component, attached to the view.
  TVarnixIO* IO() { return fIO.get(); }
  bool LegacyBitmap() const { return fLegacyBitmap; }
  void SetLegacyBitmap(bool Value) { fLegacyBitmap = Value; }
  TColor Background() const { return fBackground; }
  void SetBackground(TColor Value);

  // Frees the image and resets the component's parameters.
  void Clear();
  // Empties the image (parameters stay).
  void Blank();
  // Shows the buffer as it is now.
  void Update();

  // TVNViewHook.
  void Post(int Msg, int Param) override;
  TVNBitmap* LayerBitmap(bool Create) override;
  void UpdateAfterIO() override { Update(); }
  void ImageChange() override { Update(); }
  void SetModified(bool Value) override;

 protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

 private:
  void RebuildImage();

  std::unique_ptr<TVNBitmap> fBitmap;
  std::unique_ptr<TVarnixIO> fIO;
  QPointer<TVarnixView> fSelf;
  QImage fShown;  // the buffer reduced to the view, rebuilt on Update and resize
  bool fLegacyBitmap = false;
  TColor fBackground = clBtnFace;
};

}  // namespace varnix
