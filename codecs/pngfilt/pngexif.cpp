// EXIF blocks of PNG files go to the EXIF directory reader shared with JPEG.
#include "codecs/pngfilt/pngexif.h"

#include "codecs/tiffilt/tifexif.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "platform/VNStreams.h"

namespace varnix {

void VNPngReadExifBlock(const uint8_t* Data, size_t Size, TIOParams& Params) {
  TReadOnlyMemoryStream block(Data, int64_t(Size));
  if (!ReadExifBlock(block, 0, Params)) return;
  if (std::unique_ptr<TVNBitmap> thumb = ReadExifThumbnail(block, 0)) Params.SetEXIF_Bitmap(std::move(thumb));
  else Params.FreeEXIF_Bitmap();
}

}  // namespace varnix
