// Rewriting the EXIF or IPTC block of an existing JPEG file without decoding its pixels: the
// marker segments before the scan are copied, the one block is replaced (or added), and the rest
// of the file follows unchanged.
#include <cstring>
#include <vector>

#include "codecs/jpegfilt/jpegfilt.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNParams.h"
#include "io/VNCodecApi.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

constexpr uint8_t kAPP0 = 0xE0, kAPP1 = 0xE1, kAPP13 = 0xED;
constexpr char kExifSignature[] = "Exif\0";  // with the second 0 byte from the terminator
constexpr char kPhotoshopSignature[] = "Photoshop 3.0";

bool StartsWith(const uint8_t* p, size_t n, const char* s, size_t k) { return n >= k && std::memcmp(p, s, k) == 0; }

// Replaces the first segment of Marker whose payload starts with Signature (or adds one after the
// JFIF segment) by Payload, dropping any further ones. Answers false when the data is not a JPEG
// file whose segments can be followed up to the scan.
bool ReplaceSegment(TStream& Stream, uint8_t Marker, const char* Signature, size_t SignatureLength,
                    const std::vector<uint8_t>& Payload) {
  if (Payload.size() + 2 > 0xFFFF) return false;
  Stream.SetPosition(0);
  TMemoryStream all;
  all.LoadFromStream(Stream);
  const std::vector<uint8_t>& d = all.Data();
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
  std::vector<uint8_t> out = {0xFF, 0xD8};
  auto putSegment = [&](uint8_t M, const uint8_t* Body, size_t N) {
    out.insert(out.end(), {0xFF, M, uint8_t((N + 2) >> 8), uint8_t(N + 2)});
    out.insert(out.end(), Body, Body + N);
  };
  bool written = Payload.empty();  // an empty payload only removes the block
  size_t pos = 2;
  while (pos + 4 <= d.size()) {
    if (d[pos] != 0xFF) return false;
    const uint8_t m = d[pos + 1];
    if (m == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (m == 0xDA || m == 0xD9) break;  // the scan (or the end): everything from here is copied
    const size_t len = size_t(d[pos + 2]) << 8 | d[pos + 3];
    if (len < 2 || pos + 2 + len > d.size()) return false;
    const uint8_t* body = d.data() + pos + 4;
    const size_t n = len - 2;
    if (!written && m != kAPP0) {
      // The new block goes before the first segment that is not the JFIF one.
      putSegment(Marker, Payload.data(), Payload.size());
      written = true;
    }
    if (!(m == Marker && StartsWith(body, n, Signature, SignatureLength))) putSegment(m, body, n);
    pos += 2 + len;
  }
  if (pos + 2 > d.size()) return false;
  if (!written) putSegment(Marker, Payload.data(), Payload.size());
  out.insert(out.end(), d.begin() + int64_t(pos), d.end());
  Stream.SetPosition(0);
  if (Stream.Write(out.data(), int64_t(out.size())) != int64_t(out.size())) return false;
  Stream.SetSize(int64_t(out.size()));
  return true;
}

}  // namespace

bool InjectJpegExifBlock(TStream& Stream, TIOParams& Params) {
  std::vector<uint8_t> payload;
  if (Params.EXIF_HasEXIFData()) {
    payload.assign(kExifSignature, kExifSignature + 6);
    const std::vector<uint8_t> block = TIFFBuildExifBlock(Params);
    payload.insert(payload.end(), block.begin(), block.end());
  }
  return ReplaceSegment(Stream, kAPP1, kExifSignature, 6, payload);
}

bool InjectJpegIptcBlock(TStream& Stream, TIOParams& Params) {
  std::vector<uint8_t> payload;
  int64_t len = 0;
  if (Params.IPTC_Info().Count() > 0) {
    Params.IPTC_Info().SaveToStandardBuffer(payload, len, true);
    payload.resize(size_t(std::max<int64_t>(0, std::min<int64_t>(len, int64_t(payload.size())))));
  }
  return ReplaceSegment(Stream, kAPP13, kPhotoshopSignature, sizeof(kPhotoshopSignature) - 1, payload);
}

void JpegCodecInjectEXIF(TVNCodecCall& Call) {
  if (!InjectJpegExifBlock(Call.Stream, Call.Params)) SetAbort(Call.Progress);
}

void JpegCodecInjectIPTC(TVNCodecCall& Call) {
  if (!InjectJpegIptcBlock(Call.Stream, Call.Params)) SetAbort(Call.Progress);
}

}  // namespace varnix
