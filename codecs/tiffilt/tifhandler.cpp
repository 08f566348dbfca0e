// TIFF page and tag editor.
#include "codecs/tiffilt/tifhandler.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>

#include "codecs/tiffilt/tifdir.h"
#include "codecs/tiffilt/tiffilt.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace varnix {

namespace {

// Top-level pages are read at depth 0, so a page may carry four nested levels of subdirectories; a
// fifth is refused.
constexpr int kMaxDepth = 4;

// The values of these tags are offsets of further directories. Such offsets mean nothing in a
// newly laid out file, so the reader loads the directories as Children and the writer writes them
// again and fills in their new places.
bool IsPointerTag(uint16_t Code) { return Code == 330 || Code == 34665 || Code == 34853 || Code == 40965; }

// Turns directories into TPage values that own copies of their bytes, so a page can be edited,
// moved or written after the source stream is gone. One reader serves a whole file, because the
// set of visited offsets has to span all its pages.
class TPageReader {
 public:
  TPageReader(TStream& Stream, const TTIFFHeader& Header) : fStream(Stream), fHeader(Header), fSize(Stream.Size()) {}

  // Gives the bytes that exist and no more: in a 100-byte stream, Pos 90 with Count 64 gives 10
  // bytes, and a Pos at or past the end gives none. Callers rely on this and pass counts from the
  // file unchecked.
  std::vector<uint8_t> Read(uint64_t Pos, uint64_t Count) {
    if (Pos >= uint64_t(fSize)) return {};
    // The test above keeps the subtraction from wrapping, and comparing against the remainder
    // avoids Pos + Count, which could overflow with values taken from a file.
    Count = std::min<uint64_t>(Count, uint64_t(fSize) - Pos);
    std::vector<uint8_t> b(static_cast<size_t>(Count));
    fStream.SetPosition(int64_t(Pos));
    // A short read shrinks the buffer to what arrived; a negative result counts as nothing read.
    b.resize(size_t(std::max<int64_t>(0, fStream.Read(b.data(), int64_t(Count)))));
    return b;
  }

