#pragma once
// Header test of Photoshop documents, shared by content detection and the PSD reader.
#include "platform/VNStreams.h"

namespace varnix {

// "8BPS", then big-endian: version 1 or 2, channels 1..24, depth 1..16 or 32, colour mode below
// 10. The position is restored. Raises only when the stream itself fails.
bool IsPsdStream(TStream& Stream);

}  // namespace varnix
