#pragma once
// Corpus manifest reading and a SHA-256 of decoded pixels, comparable with the manifest's
// rgba_sha256 column (the first frame as 8-bit R,G,B,A, rows top-down, no padding).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VNTestUtil.h"

namespace varnix::test {

struct ManifestRow {
  std::string path;    // e.g. "bmp/Core_1_Bit.bmp"
  std::string expect;  // "valid" or "invalid"
  int width = 0, height = 0, frames = 0;
  std::string mode;         // Pillow's mode
  std::string rgba_sha256;  // empty when Pillow could not decode it
  std::string identify;
};

// Rows of MANIFEST.tsv whose path starts with Folder + "/" (all rows when Folder is empty).
inline std::vector<ManifestRow> ReadManifest(const std::string& Folder = "") {
  std::vector<ManifestRow> rows;
  std::ifstream f(CorpusDir() / "MANIFEST.tsv");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) c.push_back(cell);
    while (c.size() < 11) c.emplace_back();
    if (!Folder.empty() && c[0].rfind(Folder + "/", 0) != 0) continue;
    ManifestRow r;
    r.path = c[0];
    r.expect = c[4];
    r.width = std::atoi(c[5].c_str());
    r.height = std::atoi(c[6].c_str());
    r.frames = std::atoi(c[7].c_str());
    r.mode = c[8];
    r.rgba_sha256 = c[9];
    r.identify = c[10];
    rows.push_back(std::move(r));
  }
  return rows;
}

// Minimal SHA-256 (FIPS 180-4) for comparing pixel hashes.
class Sha256 {
 public:
  Sha256() { Reset(); }
  void Reset() {
    static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(h_, init, sizeof h_);
    len_ = 0;
    fill_ = 0;
  }
  void Update(const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    len_ += n;
    while (n > 0) {
      size_t k = std::min(n, size_t(64) - fill_);
      std::memcpy(buf_ + fill_, p, k);
      fill_ += k;
      p += k;
      n -= k;
      if (fill_ == 64) {
        Block(buf_);
        fill_ = 0;
      }
    }
  }
  std::string HexDigest() {
    uint64_t bits = len_ * 8;
    uint8_t pad = 0x80;
    Update(&pad, 1);
    uint8_t zero = 0;
    while (fill_ != 56) Update(&zero, 1);
    uint8_t lenb[8];
    for (int i = 0; i < 8; ++i) lenb[i] = uint8_t(bits >> (56 - 8 * i));
    Update(lenb, 8);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (uint32_t v : h_)
      for (int i = 28; i >= 0; i -= 4) s += hex[(v >> i) & 15];
    return s;
  }

 private:
  static uint32_t R(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void Block(const uint8_t* b) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 | b[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = R(w[i - 15], 7) ^ R(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = R(w[i - 2], 17) ^ R(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], bb = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (R(e, 6) ^ R(e, 11) ^ R(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (R(a, 2) ^ R(a, 13) ^ R(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c));
      h = g; g = f; f = e; e = d + t1; d = c; c = bb; bb = a; a = t1 + t2;
    }
    h_[0] += a; h_[1] += bb; h_[2] += c; h_[3] += d; h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
  }
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t fill_ = 0;
  uint64_t len_ = 0;
};

// Every invalid row of Folder: a file listed in Loads (with the reason it loads) must load, any
// other must be refused with the abort flag. Load(path) answers a record with ok and aborting.
template <class TLoadFn>
void ExpectInvalidFilesRefused(const std::string& Folder, const std::map<std::string, std::string>& Loads,
                               TLoadFn Load) {
  for (const ManifestRow& row : ReadManifest(Folder)) {
    if (row.expect != "invalid") continue;
    SCOPED_TRACE(row.path);
    const auto r = Load(row.path);
    if (Loads.count(row.path)) {
      EXPECT_TRUE(r.ok) << Loads.at(row.path);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.aborting);
    }
  }
}

}  // namespace varnix::test
