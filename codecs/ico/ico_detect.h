#pragma once
// Directory test of icon and cursor files, shared by content detection and frame counting.
#include "platform/VNStreams.h"

namespace varnix {

// Number of images of the cursor file at the stream's position, or -1 when the data is not one:
// at least 23 bytes, reserved 0, type 2, a non-zero count, and every 16-byte directory entry with
// reserved byte 0, a non-zero data size and a data offset not before the end of that entry. The
// position is restored. Raises only when the stream itself fails.
int CountCurImages(TStream& Stream);
// The same test for icon files (type 1).
int CountIcoImages(TStream& Stream);

}  // namespace varnix
