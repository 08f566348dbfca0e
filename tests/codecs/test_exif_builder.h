#pragma once
// Builds small TIFF structures (EXIF blocks) in either byte order for the EXIF and JPEG tests.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnix::test {

class TTiffBuilder {
 public:
  explicit TTiffBuilder(bool LittleEndian = true) : fLE(LittleEndian) { NewDir(); }

  // A new directory (0 is the first one of the chain); answers its index.
  int NewDir() {
    fDirs.emplace_back();
    return int(fDirs.size()) - 1;
  }

  void Short(int Dir, uint16_t Tag, std::vector<uint64_t> Values) { Add(Dir, Tag, 3, std::move(Values)); }
  void Long(int Dir, uint16_t Tag, std::vector<uint64_t> Values) { Add(Dir, Tag, 4, std::move(Values)); }
  // Numerator / denominator pairs; Type 5 (RATIONAL) or 10 (SRATIONAL).
  void Rational(int Dir, uint16_t Tag, std::vector<std::pair<int64_t, int64_t>> Values, uint16_t Type = 5) {
    std::vector<uint64_t> items;
    for (auto [n, d] : Values) items.push_back(uint64_t(uint32_t(n)) | (uint64_t(uint32_t(d)) << 32));
    Add(Dir, Tag, Type, std::move(items));
  }
  // ASCII with its terminating NUL.
  void Ascii(int Dir, uint16_t Tag, const std::string& Text) {
    std::vector<uint64_t> items(Text.begin(), Text.end());
    for (auto& v : items) v &= 0xFF;
    items.push_back(0);
    Add(Dir, Tag, 2, std::move(items));
  }
  void Bytes(int Dir, uint16_t Tag, uint16_t Type, const std::vector<uint8_t>& Data) {
    Add(Dir, Tag, Type, std::vector<uint64_t>(Data.begin(), Data.end()));
  }
  // A LONG entry holding the offset of directory Child.
  void SubDir(int Dir, uint16_t Tag, int Child) {
    Add(Dir, Tag, 4, {uint64_t(Child)});
    fDirs[size_t(Dir)].back().link = kLinkDir;
  }
  // A LONG entry holding the offset of Data, appended after the directories (JPEGInterchangeFormat,
  // StripOffsets); LengthTag, when not 0, gets the length as a LONG.
  void Blob(int Dir, uint16_t Tag, const std::vector<uint8_t>& Data, uint16_t LengthTag = 0) {
    fBlobs.push_back(Data);
    Add(Dir, Tag, 4, {uint64_t(fBlobs.size() - 1)});
    fDirs[size_t(Dir)].back().link = kLinkBlob;
    if (LengthTag) Long(Dir, LengthTag, {Data.size()});
  }

  // The structure with the directories of Chain linked in that order (default: directory 0 only).
  std::vector<uint8_t> Build(std::vector<int> Chain = {0}) const {
    // Layout: header, then every directory with its out-of-line data, then the blobs.
    std::vector<uint64_t> dirPos(fDirs.size()), blobPos(fBlobs.size());
    uint64_t pos = 8;
    for (size_t d = 0; d < fDirs.size(); ++d) {
      dirPos[d] = pos;
      pos += 2 + 12 * fDirs[d].size() + 4;
      for (const TEntry& e : fDirs[d])
        if (DataSize(e) > 4) pos += (DataSize(e) + 1) & ~uint64_t(1);
    }
    for (size_t b = 0; b < fBlobs.size(); ++b) {
      blobPos[b] = pos;
      pos += fBlobs[b].size();
    }
    std::vector<uint8_t> out;
    out.push_back(fLE ? 'I' : 'M');
    out.push_back(fLE ? 'I' : 'M');
    Put(out, 42, 2);
    Put(out, Chain.empty() ? 0 : dirPos[size_t(Chain[0])], 4);
    for (size_t d = 0; d < fDirs.size(); ++d) {
      uint64_t data = dirPos[d] + 2 + 12 * fDirs[d].size() + 4;
      Put(out, fDirs[d].size(), 2);
      std::vector<uint8_t> extra;
      for (const TEntry& e : fDirs[d]) {
        Put(out, e.tag, 2);
        Put(out, e.type, 2);
        Put(out, e.items.size(), 4);
        std::vector<uint8_t> bytes;
        for (uint64_t v : e.items) {
          if (e.link == kLinkDir) v = dirPos[size_t(v)];
          if (e.link == kLinkBlob) v = blobPos[size_t(v)];
          PutItem(bytes, e.type, v);
        }
        if (bytes.size() <= 4) {
          bytes.resize(4, 0);
          out.insert(out.end(), bytes.begin(), bytes.end());
        } else {
          Put(out, data + extra.size(), 4);
          extra.insert(extra.end(), bytes.begin(), bytes.end());
          if (extra.size() & 1) extra.push_back(0);
        }
      }
      uint64_t next = 0;
      for (size_t k = 0; k + 1 < Chain.size(); ++k)
        if (Chain[k] == int(d)) next = dirPos[size_t(Chain[k + 1])];
      Put(out, next, 4);
      out.insert(out.end(), extra.begin(), extra.end());
    }
    for (const auto& b : fBlobs) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  // The structure as the payload of a JPEG "Exif" APP1 marker.
  std::vector<uint8_t> BuildApp1(std::vector<int> Chain = {0}) const {
    std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<uint8_t> tiff = Build(std::move(Chain));
    out.insert(out.end(), tiff.begin(), tiff.end());
    return out;
  }

 private:
  enum { kLinkNone, kLinkDir, kLinkBlob };
  struct TEntry {
    uint16_t tag, type;
    std::vector<uint64_t> items;
    int link = kLinkNone;
  };
  static int TypeSize(uint16_t t) {
    switch (t) {
      case 3: case 8: return 2;
      case 4: case 9: case 11: case 13: return 4;
      case 5: case 10: case 12: return 8;
      default: return 1;
    }
  }
  static uint64_t DataSize(const TEntry& e) { return uint64_t(TypeSize(e.type)) * e.items.size(); }
  void Add(int Dir, uint16_t Tag, uint16_t Type, std::vector<uint64_t> Items) {
    fDirs[size_t(Dir)].push_back(TEntry{Tag, Type, std::move(Items)});
  }
  void Put(std::vector<uint8_t>& out, uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * (fLE ? i : n - 1 - i))));
  }
  void PutItem(std::vector<uint8_t>& out, uint16_t type, uint64_t v) const {
    if (type == 5 || type == 10) {
      Put(out, v & 0xFFFFFFFF, 4);
      Put(out, v >> 32, 4);
    } else {
      Put(out, v, TypeSize(type));
    }
  }

  bool fLE;
  std::vector<std::vector<TEntry>> fDirs;
  std::vector<std::vector<uint8_t>> fBlobs;
};

}  // namespace varnix::test
