#include "image/VNContainers.h"

namespace varnix {}  // namespace varnix