  // Loads one directory with its data blocks and, by recursion, its subdirectories. Next is set
  // only once the directory has loaded, so it means something only when the result is true.
  bool Page(uint64_t Offset, int Depth, TVNTIFFHandler::TPage& Out, uint64_t& Next) {
    // The offset is recorded before loading, which ends any loop, whether through next links or
    // through a subdirectory that points back to its parent. A directory reachable by two ways is
    // kept only where it is met first.
    if (Depth > kMaxDepth || !fSeen.insert(Offset).second) return false;
    TVNTIFFIFDReader d(fStream, 0, fHeader);
    if (!d.LoadIFD(Offset)) return false;
    Next = d.NextIFD();
    // Collects the values of a tag as numbers. A missing tag gives an empty list, reading stops at
    // the first value that can't be had, and the cap of 4194304 values bounds the list whatever
    // count the file claims.
    auto items = [&](uint16_t Tag) {
      std::vector<uint64_t> v;
      const int i = d.FindTAG(Tag);
      if (i < 0) return v;
      for (uint64_t k = 0; k < std::min<uint64_t>(d.GetDataNum(i), 1 << 22); ++k) {
        uint64_t x = 0;
        if (!d.GetItem(i, k, x)) break;
        v.push_back(x);
      }
      return v;
    };
    for (int i = 0; i < d.NumTags(); ++i) {
      const TTIFFDirEntry& e = d.Entry(i);
      TVNTIFFHandler::TTag t;
      t.Code = e.Tag;
      t.Type = e.Type;
      t.Count = uint32_t(std::min<uint64_t>(e.Count, UINT32_MAX));
      const uint64_t bytes = d.GetDataLengthInBytes(i);
      // A value that fits the entry's own four bytes is taken from there, a longer one from its
      // place in the stream. Either way the bytes stay in the file's byte order, and Item decodes
      // them later.
      if (d.IsInline(i)) {
        t.Data.assign(e.Raw, e.Raw + std::min<uint64_t>(bytes, 4));
      } else if (const int64_t pos = d.GetDataPos(i); pos >= 0) {
        t.Data = Read(uint64_t(pos), bytes);
      } else {
        continue;  // data outside the file: the tag is dropped
      }
      if (IsPointerTag(t.Code))
        for (uint64_t off : items(t.Code)) {
          TVNTIFFHandler::TPage child;
          uint64_t ignored = 0;
          // Zero offsets and directories that fail to load are left out. The writer takes the
          // tag's count from Children, so count and offsets agree again on writing.
          if (off && Page(off, Depth + 1, child, ignored)) t.Children.push_back(std::move(child));
        }
      Out.Tags.push_back(std::move(t));
    }
    // The presence of tile offsets decides which pair of tags describes the data; the same choice
    // is made again in the writer.
    const bool tiled = d.FindTAG(324) >= 0;
    const std::vector<uint64_t> offs = items(tiled ? 324 : 273), counts = items(tiled ? 325 : 279);
    // An offset without a matching count still adds an empty block, so block numbers stay in step
    // with the offsets.
    for (size_t k = 0; k < offs.size(); ++k) Out.Blocks.push_back(Read(offs[k], k < counts.size() ? counts[k] : 0));
    // Old JPEG tables: 64 quantisation values, or 16 code counts and the values they count.
    for (int k = 0; k < 3; ++k)
      for (uint64_t off : items(uint16_t(519 + k))) {
        std::vector<uint8_t> t;
        if (k == 0) {
          t = Read(off, 64);
        } else {
          t = Read(off, 16);
          // The 16 counts sum to the number of values that follow: counts adding up to 12 make a
          // table of 16 + 12 = 28 bytes. The sum can't exceed 16 * 255 = 4080.
          int n = 0;
          for (uint8_t c : t) n += c;
          const std::vector<uint8_t> v = Read(off + 16, uint64_t(n));
          t.insert(t.end(), v.begin(), v.end());
        }
        Out.JpegTables[k].push_back(std::move(t));
      }
    if (const std::vector<uint64_t> j = items(513); !j.empty() && j[0]) {
      const std::vector<uint64_t> n = items(514);
      // Without a length the stream runs to the end of the strips (or of the file).
      uint64_t end = 0;
      for (size_t k = 0; k < offs.size(); ++k) end = std::max(end, offs[k] + (k < counts.size() ? counts[k] : 0));
      // With the stream at 200 and the last strip ending at 1000, a missing or zero length becomes
      // 800. If no strip ends beyond the start, the whole file size is asked for and Read cuts it
      // at the end of the stream.
      Out.OldJpeg = Read(j[0], !n.empty() && n[0] ? n[0] : end > j[0] ? end - j[0] : uint64_t(fSize));
    }
    return true;
  }

 private:
  TStream& fStream;
  TTIFFHeader fHeader;
  int64_t fSize;
  // Offsets of the directories tried so far, shared by top-level pages and children.
  std::set<uint64_t> fSeen;
};

// Lays out a file front to back: the data go out first and the directory that refers to them last,
// so each offset is known when its entry is encoded. Write errors are gathered in a flag for the
// caller to test at the end.
class TPageWriter {
 public:
  TPageWriter(TStream& Stream, bool BigEndian) : fStream(Stream), fBig(BigEndian) {}
  bool Failed() const { return fFailed; }

  // In big-endian order 0x1234 becomes 12 34, otherwise 34 12.
  void Enc16(uint8_t* p, uint16_t v) const {
    p[fBig ? 0 : 1] = uint8_t(v >> 8);
    p[fBig ? 1 : 0] = uint8_t(v);
  }
  void Enc32(uint8_t* p, uint32_t v) const {
    for (int i = 0; i < 4; ++i) p[fBig ? 3 - i : i] = uint8_t(v >> (8 * i));
  }
  // Writes at the current position and answers where the data begin. TIFF wants offsets on word
  // boundaries, so at position 9 a zero byte is written and the data start at 10. The position
  // serves directly as the file offset, which is why the stream has to start at zero.
  uint32_t Append(const void* Data, size_t Size) {
    int64_t pos = fStream.Position();
    if (pos & 1) {
      const uint8_t z = 0;
      if (fStream.Write(&z, 1) != 1) fFailed = true;
      ++pos;
    }
    // Classic TIFF offsets have 32 bits. This case throws instead of setting the flag, so it
    // leaves WriteStream as an exception; WriteFile catches it.
    if (pos > int64_t(UINT32_MAX)) throw EVNException("DWord out of range");
    if (Size && fStream.Write(Data, int64_t(Size)) != int64_t(Size)) fFailed = true;
    return uint32_t(pos);
  }
  std::vector<uint8_t> Longs(const std::vector<uint32_t>& V) const {
    std::vector<uint8_t> b(V.size() * 4);
    for (size_t i = 0; i < V.size(); ++i) Enc32(b.data() + 4 * i, V[i]);
    return b;
  }

