#pragma once
// The EXIF block a JPEG keeps from its source, brought in line with pixels that were turned
// upright after loading.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnix {

class TIOParams;

// Rewrites a TIFF-structured EXIF block (without the "Exif\0\0" prefix) in place: the orientation
// of its first directory becomes 1 and the thumbnail directory is unlinked (the thumbnail shows
// the picture as stored, which no longer matches). Answers the orientation the block gave, 0 when
// it names none or is damaged (then nothing is changed). Every offset is checked against Size.
int VNExifSetUpright(uint8_t* Block, size_t Size);

// The orientation the first "Exif" APP1 of Params' JPEG marker list gives (0 for none).
int VNExifMarkerOrientation(const TIOParams& Params);

// When the pixels were turned on loading (the record says 1, the kept block something else), makes
// the kept block say 1 and drop its thumbnail. Answers whether the block was changed.
bool VNExifMarkersUpright(TIOParams& Params);

}  // namespace varnix
