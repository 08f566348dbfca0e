#pragma once
// The two byte codings that the PostScript and PDF filters share: run-length (RunLengthDecode)
// and ASCII base-85 (ASCII85Decode).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnix {

// Appends Data run-length coded as one block, ended by the end-of-data byte 128. Runs of two or
// more equal bytes become (257 - n, value); other bytes are collected into literals of up to 128
// bytes that end with the first byte of a pair of equal bytes.
void VNRunLengthEncode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out);

// Appends Data in ASCII base-85 as one block: 4 bytes give 5 characters ('!' + digit), a full
// zero group gives "z", a final group of k bytes gives k + 1 characters. A CR LF follows any group
// that takes the line past 74 characters; the block ends with "~>" and CR LF. Answers the number
// of base-85 characters written (without line breaks and the end marker).
size_t VNAscii85Encode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out);

}  // namespace varnix
