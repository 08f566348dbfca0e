#include "image/VNSettings.h"

namespace varnix {

TVNGlobalSettings& VNGlobalSettings() {
  static TVNGlobalSettings settings;
  return settings;
}

}  // namespace varnix
