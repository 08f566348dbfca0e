/*
 * Runs images through the PNG codec and takes the encoded bytes apart, so that a test can check
 * both the picture and the file. The file and byte loaders wrap their input in a stream and end in
 * LoadPng; SavePng goes the other way and returns plain bytes. Chunks splits those bytes for
 * FindChunk and InflatedIDAT, while MakeChunk builds a piece that InsertChunk splices into a file.
 * Each load or save has its own abort flag.
 */
#pragma once
// Helpers of the PNG tests: loading and saving through the codec with a plain abort flag, and
// reading the chunks of an encoded file.
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/pngfilt/pngfilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNProgress.h"
#include "platform/VNStreams.h"

namespace varnix::test {

// Answers true when the load was not aborted.
inline bool LoadPng(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, bool ParamsOnly = false) {
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  LoadPngImage(Stream, Bitmap, Params, progress, ParamsOnly);
  return !aborting.load();
}

inline bool LoadPngFile(const std::string& FileName, TVNBitmap& Bitmap, TIOParams& Params) {
  TFileStream f(FileName, fmOpenRead);
  return LoadPng(f, Bitmap, Params);
}

inline bool LoadPngBytes(const std::vector<uint8_t>& Data, TVNBitmap& Bitmap, TIOParams& Params) {
  TReadOnlyMemoryStream s(Data.data(), int64_t(Data.size()));
  return LoadPng(s, Bitmap, Params);
}

// Answers the encoded bytes; Aborted tells whether the writer set the abort flag.
inline std::vector<uint8_t> SavePng(TVNBitmap& Bitmap, TIOParams& Params, bool* Aborted = nullptr) {
  TMemoryStream m;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  SavePngImage(m, Bitmap, Params, progress);
  if (Aborted) *Aborted = aborting.load();
  return m.Data();
}

struct PngChunk {
  std::string Type;
  std::vector<uint8_t> Data;
};

// The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as a signed int,
// would reach the sign bit. Bytes 0, 0, 0x0B, 0x13 give 2835.
inline uint32_t BE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The chunks of a well-formed file (empty for anything else).
inline std::vector<PngChunk> Chunks(const std::vector<uint8_t>& Png) {
  std::vector<PngChunk> out;
  size_t pos = 8;
  // Length, type and CRC take 12 bytes, the size of a chunk without data. The CRC is stepped over,
  // not compared.
  while (pos + 12 <= Png.size()) {
    const uint32_t len = BE32(&Png[pos]);
    if (pos + 12 + len > Png.size()) break;
    PngChunk c;
    c.Type.assign(reinterpret_cast<const char*>(&Png[pos + 4]), 4);
    c.Data.assign(Png.begin() + long(pos + 8), Png.begin() + long(pos + 8 + len));
    out.push_back(std::move(c));
    pos += 12 + len;
  }
  return out;
}

// The pointer leads into List, so the list must outlive it; among duplicates the first chunk wins.
inline const PngChunk* FindChunk(const std::vector<PngChunk>& List, const std::string& Type) {
  for (const auto& c : List)
    if (c.Type == Type) return &c;
  return nullptr;
}

inline std::vector<uint8_t> MakeChunk(const std::string& Type, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> out(8);
  const uint32_t len = uint32_t(Data.size());
  out[0] = uint8_t(len >> 24);
  out[1] = uint8_t(len >> 16);
  out[2] = uint8_t(len >> 8);
  out[3] = uint8_t(len);
  std::memcpy(&out[4], Type.data(), 4);
  out.insert(out.end(), Data.begin(), Data.end());
  // The CRC covers type and data but not the length; the second call continues from the value of
  // the first.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(Type.data()), 4);
  crc = crc32(crc, Data.data(), uInt(Data.size()));
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(crc >> (8 * i)));
  return out;
}

// Inserts Chunk in front of the first chunk of type Before.
inline std::vector<uint8_t> InsertChunk(const std::vector<uint8_t>& Png, const std::string& Before,
                                        const std::vector<uint8_t>& Chunk) {
  size_t pos = 8;
  // When a complete file has no such chunk, the walk stops at its end and Chunk is appended.
  while (pos + 12 <= Png.size()) {
    if (std::memcmp(&Png[pos + 4], Before.data(), 4) == 0) break;
    pos += 12 + BE32(&Png[pos]);
  }
  std::vector<uint8_t> out(Png.begin(), Png.begin() + long(pos));
  out.insert(out.end(), Chunk.begin(), Chunk.end());
  out.insert(out.end(), Png.begin() + long(pos), Png.end());
  return out;
}

inline std::vector<uint8_t> Deflate(const std::string& Text) {
  uLongf n = compressBound(uLong(Text.size()));
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, reinterpret_cast<const Bytef*>(Text.data()), uLong(Text.size()));
  out.resize(n);
  return out;
}

// The filtered image data of a file: all IDAT chunks inflated.
inline std::vector<uint8_t> InflatedIDAT(const std::vector<uint8_t>& Png) {
  // The IDAT chunks are slices of one zlib stream, so they are joined before inflating.
  std::vector<uint8_t> z;
  for (const auto& c : Chunks(Png))
    if (c.Type == "IDAT") z.insert(z.end(), c.Data.begin(), c.Data.end());
  // Row data of more than 1 MiB does not fit and gives an empty result, as damaged data does.
  std::vector<uint8_t> out(1 << 20);
  uLongf n = out.size();
  if (uncompress(out.data(), &n, z.data(), uLong(z.size())) != Z_OK) return {};
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace varnix::test
