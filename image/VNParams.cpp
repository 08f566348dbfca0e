#include "image/VNParams.h"

namespace varnix {}  // namespace varnix