  // Writes a directory with its data; answers its offset. LinkPos receives where its next link lies.
  uint32_t Page(const TVNTIFFHandler::TPage& P, int64_t& LinkPos) {
    // The old JPEG stream first: strips that follow their header keep that order.
    const uint32_t jpeg = P.OldJpeg.empty() ? 0 : Append(P.OldJpeg.data(), P.OldJpeg.size());
    // Both lists run parallel to P.Blocks and become the values of the offset and byte count tags
    // below.
    std::vector<uint32_t> blockOffsets, blockSizes;
    for (const auto& b : P.Blocks) {
      blockOffsets.push_back(Append(b.data(), b.size()));
      blockSizes.push_back(uint32_t(b.size()));
    }
    std::vector<uint32_t> tableOffsets[3];
    for (int k = 0; k < 3; ++k)
      for (const auto& t : P.JpegTables[k]) tableOffsets[k].push_back(Append(t.data(), t.size()));
    // The rewriting below works on a copy, so saving leaves the page in the handler as it was.
    std::vector<TVNTIFFHandler::TTag> tags = P.Tags;
    const bool tiled = std::any_of(tags.begin(), tags.end(), [](const auto& t) { return t.Code == 324; });
    for (auto& t : tags) {
      // Values that describe the layout are computed afresh from the stored data, so whatever was
      // set by hand in the offset and count tags is overwritten here. Only tags already present
      // are rewritten; none is added.
      std::vector<uint32_t> v;
      bool replace = true;
      if (t.Code == (tiled ? 324 : 273)) v = blockOffsets;
      else if (t.Code == (tiled ? 325 : 279)) v = blockSizes;
      else if (t.Code == 513 && jpeg) v = {jpeg};
      else if (t.Code == 514 && jpeg) v = {uint32_t(P.OldJpeg.size())};
      else if (t.Code >= 519 && t.Code <= 521 && !tableOffsets[t.Code - 519].empty()) v = tableOffsets[t.Code - 519];
      else if (IsPointerTag(t.Code)) {
        for (const auto& c : t.Children) {
          int64_t ignored = 0;
          // A child is written completely before its parent, which needs its offset. Its link
          // position is dropped, so the next link of a child stays zero.
          v.push_back(Page(c, ignored));
        }
      } else {
        replace = false;
      }
      if (replace) {
        // The type changes along with the values: offsets or counts that were 16-bit in the source
        // become 32-bit, because Longs produces four bytes for each.
        t.Type = t.Code == 330 ? 13 : 4;  // IFD or LONG
        t.Count = uint32_t(v.size());
        t.Data = Longs(v);
      }
    }
    // TIFF requires entries in ascending order of code, while added tags go to the end of the list
    // and ChangeTagCode leaves a tag in its place.
    std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.Code < b.Code; });
    // Two bytes for the number of entries, 12 for each entry and four for the next link: ten tags
    // take 126 bytes. The zero fill makes this the last directory until its link is patched.
    std::vector<uint8_t> ifd(2 + 12 * tags.size() + 4, 0);
    Enc16(ifd.data(), uint16_t(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) {
      const auto& t = tags[i];
      uint8_t* e = ifd.data() + 2 + 12 * i;
      Enc16(e, t.Code);
      Enc16(e + 2, t.Type);
      Enc32(e + 4, t.Count);
      // Up to four bytes go into the entry itself, from the left, with the rest zero. Longer data
      // are appended now, ahead of the directory, which is still only in memory, and the entry
      // gets their offset.
      if (t.Data.size() <= 4) {
        if (!t.Data.empty()) std::memcpy(e + 8, t.Data.data(), t.Data.size());
      }
      else Enc32(e + 8, Append(t.Data.data(), t.Data.size()));
    }
    const uint32_t at = Append(ifd.data(), ifd.size());
    // The link is the last four bytes: a directory of 126 bytes at 1000 has it at 1122.
    LinkPos = int64_t(at) + int64_t(ifd.size()) - 4;
    return at;
  }

