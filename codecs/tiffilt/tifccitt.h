#pragma once
// CCITT fax coding of bilevel TIFF strips: modified Huffman (rows byte-aligned), T.4 (G3) in 1D or
// 2D, and T.6 (G4). Rows are sample bits, most significant bit first: 0 for the white runs, 1 for
// the black ones.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnix {

enum class TCCITTMode : uint8_t { MH, G3, G4 };

// Decodes Rows rows of Width pixels into Out (Rows x RowBytes bytes, cleared to white first).
// G3 takes T4Options bit 0 (2D) into account; end-of-line codes are passed over wherever they
// stand. A row whose codes break ends there (the rest of it stays white); G4 cannot continue after
// that. Answers the number of rows decoded whole.
int TIFFCCITTDecode(const uint8_t* In, size_t InSize, TCCITTMode Mode, bool TwoD, int Width, int Rows,
                    int64_t RowBytes, uint8_t* Out);

// Encodes Rows rows of Width pixels (RowBytes bytes each) and appends the strip to Out: MH rows
// padded to bytes; G3 rows each after an end-of-line code (2D: followed by the tag bit, the first
// row 1D and the others 2D), one more end-of-line at the end; G4 rows 2D against the previous
// one, ended by two end-of-line codes. The strip is padded to a byte.
void TIFFCCITTEncode(const uint8_t* In, int Width, int Rows, int64_t RowBytes, TCCITTMode Mode, bool TwoD,
                     std::vector<uint8_t>& Out);

}  // namespace varnix
