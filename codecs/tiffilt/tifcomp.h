#pragma once
// Strip and tile coders of TIFF pages: PackBits, LZW, Deflate, and the horizontal and
// floating-point predictors. Decoders fill an output buffer of the size the page expects and
// never write beyond it; they answer how many bytes they produced (a short strip leaves the
// rest as it was).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnix {

// PackBits. Output beyond the buffer is dropped.
size_t TIFFPackBitsDecode(const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize);
// Encodes one row and appends it to Out: runs of 4 or more equal bytes as repeats, the rest as
// literals of at most 128 bytes.
void TIFFPackBitsEncodeRow(const uint8_t* Row, size_t Size, std::vector<uint8_t>& Out);

// LZW as TIFF stores it (codes most significant bit first, widths changing one code early).
// Answers false for a code the table cannot hold (a bad code after a clear, a table overflow);
// Produced then tells how far the output got.
bool TIFFLzwDecode(const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize, size_t& Produced);
// Whether a strip starts the way the old bit order does (0x00, then a byte with bit 0 set).
inline bool TIFFIsOldLzw(const uint8_t* In, size_t InSize) { return InSize >= 2 && In[0] == 0 && (In[1] & 1); }

// LZW encoder for one strip: rows are added in order, Finish writes the last code and the end
// code and pads to a byte.
class TTIFFLzwEncoder {
 public:
  explicit TTIFFLzwEncoder(std::vector<uint8_t>& Out);
  void Add(const uint8_t* Data, size_t Size);
  void Finish();

 private:
  void PutCode(int Code);
  void ClearTable();

  std::vector<uint8_t>& fOut;
  std::vector<int32_t> fHashKey;
  std::vector<int16_t> fHashCode;
  int fWidth = 9;
  int fNextCode = 258;
  int fPrefix = -1;
  uint32_t fBits = 0;
  int fBitCount = 0;
};

// zlib stream inflated into Out; answers false on a zlib error before Out was filled.
bool TIFFInflate(const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize, size_t& Produced);
// zlib stream of Data at Level (0 fastest, 1 default, 2 maximum).
bool TIFFDeflate(const uint8_t* Data, size_t Size, int Level, std::vector<uint8_t>& Out);

// Horizontal differencing undone on one row of Pixels pixels of Samples samples each, in host
// order, of 8, 16 or 32 bits.
void TIFFUndoPredictor2(uint8_t* Row, int Pixels, int Samples, int Bits);
// Applied for writing (8-bit samples).
void TIFFApplyPredictor2(uint8_t* Row, int Pixels, int Samples);
// Floating-point predictor undone on one row: byte differences, then the byte planes (most
// significant first) put back together as host-order values of BytesPerSample bytes.
void TIFFUndoPredictor3(uint8_t* Row, int Pixels, int Samples, int BytesPerSample);

}  // namespace varnix