  // Overwrites an offset written earlier, then returns to the old position, since Append continues
  // from wherever the stream stands.
  void Patch(int64_t Pos, uint32_t V) {
    const int64_t end = fStream.Position();
    uint8_t b[4];
    Enc32(b, V);
    fStream.SetPosition(Pos);
    if (fStream.Write(b, 4) != 4) fFailed = true;
    fStream.SetPosition(end);
  }

 private:
  TStream& fStream;
  bool fBig;
  // Once set it stays set, so a single test after the last page covers every write.
  bool fFailed = false;
};

int TypeSize(uint16_t Type) { return TIFFTypeSize(Type); }

}  // namespace

// If the file can't be loaded, the pages already held are kept, because only ReadStream clears
// them.
bool TVNTIFFHandler::ReadFile(const std::string& FileName) {
  TMemoryStream s;
  try {
    s.LoadFromFile(FileName);
  } catch (const std::exception& e) {
    fLastError = e.what();
    return false;
  }
  s.SetPosition(0);
  return ReadStream(s);
}

// Replaces the held pages with those found from the current stream position onwards. One readable
// page is enough for success; a later broken directory ends the chain without an error.
bool TVNTIFFHandler::ReadStream(TStream& Stream) {
  fPages.clear();
  fLastError.clear();
  const int64_t start = Stream.Position();
  uint8_t h[4] = {};
  // BigTIFF carries 43 in place of 42, in byte 2 for little-endian and byte 3 for big-endian
  // files. Testing it first allows a precise message.
  if (Stream.Read(h, 4) == 4 && (h[0] == 'I' || h[0] == 'M') && (h[2] == 43 || h[3] == 43)) {
    fLastError = "BigTIFF unsupported by TVNTIFFHandler";
    return false;
  }
  Stream.SetPosition(start);
  TMemoryStream copy;
  // TIFF offsets count from the start of the TIFF data. In the copy that start is position 0, so
  // data embedded further along in a stream are read correctly too.
  copy.CopyFrom(Stream, Stream.Size() - start);
  TTIFFHeader header;
  if (!ReadTIFFHeader(copy, 0, header)) {
    fLastError = "not a TIFF file";
    return false;
  }
  fBigEndian = !header.LittleEndian;
  fVersion = 42;
  TPageReader r(copy, header);
  uint64_t off = header.FirstIFD;
  while (off) {
    TPage p;
    uint64_t next = 0;
    // A failed load or an offset seen before ends the chain; the pages collected up to here
    // remain.
    if (!r.Page(off, 0, p, next)) break;
    fPages.push_back(std::move(p));
    off = next;
  }
  if (fPages.empty()) fLastError = "no page could be read";
  return !fPages.empty();
}

// Writes the header and then the pages in list order, joining them through the links. The result
// is false if the stream isn't at its start or any write failed.
bool TVNTIFFHandler::WriteStream(TStream& Stream) {
  const uint8_t order = fBigEndian ? 'M' : 'I';
  TPageWriter w(Stream, fBigEndian);
  uint8_t header[8] = {order, order, 0, 0, 0, 0, 0, 0};
  w.Enc16(header + 2, uint16_t(fVersion));
  const int64_t base = Stream.Position();
  if (base != 0) {
    fLastError = "the stream must be written from its start";
    return false;
  }
  w.Append(header, 8);
  // Bytes 4 to 7 of the header hold the offset of the first directory. Each round patches the link
  // left by the one before: first this field, then the end of the first page's directory, and so
  // on. The last link keeps its zero, which ends the chain.
  int64_t link = 4;
  for (const TPage& p : fPages) {
    int64_t next = 0;
    const uint32_t at = w.Page(p, next);
    w.Patch(link, at);
    link = next;
  }
  if (w.Failed()) fLastError = "the file could not be written";
  return !w.Failed();
}

