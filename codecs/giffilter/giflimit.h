#pragma once
// The global pixel limit as the GIF reader and composer apply it.
#include <cstdint>
#include <string>

#include "platform/VNBase.h"

namespace varnix {

// Largest frame or canvas the GIF code allocates, in pixels.
inline constexpr int64_t kGifMaxPixels = int64_t(1) << 28;

inline void GifCheckPixels(int64_t Width, int64_t Height) {
  if (Width <= 0 || Height <= 0 || Width <= kGifMaxPixels / Height) return;
  throw EVNException("image of " + std::to_string(Width) + " x " + std::to_string(Height) +
                     " pixels exceeds the limit of " + std::to_string(kGifMaxPixels) + " pixels");
}

}  // namespace varnix
