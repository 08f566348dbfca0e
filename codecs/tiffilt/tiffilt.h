#pragma once
// TIFF pages: the reader (classic and BigTIFF, strips and tiles, both planar configurations,
// the photometric interpretations and sample layouts, the compressions of tifcomp.h and JPEG)
// and the adapters of the load/save component.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tiffilt/tifdir.h"
#include "io/VNCodecApi.h"
#include "io/VNProgress.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;
class TVNMask;

// What the reader learns of one page, and the call that reads it.
struct TTIFFReaderContext {
  int32_t ImageWidth = 0, ImageHeight = 0, SamplesPerPixel = 1, BitsPerSample = 1, RowsPerStrip = 0;
  int32_t TileWidth = -1, TileLength = -1;
  uint16_t PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1, SampleFormat = 1;
  std::vector<uint64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<uint16_t> ColorMap;  // 3 x 2^bits values as stored
  std::vector<uint16_t> TransferFunction;
  int Predictor = 1;
  std::vector<uint8_t> JPEGTables;
  int64_t T4Options = 0, T6Options = 0;
  int FillOrder = 1;
  std::string Software;
  int YCbCrSubSampling[2] = {2, 2};
  int64_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0, JPEGRestartInterval = 0;
  bool LittleEndian = true;
  int ExtraSamples = 0;                  // the first extra sample's meaning (0 unspecified, 1 associated, 2 unassociated)
  int ExtraSamplesCount = 0;
  int ExtraSamplesVal[10] = {};

  // Reads page TIFF_ImageIndex (or its sub-image TIFF_SubIndex) of the TIFF data in Stream into
  // Bitmap and fills Params; numi receives the number of pages.
  //  ParamsOnly: fill Params only (Bitmap may be null).
  //  AlphaChannel: receives the page's alpha as an 8-bit mask (255 opaque), unless IgnoreAlpha.
  //  TranslateBase: offsets are relative to the stream's position (else to 0).
  //  IsExifThumb: a thumbnail is read: larger than 1024 pixels a side is refused.
  //  IsEXIFData: the data is an EXIF block (the main directory may double as the EXIF one).
  //  ProvidedHeader: byte order and first directory given by the caller (no header is read).
  // Bad data sets *Progress.Aborting.
  void ReadStream(TVNBitmap* Bitmap, TStream& Stream, int& numi, TIOParams& Params, TProgressRec& Progress,
                  bool ParamsOnly, std::unique_ptr<TVNMask>* AlphaChannel, bool TranslateBase, bool IgnoreAlpha,
                  bool IsExifThumb, bool IsEXIFData, const TTIFFHeader* ProvidedHeader);
};

// Pages of the TIFF data at the stream's position (0 when it is not TIFF); the position is kept.
int CountTiffPages(TStream& Stream);

// Adapters of the load/save component (registered in tiffilt_codec.cpp).
void TiffCodecRead(TVNCodecCall& Call);

}  // namespace varnix
