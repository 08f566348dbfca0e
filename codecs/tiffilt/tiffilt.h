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

// One classic little-endian directory being written. Tag data is written to the stream as it is
// added (each block at an even offset relative to the base); WriteIFD writes the sorted entries.
struct TTIFFWriteEntry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  uint8_t Value[4] = {};  // the value itself or the offset of the data, little-endian
};
class TVNTIFFIFDWriter {
 public:
  TVNTIFFIFDWriter(TStream& Stream, int64_t Base) : fStream(Stream), fBase(Base) {}
  std::vector<TTIFFWriteEntry> Items;

  void AddTag(uint16_t Tag, uint16_t Type, uint32_t ValueOrOffset, uint32_t Count);
  // An entry whose data (at most 4 bytes) stands in the entry.
  void AddInline(uint16_t Tag, uint16_t Type, uint32_t Count, const void* Data, size_t Size);
  // An entry with its data inline or written out.
  void AddData(uint16_t Tag, uint16_t Type, uint32_t Count, const void* Data, size_t Size);
  void WriteSingleLong(uint16_t Tag, uint32_t Value);
  void WriteSingleShort(uint16_t Tag, uint16_t Value);
  void WriteMultiShort(uint16_t Tag, const std::vector<uint16_t>& Values);
  void WriteMultiLongEx(uint16_t Tag, const std::vector<uint32_t>& Values);
  void WriteSingleRational(uint16_t Tag, double Value);
  void WriteSingleSRational(uint16_t Tag, double Value);
  void WriteMultiRational(uint16_t Tag, const std::vector<double>& Values);
  // Up to 4 characters stand in the entry without a NUL; longer strings get one.
  void WriteString(uint16_t Tag, const std::string& Value);
  void WriteArrayOfByte(uint16_t Tag, uint16_t Type, const std::vector<uint8_t>& Data);
  void ReorderTags();
  int GetCount() const { return int(Items.size()); }
  uint16_t GetTag(int Index) const { return Items[size_t(Index)].Tag; }

  // Writes Data at the next even offset; answers that offset (relative to the base).
  // Raises EVNException "DWord out of range" beyond 32 bits.
  uint32_t WriteData(const void* Data, size_t Size);
  // Writes the directory (entries sorted by tag) with its next-directory offset; answers its offset.
  uint32_t WriteIFD(uint32_t NextIFD);
  bool Failed() const { return fFailed; }
  void SetFailed() { fFailed = true; }

 private:
  void Put(const void* Data, size_t Size);
  TStream& fStream;
  int64_t fBase;
  bool fFailed = false;
};

// Writes Bitmap as a page: a new file at the stream's position, or (Insert) a page inserted at
// TIFF_ImageIndex of the little-endian classic file that fills the stream, appended at its end
// and linked into the chain. Answers the number of pages afterwards (0 on failure, with the abort
// flag set).
int WriteTiffStream(TStream& Stream, bool Insert, TVNBitmap& Bitmap, TProgressRec& Progress, TIOParams& Params);

// Rewrites the classic TIFF file that fills the stream without the listed pages (0-based). Answers
// false, leaving the stream as it was, when the data is not a classic TIFF file.
bool DeleteTiffPages(TStream& Stream, const std::vector<int>& Pages);

// The EXIF writer: with MainTagsToo the descriptive tags of the main directory (make, model,
// dates, artist...), then an EXIF directory and, when the params hold a position, a GPS
// directory, written to the stream and linked from Main. Values are written when set or when
// the file they were read from had them (EXIF_Tags).
void TIFFWriteExifDirectories(TVNTIFFIFDWriter& Main, TStream& Stream, int64_t Base, TIOParams& Params,
                              bool MainTagsToo);
// The TIFF structure of a JPEG file's EXIF block (what follows "Exif\0\0").
std::vector<uint8_t> TIFFBuildExifBlock(TIOParams& Params);
// Replaces the EXIF data of page Page of the little-endian classic file that fills the stream:
// new EXIF and GPS directories and a new copy of the page's directory are appended and linked in
// place of the old one. Answers false when the file or page cannot be read.
bool InjectTiffExif(TStream& Stream, int Page, TIOParams& Params);

// Pages of the TIFF data at the stream's position (0 when it is not TIFF); the position is kept.
int CountTiffPages(TStream& Stream);

// Adapters of the load/save component (registered in tiffilt_codec.cpp).
void TiffCodecRead(TVNCodecCall& Call);
void TiffCodecWrite(TVNCodecCall& Call);
void TiffCodecInsert(TVNCodecCall& Call);
void TiffCodecReplace(TVNCodecCall& Call);
void TiffCodecInjectEXIF(TVNCodecCall& Call);

}  // namespace varnix
