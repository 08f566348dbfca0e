#pragma once
// The TIFF directory reader in EXIF mode: the descriptive tags of the main directory, the EXIF,
// GPS and interoperability directories, and the thumbnail directory of an EXIF block (the TIFF
// structure that JPEG files carry in their "Exif" APP1 marker).
//
// Everything is read through TVNTIFFIFDReader, so no count or offset a block declares is used
// before it has been checked against the data.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tiffilt/tifdir.h"

namespace varnix {

class TIOParams;
class TVNBitmap;

// Value readers over one loaded directory. A missing tag or item answers Default.
// RATIONAL and SRATIONAL items as numerator / denominator (a zero denominator counts as 1); other
// numeric types as their value. Signed reads take RATIONAL items as signed as well.
double TIFFReadRational(TVNTIFFIFDReader& Dir, uint16_t Tag, uint64_t Index, double Default);
double TIFFReadURational(TVNTIFFIFDReader& Dir, uint16_t Tag, uint64_t Index, double Default);
// The entry's bytes (inline or out of line); empty when the tag is missing or its data does not
// lie inside the stream.
std::vector<uint8_t> TIFFReadRawData(TVNTIFFIFDReader& Dir, uint16_t Tag);
// The bytes up to the first NUL as 8-bit text (UTF-8 when they are valid UTF-8, else read as
// Windows-1252 and converted to UTF-8).
std::string TIFFReadString(TVNTIFFIFDReader& Dir, uint16_t Tag);
// (count - 2) / 2 UTF-16LE characters from BYTE items, converted to UTF-8.
std::string TIFFReadWideString(TVNTIFFIFDReader& Dir, uint16_t Tag);

// 8-bit text as UTF-8: valid UTF-8 stays, anything else is read as Windows-1252.
std::string VNText8ToUTF8(const uint8_t* Data, size_t Length);
// UTF-16 code units (little- or big-endian) to UTF-8; unpaired surrogates become U+FFFD. Stops
// at a NUL unit.
std::string VNUTF16ToUTF8(const uint8_t* Data, size_t Length, bool LittleEndian);
std::string VNUTF16LEToUTF8(const uint8_t* Data, size_t Length);

// Reads the EXIF block whose TIFF header starts at Base into the EXIF fields of Params (EXIF_,
// GPS, interoperability, maker note, EXIF_Tags); every other field of Params stays as it is.
// When the block has no EXIF directory, the main directory doubles as the EXIF one. Answers
// false (and leaves Params unchanged) when the data is not a TIFF structure. Never raises.
bool ReadExifBlock(TStream& Stream, int64_t Base, TIOParams& Params);
// The same over a loaded main directory (a TIFF page): its descriptive tags, then the EXIF,
// GPS and interoperability directories it points to. Without an EXIF directory the EXIF fields
// are read from Main only when MainDoublesAsExif; answers whether EXIF data was found.
bool ReadExifDirectories(TVNTIFFIFDReader& Main, TIOParams& Params, bool MainDoublesAsExif);

// Decodes the thumbnail directory of the EXIF block at Base (the second directory, or the first
// when there is only one): JPEG data named by JPEGInterchangeFormat, or uncompressed 8-bit RGB
// or gray strips. A thumbnail wider or higher than 1024 pixels is refused. Answers the
// thumbnail (vn24RGB or vn8g), or nullptr. Never raises for bad data.
std::unique_ptr<TVNBitmap> ReadExifThumbnail(TStream& Stream, int64_t Base);

}  // namespace varnix
