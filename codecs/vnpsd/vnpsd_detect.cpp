/*
 * Recognises a Photoshop document from its first 26 bytes, seeking back before any field is tested
 * so that both answers leave the stream in place; a shorter stream is simply no match.
 */
#include "codecs/vnpsd/vnpsd_detect.h"

#include <cstdint>

namespace varnix {

bool IsPsdStream(TStream& Stream) {
  const int64_t start = Stream.Position();
  uint8_t h[26];
  const bool full = Stream.Read(h, 26) == 26;
  Stream.SetPosition(start);
  if (!full || h[0] != '8' || h[1] != 'B' || h[2] != 'P' || h[3] != 'S') return false;
  auto be16 = [&](int o) { return (h[o] << 8) | h[o + 1]; };
  const int version = be16(4), channels = be16(12), depth = be16(22), mode = be16(24);
  return (version == 1 || version == 2) && channels >= 1 && channels <= 24 &&
         ((depth >= 1 && depth <= 16) || depth == 32) && mode < 10;
}

}  // namespace varnix
