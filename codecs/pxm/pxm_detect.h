#pragma once
// Header test of the portable any-map family (PBM, PGM, PPM), shared by content detection and the
// reader.
#include "platform/VNStreams.h"

namespace varnix {

// With CheckMagicFirst the first two bytes must be "P1" to "P6". Then header tokens are read (at
// most 500, comments skipped) until the magic, width, height and, except for "P1" and "P4", the
// maximum are known; true when the magic is valid and width and height are above 0. The
// position is restored. Raises only when the stream itself fails.
bool IsPxmStream(TStream& Stream, bool CheckMagicFirst);

}  // namespace varnix
