// Run-length and ASCII base-85 coders of the PostScript and PDF writers.
#include "codecs/ps/psenc.h"

namespace varnix {

void VNRunLengthEncode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out) {
  size_t i = 0;
  while (i < Size) {
    size_t run = 1;
    while (i + run < Size && run < 128 && Data[i + run] == Data[i]) ++run;
    if (run >= 2) {
      Out.push_back(uint8_t(257 - run));
      Out.push_back(Data[i]);
      i += run;
      continue;
    }
    // Literal: grows while each byte differs from the one before it; the first byte of a
    // following pair of equal bytes is its last.
    size_t n = 1;
    while (i + n < Size && n < 128 && Data[i + n] != Data[i + n - 1]) ++n;
    Out.push_back(uint8_t(n - 1));
    Out.insert(Out.end(), Data + i, Data + i + n);
    i += n;
  }
  Out.push_back(128);
}

size_t VNAscii85Encode(const uint8_t* Data, size_t Size, std::vector<uint8_t>& Out) {
  size_t chars = 0;
  size_t line = 0;
  for (size_t i = 0; i < Size; i += 4) {
    const size_t k = Size - i < 4 ? Size - i : 4;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v = (v << 8) | (j < k ? Data[i + j] : 0);
    if (k == 4 && v == 0) {
      Out.push_back('z');
      ++chars;
      ++line;
    } else {
      char c[5];
      for (int j = 4; j >= 0; --j) {
        c[j] = char('!' + v % 85);
        v /= 85;
      }
      Out.insert(Out.end(), c, c + k + 1);
      chars += k + 1;
      line += k + 1;
    }
    if (line > 74) {
      Out.push_back('\r');
      Out.push_back('\n');
      line = 0;
    }
  }
  Out.push_back('~');
  Out.push_back('>');
  Out.push_back('\r');
  Out.push_back('\n');
  return chars;
}

}  // namespace varnix
