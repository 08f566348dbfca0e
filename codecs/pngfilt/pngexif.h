#pragma once
// EXIF blocks found in PNG files (eXIf chunks and "Raw profile type exif" texts).
#include <cstddef>
#include <cstdint>

namespace varnix {

class TIOParams;

// Reads the TIFF structure of an EXIF block (without the "Exif" prefix) into the EXIF fields of
// Params. Damaged blocks leave the fields as they were.
void VNPngReadExifBlock(const uint8_t* Data, size_t Size, TIOParams& Params);

}  // namespace varnix
