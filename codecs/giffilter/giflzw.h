#pragma once
// The variable-width LZW code of GIF image data, least significant bit first, no early change.
// The decoder also reads old-style TIFF LZW strips (whole-stream mode: root size 8, no sub-blocks).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnix {

class TStream;

// How a decode ended.
enum class TGifLzwResult : uint8_t {
  Done,        // end code met, or the data was used up (pixels not reached keep their values)
  BadRoot,     // root code size outside 2..9: nothing was read
  BadCode,     // a code above the next free code, or an end code right after a clear code with
               // data after it: decoding stopped there
};

// Decodes the codes in Data (root code size RootSize, 2..9) into Indices, Height rows of Width bytes
// (Width * Height bytes). Rows are filled top-down, or in the four interlaced passes (rows 0, 8, ...;
// 4, 12, ...; 2, 6, ...; 1, 3, ...) when Interlaced. Output beyond the last row is dropped.
TGifLzwResult GifLzwDecodeCodes(const uint8_t* Data, size_t Size, int RootSize, int Height, int Width,
                                uint8_t* Indices, bool Interlaced);

// Reads LZW image data at the stream's position into Indices (Width * Height bytes, see above).
// Normal mode: one byte of root code size, then sub-blocks (length byte + bytes) up to a zero
// length or the end of the stream; the stream is left after them. WholeStream: root size 8 and
// the rest of the stream as one code stream (old-style TIFF LZW). A bad root size or a bad code
// puts the stream back where it was and answers false; callers take an unmoved position as
// failure.
bool GifLzwDecode(TStream& Stream, int Height, int Width, bool WholeStream, uint8_t* Indices, bool Interlaced);

// Writes Indices (Height rows of Width values below 2^Bits) as GIF LZW data at the stream's
// position: the root code size max(2, Bits), the codes in sub-blocks of at most 254 bytes and a
// zero-length block. The hashed compressor of the classic GIF encoders, so equal input gives
// byte-identical output. Answers false when a write came up short.
bool GifLzwEncode(TStream& Stream, int Height, int Width, int Bits, const uint8_t* Indices, bool Interlaced);

}  // namespace varnix