// Writes to a temporary name beside the target and renames it only after success, so a failed
// write leaves an existing file untouched.
bool TVNTIFFHandler::WriteFile(const std::string& FileName) {
  const std::string temp = FileName + ".vnx-tmp";
  bool ok = false;
  try {
    // The stream is destroyed at the end of the try block, before the rename below.
    TFileStream f(temp, fmCreate);
    ok = WriteStream(f);
  } catch (const std::exception& e) {
    fLastError = e.what();
    ok = false;
  }
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, FileName, ec);
  if (!ok || ec) {
    std::filesystem::remove(temp, ec);
    // When ok is still true, the rename is what failed; otherwise the message was set during
    // writing and must not be replaced.
    if (ok) fLastError = "the file could not be replaced";
    return false;
  }
  return true;
}

// Guards the tag accessors. The page is tested first because the tag count can be read only from
// an existing page.
bool TVNTIFFHandler::ValidTag(int Page, int TagIndex) const {
  return Page >= 0 && Page < GetPagesCount() && TagIndex >= 0 && TagIndex < int(fPages[size_t(Page)].Tags.size());
}

// Zero for a page out of range, which also makes FindTag answer -1 there without a test of its
// own.
int TVNTIFFHandler::GetTagsCount(int Page) const {
  return Page >= 0 && Page < GetPagesCount() ? int(fPages[size_t(Page)].Tags.size()) : 0;
}
int TVNTIFFHandler::GetTagCode(int Page, int TagIndex) const {
  return ValidTag(Page, TagIndex) ? fPages[size_t(Page)].Tags[size_t(TagIndex)].Code : -1;
}
int TVNTIFFHandler::GetTagType(int Page, int TagIndex) const {
  return ValidTag(Page, TagIndex) ? fPages[size_t(Page)].Tags[size_t(TagIndex)].Type : -1;
}
// Counts values, not bytes: two 16-bit values give 2 here and 4 from GetTagLengthInBytes.
int TVNTIFFHandler::GetTagLength(int Page, int TagIndex) const {
  return ValidTag(Page, TagIndex) ? int(fPages[size_t(Page)].Tags[size_t(TagIndex)].Count) : 0;
}
// The size of the bytes actually held, which is less than the count implies when the source file
// was cut short.
int TVNTIFFHandler::GetTagLengthInBytes(int Page, int TagIndex) const {
  return ValidTag(Page, TagIndex) ? int(fPages[size_t(Page)].Tags[size_t(TagIndex)].Data.size()) : 0;
}
// Answers the first match if a code occurs more than once. The index holds only until tags are
// deleted.
int TVNTIFFHandler::FindTag(int Page, uint16_t Code) const {
  for (int i = 0; i < GetTagsCount(Page); ++i)
    if (fPages[size_t(Page)].Tags[size_t(i)].Code == Code) return i;
  return -1;
}

// Gives the raw bits of one value without extending the sign; GetInteger and GetFloat interpret
// them. An unknown type or an index beyond the stored bytes gives 0.
uint64_t TVNTIFFHandler::Item(const TTag& Tag, uint64_t Index) const {
  const int size = TypeSize(Tag.Type);
  if (size == 0 || (Index + 1) * uint64_t(size) > Tag.Data.size()) return 0;
  const uint8_t* p = Tag.Data.data() + Index * uint64_t(size);
  // A rational is two 32-bit numbers, each with its own byte order, so it can't be decoded as one
  // 64-bit unit. The numerator goes to the low half and the denominator to the high half: 72/1
  // gives 0x0000000100000048.
  const int unit = (Tag.Type == 5 || Tag.Type == 10) ? 4 : size;
  auto get = [&](const uint8_t* q) {
    uint64_t v = 0;
    for (int i = 0; i < unit; ++i) v |= uint64_t(q[fBigEndian ? unit - 1 - i : i]) << (8 * i);
    return v;
  };
  if (unit != size) return get(p) | get(p + 4) << 32;
  return get(p);
}

