#include "image/VNSettings.h"

#include <string>

namespace varnix {

TVNGlobalSettings& VNGlobalSettings() {
  static TVNGlobalSettings settings;
  return settings;
}

void VNCheckPixelLimit(int64_t Width, int64_t Height) {
  const int64_t limit = VNGlobalSettings().MaxPixels();
  if (limit <= 0) return;
  const int64_t w = Width < 0 ? 0 : Width, h = Height < 0 ? 0 : Height;
  // By division, so that huge claimed sizes cannot overflow the product.
  if (w == 0 || h == 0 || w <= limit / h) return;
  throw EVNPixelLimit("image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels exceeds the limit of " +
                      std::to_string(limit) + " pixels");
}

}  // namespace varnix
