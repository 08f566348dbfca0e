/*
 * Computes MD5 digests incrementally. Data arrives through Update in pieces of any length; whole
 * 64-byte blocks go through Transform into four state words, and a remainder waits in the object's
 * buffer. The running byte count serves both as the position in that buffer and as the message
 * length that Final appends. Final pads, reads out the state and resets, so one object can hash
 * several messages in turn.
 */
#include "multi/VNMD5.h"

#include <algorithm>
#include <cstring>

namespace varnix {

namespace {

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                        14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must stay within 1 to 31, since 0 would shift right by the full 32 bits, which is undefined;
// the amounts in kS run from 4 to 23.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

void TVNMD5::Reset() {
  fState[0] = 0x67452301;
  fState[1] = 0xefcdab89;
  fState[2] = 0x98badcfe;
  fState[3] = 0x10325476;
  fLength = 0;
}

void TVNMD5::Transform(const uint8_t* Block) {
  uint32_t m[16];
  // Assembled byte by byte, so host byte order and the alignment of Block don't matter: 01 02 03
  // 04 becomes 0x04030201.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(Block[i * 4]) | (uint32_t(Block[i * 4 + 1]) << 8) | (uint32_t(Block[i * 4 + 2]) << 16) |
           (uint32_t(Block[i * 4 + 3]) << 24);
  uint32_t a = fState[0], b = fState[1], c = fState[2], d = fState[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kT[i] + m[g], kS[i]);
    a = t;
  }
  fState[0] += a;
  fState[1] += b;
  fState[2] += c;
  fState[3] += d;
}

void TVNMD5::Update(const void* Data, size_t Length) {
  const auto* p = static_cast<const uint8_t*>(Data);
  size_t used = size_t(fLength & 63);
  fLength += Length;
  if (used) {
    // With 60 bytes waiting and 10 arriving, 4 complete the buffered block and the other 6 end up
    // at the start of the buffer.
    const size_t take = std::min(Length, 64 - used);
    std::memcpy(fBuffer + used, p, take);
    p += take;
    Length -= take;
    if (used + take < 64) return;
    Transform(fBuffer);
  }
  for (; Length >= 64; p += 64, Length -= 64) Transform(p);
  if (Length) std::memcpy(fBuffer, p, Length);
}

std::string TVNMD5::Final() {
  // Taken before the padding, because the Update calls below also count their bytes in fLength.
  const uint64_t bits = fLength * 8;
  static const uint8_t pad[64] = {0x80};
  const size_t used = size_t(fLength & 63);
  // Fills up to 56 bytes modulo 64, leaving room for the 8 length bytes: 3 used bytes get 53,
  // while 60 used bytes get 60 and spill into another block.
  Update(pad, used < 56 ? 56 - used : 120 - used);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
  Update(len, 8);
  std::string out(16, '\0');
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[size_t(i * 4 + k)] = char(uint8_t(fState[i] >> (8 * k)));
  Reset();
  return out;
}

std::string VNMD5(const void* Data, size_t Length) {
  TVNMD5 md5;
  md5.Update(Data, Length);
  return md5.Final();
}

std::string VNMD5Hex(const std::string& Digest) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Digest) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace varnix