// Converts any numeric type to a whole number. The casts restore the sign, so a signed byte FF
// gives -1, and fractions are cut towards zero, so 3/2 gives 1.
int64_t TVNTIFFHandler::GetInteger(int Page, int TagIndex, int ItemIndex) const {
  if (!ValidTag(Page, TagIndex) || ItemIndex < 0) return 0;
  const TTag& t = fPages[size_t(Page)].Tags[size_t(TagIndex)];
  const uint64_t v = Item(t, uint64_t(ItemIndex));
  switch (t.Type) {
    case 6: return int8_t(v);
    case 8: return int16_t(v);
    case 9: return int32_t(v);
    case 5:
    // GetFloat handles both rational types itself and doesn't come back here for them, so the two
    // methods can't call each other endlessly.
    case 10: return int64_t(GetFloat(Page, TagIndex, ItemIndex));
    case 11: {
      float f;
      const uint32_t b = uint32_t(v);
      // The bits are copied, not converted, since the stored bytes already are an IEEE number.
      std::memcpy(&f, &b, 4);
      return int64_t(f);
    }
    case 12: {
      double d;
      std::memcpy(&d, &v, 8);
      return int64_t(d);
    }
    default: return int64_t(v);
  }
}

double TVNTIFFHandler::GetFloat(int Page, int TagIndex, int ItemIndex) const {
  if (!ValidTag(Page, TagIndex) || ItemIndex < 0) return 0;
  const TTag& t = fPages[size_t(Page)].Tags[size_t(TagIndex)];
  const uint64_t v = Item(t, uint64_t(ItemIndex));
  if (t.Type == 5 || t.Type == 10) {
    const uint32_t n = uint32_t(v), d = uint32_t(v >> 32);
    const double num = t.Type == 10 ? double(int32_t(n)) : double(n);
    const double den = t.Type == 10 ? double(int32_t(d)) : double(d);
    // A zero denominator counts as one, so 5/0 gives 5 and no infinity reaches GetInteger.
    return num / (den == 0 ? 1 : den);
  }
  if (t.Type == 11) {
    float f;
    const uint32_t b = uint32_t(v);
    std::memcpy(&f, &b, 4);
    return f;
  }
  if (t.Type == 12) {
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  return double(GetInteger(Page, TagIndex, ItemIndex));
}

// Takes the bytes up to the first zero, or all of them if there is none. The tag's type isn't
// looked at.
std::string TVNTIFFHandler::GetString(int Page, int TagIndex) const {
  if (!ValidTag(Page, TagIndex)) return {};
  const TTag& t = fPages[size_t(Page)].Tags[size_t(TagIndex)];
  const auto end = std::find(t.Data.begin(), t.Data.end(), uint8_t(0));
  return std::string(t.Data.begin(), end);
}

// Replaces the first tag with this code or adds a new one at the end. Data must already be in the
// handler's byte order and Count must fit it, since both are stored as given. Children belong to
// the old value and are dropped.
void TVNTIFFHandler::SetValueRAW(int Page, uint16_t Code, uint16_t Type, uint32_t Count, const std::vector<uint8_t>& Data) {
  if (Page < 0 || Page >= GetPagesCount()) return;
  TPage& p = fPages[size_t(Page)];
  int i = FindTag(Page, Code);
  if (i < 0) {
    p.Tags.push_back(TTag{});
    i = int(p.Tags.size()) - 1;
  }
  TTag& t = p.Tags[size_t(i)];
  t.Code = Code;
  t.Type = Type;
  t.Count = Count;
  t.Data = Data;
  t.Children.clear();
}

// Type 3 is stored in two bytes and every other type as a 32-bit LONG. Higher bits are cut off:
// 70000 as type 3 becomes 4464. The bytes follow the handler's order, so 300 is 2C 01 or 01 2C.
void TVNTIFFHandler::SetValue(int Page, uint16_t Code, uint16_t Type, int64_t Value) {
  std::vector<uint8_t> b(Type == 3 ? 2 : 4);
  for (size_t i = 0; i < b.size(); ++i) b[fBigEndian ? b.size() - 1 - i : i] = uint8_t(uint64_t(Value) >> (8 * i));
  SetValueRAW(Page, Code, Type == 3 ? 3 : 4, 1, b);
}

// TIFF counts the closing zero of a text, so "abc" has a count of 4.
void TVNTIFFHandler::SetValue(int Page, uint16_t Code, const std::string& Value) {
  std::vector<uint8_t> b(Value.begin(), Value.end());
  b.push_back(0);
  SetValueRAW(Page, Code, 2, uint32_t(b.size()), b);
}

bool TVNTIFFHandler::CopyTag(int SourcePage, int TagIndex, int DestPage) {
  if (!ValidTag(SourcePage, TagIndex) || DestPage < 0 || DestPage >= GetPagesCount()) return false;
  // A copy by value is needed: if source and destination are the same page, SetValueRAW clears the
  // children of this very tag before they are put back below.
  const TTag t = fPages[size_t(SourcePage)].Tags[size_t(TagIndex)];
  if (t.Code == 273 || t.Code == 279 || t.Code == 324 || t.Code == 325) return false;  // data of its own page
  SetValueRAW(DestPage, t.Code, t.Type, t.Count, t.Data);
  // SetValueRAW leaves the tag without children, so they are restored here; the lookup finds the
  // tag whether it was replaced or added.
  fPages[size_t(DestPage)].Tags[size_t(FindTag(DestPage, t.Code))].Children = t.Children;
  return true;
}

// Tags behind the deleted one move down by one index, so a loop that deletes should run backwards.
bool TVNTIFFHandler::DeleteTag(int Page, int TagIndex) {
  if (!ValidTag(Page, TagIndex)) return false;
  auto& tags = fPages[size_t(Page)].Tags;
  tags.erase(tags.begin() + TagIndex);
  return true;
}

bool TVNTIFFHandler::ChangeTagCode(int Page, int TagIndex, uint16_t NewCode) {
  if (!ValidTag(Page, TagIndex)) return false;
  fPages[size_t(Page)].Tags[size_t(TagIndex)].Code = NewCode;
  return true;
}

bool TVNTIFFHandler::DeletePage(int Page) {
  if (Page < 0 || Page >= GetPagesCount()) return false;
  fPages.erase(fPages.begin() + Page);
  return true;
}

bool TVNTIFFHandler::ExchangePage(int A, int B) {
  if (A < 0 || B < 0 || A >= GetPagesCount() || B >= GetPagesCount()) return false;
  std::swap(fPages[size_t(A)], fPages[size_t(B)]);
  return true;
}

// To is the page's final index, counted after its removal: moving 0 to 2 in A B C D gives B C A D.
// As To is below the old count, it is at most the end of the shortened list.
bool TVNTIFFHandler::MovePage(int From, int To) {
  if (From < 0 || To < 0 || From >= GetPagesCount() || To >= GetPagesCount()) return false;
  TPage p = std::move(fPages[size_t(From)]);
  fPages.erase(fPages.begin() + From);
  fPages.insert(fPages.begin() + To, std::move(p));
  return true;
}

// Reads into a separate handler first, so a failure leaves the pages here as they were.
bool TVNTIFFHandler::InsertTIFFStream(TStream& Stream, int Position) {
  TVNTIFFHandler other;
  if (!other.ReadStream(Stream)) {
    fLastError = other.fLastError;
    return false;
  }
  // Tag data are kept as raw bytes in one order for the whole handler, so pages of the other order
  // would be misread. An empty handler simply takes over the order of the new pages.
  if (other.fBigEndian != fBigEndian && !fPages.empty()) {
    fLastError = "the pages to insert have the other byte order";
    return false;
  }
  if (fPages.empty()) fBigEndian = other.fBigEndian;
  // A negative position inserts at the front and one past the end appends.
  Position = std::clamp(Position, 0, GetPagesCount());
  fPages.insert(fPages.begin() + Position, std::make_move_iterator(other.fPages.begin()),
                std::make_move_iterator(other.fPages.end()));
  return true;
}

bool TVNTIFFHandler::InsertTIFFFile(const std::string& FileName, int Position) {
  TMemoryStream s;
  try {
    s.LoadFromFile(FileName);
  } catch (const std::exception& e) {
    fLastError = e.what();
    return false;
  }
  s.SetPosition(0);
  return InsertTIFFStream(s, Position);
}

// Encodes the bitmap as a TIFF in memory and inserts that like any other file, so the byte order
// rule of InsertTIFFStream applies here as well.
bool TVNTIFFHandler::InsertPageAsImage(TVNBitmap& Bitmap, TIOParams& Params, int Position) {
  TMemoryStream s;
  std::atomic<bool> abort{false};
  TProgressRec progress = NullProgressRec(abort);
  if (WriteTiffStream(s, false, Bitmap, progress, Params) <= 0 || abort.load()) {
    fLastError = "the image could not be written as a TIFF page";
    return false;
  }
  s.SetPosition(0);
  return InsertTIFFStream(s, Position);
}

// Writes the page alone into a TIFF in memory and has the general loader decode it, so the bitmap
// reflects the tags as edited, not as first read.
bool TVNTIFFHandler::GetPageBitmap(int Page, TVNBitmap& Bitmap) {
  if (Page < 0 || Page >= GetPagesCount()) return false;
  TVNTIFFHandler one;
  // The copied page holds raw bytes, so the temporary handler has to write its header and offsets
  // in the same order.
  one.fBigEndian = fBigEndian;
  one.fPages.push_back(fPages[size_t(Page)]);
  TMemoryStream s;
  if (!one.WriteStream(s)) return false;
  s.SetPosition(0);
  TVarnixIO io;
  io.Params().SetNativePixelFormat(true);
  if (!io.LoadFromStream(s, ioTIFF) || io.Aborting()) return false;
  Bitmap.Assign(io.VNBitmap());
  return true;
}

std::string TVNTIFFHandler::GetTagDescription(int Code) {
  static const std::pair<int, const char*> kNames[] = {
      {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageHeight"},
      {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"}, {263, "Thresholding"},
      {264, "CellWidth"}, {265, "CellHeight"}, {266, "FillOrder"}, {269, "DocumentName"},
      {270, "ImageDescription"}, {271, "Manufacturer"}, {272, "Model"}, {273, "StripOffsets"},
      {274, "Orientation"}, {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {279, "StripByteCounts"},
      {280, "MinSampleValue"}, {281, "MaxSampleValue"}, {282, "XResolution"}, {283, "YResolution"},
      {284, "PlanarConfiguration"}, {285, "PageName"}, {286, "XPosition"}, {287, "YPosition"},
      {288, "FreeOffsets"}, {289, "FreeByteCounts"}, {290, "GrayResponseUnit"}, {291, "GrayResponseCurve"},
      {292, "T4Options"}, {293, "T6Options"}, {296, "ResolutionUnit"}, {297, "PageNumber"},
      {301, "TransferFunc"}, {305, "Software"}, {306, "DateTime"}, {315, "Artist"},
      {316, "HostComputer"}, {317, "Predictor"}, {318, "WhitePoint"}, {319, "PrimaryChromaticities"},
      {320, "ColorMap"}, {321, "HalftoneHints"}, {322, "TileWidth"}, {323, "TileLength"},
      {324, "TileOffsets"}, {325, "TileByteCounts"}, {326, "BadFaxLines"}, {327, "CleanFaxData"},
      {328, "ConsecutiveBadFaxLines"}, {330, "SubIFDs"}, {332, "InkSet"}, {333, "InkNames"},
      {334, "NumberOfInks"}, {336, "DotRange"}, {337, "TargetPrinter"}, {338, "ExtraSamples"},
      {339, "SampleFormat"}, {340, "SMinSampleValue"}, {341, "SMaxSampleValue"}, {342, "TransferRange"},
      {347, "JPEGTables"}, {512, "JPEGProc"}, {513, "JPEGInterchangeFormat"}, {514, "JPEGInterchangeFormatLength"},
      {515, "JPEGRestartInterval"}, {517, "JPEGLosslessPredictors"}, {518, "JPEGPointTransforms"},
      {519, "JPEGQTables"}, {520, "JPEGDCTables"}, {521, "JPEGACTables"}, {529, "YCbCrCoefficients"},
      {530, "YCbCrSubSampling"}, {531, "YCbCrPositioning"}, {532, "ReferenceBlackWhite"}, {700, "XMP"},
      {32932, "Wang Imaging Annot."}, {33432, "Copyright"}, {33723, "IPTC Info"}, {34377, "PhotoshopTags"},
      {34665, "Sub EXIF"}, {34675, "ICC Color Profile"}, {34853, "EXIF GPS IFD"}, {37398, "EP Standard"},
      {40965, "Interoperability IFD"}, {50706, "DNGVersion"}};
  // A code not in the table, including the -1 that GetTagCode answers for a bad index, falls
  // through to "Unknown".
  for (const auto& [code, name] : kNames)
    if (code == Code) return name;
  return "Unknown";
}

}  // namespace varnix
