/*
 * Holds the metadata that accompanies an image (JPEG markers, IPTC items, key/value text, an ICC
 * profile, DICOM tags, tag numbers, a raw block) and moves it to and from streams. The container
 * classes share one little-endian form: a version byte, then a count or flags where needed, then
 * fields and blocks with a 32-bit length in front. Their loaders empty the container, read into
 * local storage and move the result in only when everything was read, so a failed load leaves an
 * empty container. Save and load must keep the same field order, because nothing in the stream
 * names the fields. IPTC items also have a second, big-endian form, the one embedded in image
 * files.
 */
#include "image/VNContainers.h"

#include <algorithm>
#include <cstring>

namespace varnix {

namespace {

// A position past the end counts as nothing left, so the length checks that compare against this
// never see a negative number.
int64_t Remaining(TStream& Stream) {
  const int64_t left = Stream.Size() - Stream.Position();
  return left > 0 ? left : 0;
}

// A short read is a failure, not a partial success. A zero count succeeds without touching the
// stream, so empty blocks may pass the null pointer of an empty vector.
bool ReadExact(TStream& Stream, void* Buffer, int64_t Count) {
  return Count == 0 || Stream.Read(Buffer, Count) == Count;
}

bool ReadU8(TStream& Stream, uint8_t& Value) { return ReadExact(Stream, &Value, 1); }

void WriteU8(TStream& Stream, uint8_t Value) { Stream.WriteBuffer(&Value, 1); }

// Bytes are split off by shifting, so the stream is the same whatever the byte order of the
// machine.
void WriteLE16(TStream& Stream, uint16_t Value) {
  const uint8_t b[2] = {uint8_t(Value), uint8_t(Value >> 8)};
  Stream.WriteBuffer(b, 2);
}

bool ReadLE16(TStream& Stream, uint16_t& Value) {
  uint8_t b[2];
  if (!ReadExact(Stream, b, 2)) return false;
  Value = uint16_t(b[0] | (b[1] << 8));
  return true;
}

// Reads a count of items that each take at least MinItemSize bytes, refusing counts that the
// stream cannot hold.
bool ReadCount(TStream& Stream, int64_t MinItemSize, uint32_t& Count) {
  // Callers size their vectors from this count before reading an item, so the bound keeps a
  // damaged count from causing a huge allocation. With MinItemSize 4 and 10 bytes left, a count of
  // 2 passes and 3 fails. The product is taken in 64 bits and cannot overflow for the item sizes
  // used here.
  if (!VNReadLE32(Stream, Count)) return false;
  return int64_t(Count) * MinItemSize <= Remaining(Stream);
}

// Raising this makes ReadVersion refuse streams saved earlier, unless it is taught to accept both
// values.
constexpr uint8_t kContainerVersion = 0;

bool ReadVersion(TStream& Stream) {
  uint8_t v = 0xFF;
  return ReadU8(Stream, v) && v == kContainerVersion;
}

// Most significant byte first, the order of the IPTC form and the opposite of the stream helpers:
// 0x1234 in 2 bytes appends 12 34.
void PutBE(std::vector<uint8_t>& Out, uint64_t Value, int Bytes) {
  for (int i = Bytes - 1; i >= 0; --i) Out.push_back(uint8_t(Value >> (8 * i)));
}

// Compares the characters of Prefix without its terminating 0, so whatever follows them in Data is
// not examined.
bool StartsWith(const std::vector<uint8_t>& Data, const char* Prefix) {
  const size_t n = std::strlen(Prefix);
  return Data.size() >= n && std::memcmp(Data.data(), Prefix, n) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stream helpers

void VNWriteLE32(TStream& Stream, uint32_t Value) {
  const uint8_t b[4] = {uint8_t(Value), uint8_t(Value >> 8), uint8_t(Value >> 16), uint8_t(Value >> 24)};
  Stream.WriteBuffer(b, 4);
}

bool VNReadLE32(TStream& Stream, uint32_t& Value) {
  uint8_t b[4];
  if (!ReadExact(Stream, b, 4)) return false;
  // Each byte is widened to uint32_t before the shift; a plain int would overflow its sign bit
  // when b[3] is 0x80 or more.
  Value = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  return true;
}

void VNWriteByteBlock(TStream& Stream, const void* Data, int64_t Length) {
  // The check comes before the length is written, so a refused block adds nothing to the stream.
  if (Length < 0 || Length > int64_t(UINT32_MAX)) throw EVNException("Block too large for the stream form");
  VNWriteLE32(Stream, uint32_t(Length));
  if (Length > 0) Stream.WriteBuffer(Data, Length);
}

bool VNReadByteBlock(TStream& Stream, std::vector<uint8_t>& Data) {
  uint32_t len = 0;
  // The length is compared with the bytes left before resizing, so a corrupt length fails without
  // allocating. In that case Data keeps its old contents.
  if (!VNReadLE32(Stream, len) || int64_t(len) > Remaining(Stream)) return false;
  Data.resize(len);
  return ReadExact(Stream, Data.data(), len);
}

void VNWriteStr(TStream& Stream, const std::string& Value) {
  VNWriteByteBlock(Stream, Value.data(), int64_t(Value.size()));
}

bool VNReadStr(TStream& Stream, std::string& Value) {
  uint32_t len = 0;
  if (!VNReadLE32(Stream, len) || int64_t(len) > Remaining(Stream)) return false;
  Value.resize(len);
  return ReadExact(Stream, Value.data(), len);
}

void VNSaveStringList(TStream& Stream, const TVNStringList& List) {
  // This form has no version byte, unlike the container classes. A list with the single string
  // "ab" becomes 01 00 00 00, 02 00 00 00, 61 62.
  VNWriteLE32(Stream, uint32_t(List.size()));
  for (const std::string& s : List) VNWriteStr(Stream, s);
}

bool VNLoadStringList(TStream& Stream, TVNStringList& List) {
  List.clear();
  uint32_t count = 0;
  // Even an empty string takes 4 bytes, for its length.
  if (!ReadCount(Stream, 4, count)) return false;
  TVNStringList items(count);
  for (std::string& s : items)
    if (!VNReadStr(Stream, s)) return false;
  List = std::move(items);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TVNMarkerList

TVNMarkerList::TMarker TVNMarkerList::MakeMarker(uint8_t Type, const void* Data, int64_t Length) {
  // Every marker in the list is built here, so each one owns a stream of its own, even when the
  // payload is null or empty. The other methods rely on that and use Data without a null check.
  TMarker m;
  m.Type = Type;
  m.Data = std::make_unique<TMemoryStream>();
  // A JPEG segment length field holds 16 bits: longer payloads keep their low 16 bits of length.
  const int64_t len = Data ? (Length & 0xFFFF) : 0;
  if (len > 0) m.Data->WriteBuffer(Data, len);
  // Writing leaves the position at the end; readers expect to start at the first payload byte.
  m.Data->SetPosition(0);
  return m;
}

uint8_t TVNMarkerList::MarkerType(int Index) const {
  return Index >= 0 && Index < Count() ? fItems[size_t(Index)].Type : 0;
}

const uint8_t* TVNMarkerList::MarkerData(int Index) const {
  // Null stands for a bad index as well as for a marker without payload. MarkerLength gives 0 in
  // both cases, so the two results can be used together.
  if (Index < 0 || Index >= Count()) return nullptr;
  const auto& d = fItems[size_t(Index)].Data->Data();
  return d.empty() ? nullptr : d.data();
}

int TVNMarkerList::MarkerLength(int Index) const {
  return Index >= 0 && Index < Count() ? int(fItems[size_t(Index)].Data->Data().size()) : 0;
}

// The list keeps ownership of the stream. Markers hold it by pointer, so it survives Sort and
// insertions, but not SetMarker or deletion of that marker. The position is reset on every call,
// which also affects a caller still reading from an earlier one.
TMemoryStream* TVNMarkerList::MarkerStream(int Index) {
  if (Index < 0 || Index >= Count()) return nullptr;
  TMemoryStream* s = fItems[size_t(Index)].Data.get();
  s->SetPosition(0);
  return s;
}

// Finds the first match only; a type such as APP1 or APP2 can occur several times.
int TVNMarkerList::IndexOf(uint8_t Type) const {
  for (int i = 0; i < Count(); ++i)
    if (fItems[size_t(i)].Type == Type) return i;
  return -1;
}

int TVNMarkerList::AddMarker(uint8_t Type, const void* Data, int64_t Length) {
  fItems.push_back(MakeMarker(Type, Data, Length));
  return Count() - 1;
}

void TVNMarkerList::InsertMarker(int Index, uint8_t Type, const void* Data, int64_t Length) {
  // An index below 0 inserts at the front and one past the end appends, whereas SetMarker ignores
  // an index outside the list.
  Index = std::clamp(Index, 0, Count());
  fItems.insert(fItems.begin() + Index, MakeMarker(Type, Data, Length));
}

void TVNMarkerList::SetMarker(int Index, uint8_t Type, const void* Data, int64_t Length) {
  if (Index < 0 || Index >= Count()) return;
  fItems[size_t(Index)] = MakeMarker(Type, Data, Length);
}

void TVNMarkerList::DeleteMarker(int Index) {
  if (Index >= 0 && Index < Count()) fItems.erase(fItems.begin() + Index);
}

void TVNMarkerList::DeleteMarkerInstances(uint8_t Type) {
  std::erase_if(fItems, [Type](const TMarker& m) { return m.Type == Type; });
}

void TVNMarkerList::ClearExcept(std::initializer_list<uint8_t> Types) {
  // The markers that stay keep their order. An empty Types list removes everything.
  std::erase_if(fItems, [&](const TMarker& m) { return std::find(Types.begin(), Types.end(), m.Type) == Types.end(); });
}

// Markers own their streams, so each payload is copied into a new one. The copies are built aside,
// and the current markers stay in place until all of them exist.
void TVNMarkerList::Assign(const TVNMarkerList& Source) {
  if (&Source == this) return;
  std::vector<TMarker> items;
  items.reserve(Source.fItems.size());
  for (const TMarker& m : Source.fItems) {
    const auto& d = m.Data->Data();
    items.push_back(MakeMarker(m.Type, d.data(), int64_t(d.size())));
  }
  fItems = std::move(items);
}

void TVNMarkerList::Sort() {
  // Stability matters: markers of equal type keep their relative order, which the ICC and EXIF
  // steps below then adjust only where needed.
  std::stable_sort(fItems.begin(), fItems.end(), [](const TMarker& a, const TMarker& b) { return a.Type < b.Type; });

  // ICC profile chunks (APP2 "ICC_PROFILE", sequence number at offset 12) go in sequence order,
  // within the places the ICC chunks already hold among the APP2 markers.
  auto isIcc = [](const TMarker& m) {
    const auto& d = m.Data->Data();
    // "ICC_PROFILE" and its 0 byte fill offsets 0 to 11, so the sequence number is at 12 and the
    // chunk count at 13. The size test also makes the [12] access in the comparison below valid.
    return m.Type == 0xE2 && d.size() > 13 && StartsWith(d, "ICC_PROFILE");
  };
  std::vector<size_t> slots;
  for (size_t i = 0; i < fItems.size(); ++i)
    if (isIcc(fItems[i])) slots.push_back(i);
  // With APP2 markers at 3, 4 and 5 holding ICC chunk 2, something else and ICC chunk 1, slots is
  // {3, 5}. Chunk 1 ends up at 3, chunk 2 at 5, and the marker at 4 is not touched.
  if (slots.size() > 1) {
    std::vector<TMarker> icc;
    // The moved-from entries have no stream until the last loop refills them, so nothing may read
    // the payloads of fItems in between.
    for (size_t i : slots) icc.push_back(std::move(fItems[i]));
    std::stable_sort(icc.begin(), icc.end(),
                     [](const TMarker& a, const TMarker& b) { return a.Data->Data()[12] < b.Data->Data()[12]; });
    for (size_t k = 0; k < slots.size(); ++k) fItems[slots[k]] = std::move(icc[k]);
  }

  // The EXIF APP1 must come before any other APP1 (XMP and so on).
  int firstApp1 = -1, exif = -1;
  for (int i = 0; i < Count(); ++i) {
    const TMarker& m = fItems[size_t(i)];
    if (m.Type != 0xE1) continue;
    if (firstApp1 < 0) firstApp1 = i;
    if (StartsWith(m.Data->Data(), "Exif")) {
      exif = i;
      break;
    }
  }
  // If the EXIF marker is already the first APP1, both indexes are equal and nothing moves. With
  // XMP at 1 and EXIF at 2, EXIF is taken out and put in at 1, which pushes XMP to 2. Erasing
  // first is fine because firstApp1 lies before the erased place and stays valid.
  if (exif > firstApp1 && firstApp1 >= 0) {
    TMarker m = std::move(fItems[size_t(exif)]);
    fItems.erase(fItems.begin() + exif);
    fItems.insert(fItems.begin() + firstApp1, std::move(m));
  }
}

void TVNMarkerList::SaveToStream(TStream& Stream) const {
  // LoadFromStream checks this byte against kContainerVersion, so the two values must stay equal.
  WriteU8(Stream, 0);
  VNWriteLE32(Stream, uint32_t(fItems.size()));
  for (const TMarker& m : fItems) {
    WriteU8(Stream, m.Type);
    const auto& d = m.Data->Data();
    VNWriteByteBlock(Stream, d.data(), int64_t(d.size()));
  }
}

bool TVNMarkerList::LoadFromStream(TStream& Stream) {
  Clear();
  uint32_t count = 0;
  // The smallest marker takes 5 bytes: its type and a 4-byte length.
  if (!ReadVersion(Stream) || !ReadCount(Stream, 5, count)) return false;
  std::vector<TMarker> items;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t type = 0;
    if (!ReadU8(Stream, type) || !VNReadByteBlock(Stream, data)) return false;
    items.push_back(MakeMarker(type, data.data(), int64_t(data.size())));
  }
  fItems = std::move(items);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TVNIPTCInfoList

int TVNIPTCInfoList::AddStringItem(int Record, int DataSet, const std::string& Value) {
  return AddBufferItem(Record, DataSet, Value.data(), int64_t(Value.size()));
}

int TVNIPTCInfoList::AddBufferItem(int Record, int DataSet, const void* Buffer, int64_t BufferLength) {
  TItem it;
  // Record and data set are single bytes in the IPTC form, so only the low 8 bits are kept: 258 is
  // stored as 2.
  it.Record = uint8_t(Record);
  it.DataSet = uint8_t(DataSet);
  if (Buffer && BufferLength > 0)
    it.Data.assign(static_cast<const uint8_t*>(Buffer), static_cast<const uint8_t*>(Buffer) + BufferLength);
  fItems.push_back(std::move(it));
  // fUserChanged is set by edits to the items and reset by both loaders, so it tells edited items
  // from items just loaded.
  fUserChanged = true;
  return Count() - 1;
}

void TVNIPTCInfoList::InsertStringItem(int Index, int Record, int DataSet, const std::string& Value) {
  TItem it;
  it.Record = uint8_t(Record);
  it.DataSet = uint8_t(DataSet);
  it.Data.assign(Value.begin(), Value.end());
  Index = std::clamp(Index, 0, Count());
  fItems.insert(fItems.begin() + Index, std::move(it));
  fUserChanged = true;
}

int TVNIPTCInfoList::IndexOf(int Record, int DataSet) const {
  for (int i = 0; i < Count(); ++i)
    if (fItems[size_t(i)].Record == Record && fItems[size_t(i)].DataSet == DataSet) return i;
  return -1;
}

void TVNIPTCInfoList::DeleteItem(int Index) {
  if (Index < 0 || Index >= Count()) return;
  fItems.erase(fItems.begin() + Index);
  fUserChanged = true;
}

void TVNIPTCInfoList::Clear() {
  // Clearing an already empty list is not an edit.
  if (!fItems.empty()) fUserChanged = true;
  fItems.clear();
}

void TVNIPTCInfoList::Assign(const TVNIPTCInfoList& Source) {
  fItems = Source.fItems;
  // The flag is taken from the source along with the items, so assigning is not an edit in itself.
  fUserChanged = Source.fUserChanged;
}

std::string TVNIPTCInfoList::Strings(int Index) const {
  if (Index < 0 || Index >= Count()) return std::string();
  const auto& d = fItems[size_t(Index)].Data;
  // The bytes are returned as stored, without any character set conversion, and may include 0
  // bytes.
  return std::string(d.begin(), d.end());
}

void TVNIPTCInfoList::SetStrings(int Index, const std::string& Value) {
  if (Index < 0 || Index >= Count()) return;
  fItems[size_t(Index)].Data.assign(Value.begin(), Value.end());
  fUserChanged = true;
}

int TVNIPTCInfoList::RecordNumber(int Index) const {
  // -1 marks a bad index because 0 is a value an item can hold.
  return Index >= 0 && Index < Count() ? fItems[size_t(Index)].Record : -1;
}

int TVNIPTCInfoList::DataSet(int Index) const {
  return Index >= 0 && Index < Count() ? fItems[size_t(Index)].DataSet : -1;
}

const uint8_t* TVNIPTCInfoList::ItemData(int Index) const {
  if (Index < 0 || Index >= Count() || fItems[size_t(Index)].Data.empty()) return nullptr;
  return fItems[size_t(Index)].Data.data();
}

int64_t TVNIPTCInfoList::ItemLength(int Index) const {
  return Index >= 0 && Index < Count() ? int64_t(fItems[size_t(Index)].Data.size()) : 0;
}

void TVNIPTCInfoList::SaveToStream(TStream& Stream) const {
  WriteU8(Stream, kContainerVersion);
  VNWriteLE32(Stream, uint32_t(fItems.size()));
  for (const TItem& it : fItems) {
    WriteU8(Stream, it.Record);
    WriteU8(Stream, it.DataSet);
    VNWriteByteBlock(Stream, it.Data.data(), int64_t(it.Data.size()));
  }
}

bool TVNIPTCInfoList::LoadFromStream(TStream& Stream) {
  fItems.clear();
  fUserChanged = false;
  uint32_t count = 0;
  // The smallest item takes 6 bytes: record, data set and a 4-byte length.
  if (!ReadVersion(Stream) || !ReadCount(Stream, 6, count)) return false;
  std::vector<TItem> items(count);
  for (TItem& it : items)
    if (!ReadU8(Stream, it.Record) || !ReadU8(Stream, it.DataSet) || !VNReadByteBlock(Stream, it.Data)) return false;
  fItems = std::move(items);
  return true;
}

void TVNIPTCInfoList::SaveToStandardBuffer(std::vector<uint8_t>& Buffer, int64_t& BufferLength,
                                           bool WriteHeader) const {
  Buffer.clear();
  BufferLength = 0;
  if (fItems.empty()) return;

  // The items are collected apart from the header, because the resource header must state their
  // total size before them.
  std::vector<uint8_t> body;
  for (const TItem& it : fItems) {
    // Items without data are not written. Neither is a stored 2:00, the record version; the form
    // without a header writes its own below.
    if (it.Data.empty() || (it.Record == 2 && it.DataSet == 0)) continue;
    const uint64_t len = it.Data.size();
    if (len > UINT32_MAX) continue;  // too long for the 4-byte length form
    body.push_back(0x1C);
    body.push_back(it.Record);
    body.push_back(it.DataSet);
    // The 2-byte length has only 15 usable bits, as its top bit marks the extended form. There the
    // low bits tell how many length bytes follow: 5 is written as 00 05, and 40000 as 80 04 00 00
    // 9C 40.
    if (len < 32768) {
      PutBE(body, len, 2);
    } else {
      body.push_back(0x80);
      body.push_back(0x04);
      PutBE(body, len, 4);
    }
    body.insert(body.end(), it.Data.begin(), it.Data.end());
  }

  if (WriteHeader) {
    static const char kSig[] = "Photoshop 3.0";  // with its terminating 0 byte
    Buffer.insert(Buffer.end(), kSig, kSig + sizeof(kSig));
    for (char c : {'8', 'B', 'I', 'M'}) Buffer.push_back(uint8_t(c));
    Buffer.push_back(0x04);
    Buffer.push_back(0x04);
    Buffer.push_back(0x00);  // empty resource name, padded to even length
    Buffer.push_back(0x00);
    // The size covers the items only, not the padding byte added at the end. The header takes 26
    // bytes, so a body of 7 bytes states size 7 and gives a buffer of 34 bytes.
    PutBE(Buffer, body.size(), 4);
  } else {
    // This is data set 2:00 with a 2-byte length and the value 2.
    const uint8_t recordVersion[] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
    Buffer.insert(Buffer.end(), recordVersion, recordVersion + sizeof(recordVersion));
  }
  Buffer.insert(Buffer.end(), body.begin(), body.end());
  if (Buffer.size() % 2 != 0) Buffer.push_back(0);
  BufferLength = int64_t(Buffer.size());
}

// Accepts both forms SaveToStandardBuffer writes, and succeeds if at least one item was read.
// Parsing stops at the first item cut short by the end of the buffer, and the items before it are
// kept.
bool TVNIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, int64_t BufferLength) {
  fItems.clear();
  fUserChanged = false;
  if (!Buffer || BufferLength <= 0) return false;
  const uint8_t* b = static_cast<const uint8_t*>(Buffer);
  const int64_t n = BufferLength;
  int64_t p = 0;

  static const char kSig[] = "Photoshop 3.0";
  const int64_t sigLen = int64_t(sizeof(kSig) - 1);
  if (n >= sigLen && std::memcmp(b, kSig, size_t(sigLen)) == 0) {
    static const uint8_t kRes[] = {'8', 'B', 'I', 'M', 0x04, 0x04};
    const uint8_t* hit = std::search(b, b + n, kRes, kRes + sizeof(kRes));
    if (hit == b + n) return false;
    // Starts just past the resource id. The name and size fields are not parsed; the scan below
    // runs over them to the first 0x1C.
    p = (hit - b) + int64_t(sizeof(kRes));
  }
  while (p < n && b[p] != 0x1C) ++p;
  // The loop after this check steps to the last of several adjacent 0x1C bytes. A body of 28 bytes
  // needs it: its size field ends in 1C, and the first item starts with another 1C right behind,
  // which is the real start.
  if (p >= n) return false;
  while (p + 1 < n && b[p + 1] == 0x1C) ++p;

  while (p < n && b[p] == 0x1C) {
    // The fixed part of an item has 5 bytes: 0x1C, record, data set and the 2-byte length.
    if (n - p < 5) break;
    TItem it;
    it.Record = b[p + 1];
    it.DataSet = b[p + 2];
    uint64_t len = (uint64_t(b[p + 3]) << 8) | b[p + 4];
    p += 5;
    // After the advance by 5, p - 2 is the high byte of the length field. If its top bit is set,
    // the next four bytes hold the length, so 80 04 00 00 9C 40 gives 40000.
    if (b[p - 2] & 0x80) {
      if (n - p < 4) break;
      len = (uint64_t(b[p]) << 24) | (uint64_t(b[p + 1]) << 16) | (uint64_t(b[p + 2]) << 8) | b[p + 3];
      p += 4;
    }
    // Checked before copying, so a length beyond the buffer ends the parse instead of reading past
    // the end. Both sides are unsigned 64-bit, and n - p is never negative here.
    if (len > uint64_t(n - p)) break;
    it.Data.assign(b + p, b + p + len);
    p += int64_t(len);
    fItems.push_back(std::move(it));
  }
  fUserChanged = false;
  return !fItems.empty();
}

// ---------------------------------------------------------------------------------------------
// TVNDictionary

int TVNDictionary::IndexOf(const std::string& Key) const {
  // A linear search with exact, case-sensitive comparison; entries stay in the order they were
  // first inserted.
  for (int i = 0; i < Count(); ++i)
    if (fItems[size_t(i)].first == Key) return i;
  return -1;
}

void TVNDictionary::Insert(const std::string& Key, const std::string& Value) {
  // An existing key keeps its place and only its value changes, so keys stay unique.
  const int i = IndexOf(Key);
  if (i >= 0)
    fItems[size_t(i)].second = Value;
  else
    fItems.emplace_back(Key, Value);
}

std::string TVNDictionary::Get(const std::string& Key) const {
  const int i = IndexOf(Key);
  // A missing key and a key with an empty value look alike here; IndexOf tells them apart.
  return i >= 0 ? fItems[size_t(i)].second : std::string();
}

bool TVNDictionary::Remove(const std::string& Key) {
  const int i = IndexOf(Key);
  if (i < 0) return false;
  fItems.erase(fItems.begin() + i);
  return true;
}

std::string TVNDictionary::Keys(int Index) const {
  return Index >= 0 && Index < Count() ? fItems[size_t(Index)].first : std::string();
}

std::string TVNDictionary::Values(int Index) const {
  return Index >= 0 && Index < Count() ? fItems[size_t(Index)].second : std::string();
}

void TVNDictionary::SaveToStream(TStream& Stream) const {
  WriteU8(Stream, kContainerVersion);
  VNWriteLE32(Stream, uint32_t(fItems.size()));
  for (const auto& [k, v] : fItems) {
    VNWriteStr(Stream, k);
    VNWriteStr(Stream, v);
  }
}

bool TVNDictionary::LoadFromStream(TStream& Stream) {
  fItems.clear();
  uint32_t count = 0;
  // An entry takes at least 8 bytes, the two string lengths.
  if (!ReadVersion(Stream) || !ReadCount(Stream, 8, count)) return false;
  TVNDictionary d;
  for (uint32_t i = 0; i < count; ++i) {
    std::string k, v;
    if (!VNReadStr(Stream, k) || !VNReadStr(Stream, v)) return false;
    // Going through Insert keeps keys unique even if the stream repeats one: a=1, b=2, a=3 loads
    // as a=3, b=2.
    d.Insert(k, v);
  }
  fItems = std::move(d.fItems);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TVNICC

void TVNICC::SaveToStream(TStream& Stream) const {
  WriteU8(Stream, kContainerVersion);
  // Bit 0 is fIsSRGB and bit 1 is fApplied, so both set gives 3.
  WriteU8(Stream, uint8_t((fIsSRGB ? 1 : 0) | (fApplied ? 2 : 0)));
  VNWriteByteBlock(Stream, fRaw.data(), int64_t(fRaw.size()));
}

bool TVNICC::LoadFromStream(TStream& Stream) {
  Clear();
  uint8_t flags = 0;
  std::vector<uint8_t> raw;
  // A flags value above 3 has bits this form does not define, so the load is refused.
  if (!ReadVersion(Stream) || !ReadU8(Stream, flags) || flags > 3 || !VNReadByteBlock(Stream, raw)) return false;
  fRaw = std::move(raw);
  fIsSRGB = (flags & 1) != 0;
  fApplied = (flags & 2) != 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// TVNDicomTags

int TVNDicomTags::AddTag(uint16_t Group, uint16_t Element, const std::string& VR, const void* Data, int64_t Length) {
  TVNDicomTag t;
  t.Group = Group;
  t.Element = Element;
  t.VR = VR;
  if (Data && Length > 0) t.Data.assign(static_cast<const uint8_t*>(Data), static_cast<const uint8_t*>(Data) + Length);
  // Tags are appended as they come, neither sorted nor checked for duplicates; IndexOf finds the
  // first of equal ones.
  fItems.push_back(std::move(t));
  return Count() - 1;
}

int TVNDicomTags::IndexOf(uint16_t Group, uint16_t Element) const {
  for (int i = 0; i < Count(); ++i)
    if (fItems[size_t(i)].Group == Group && fItems[size_t(i)].Element == Element) return i;
  return -1;
}

const TVNDicomTag* TVNDicomTags::Tag(int Index) const {
  // The pointer leads into the vector, so adding or deleting tags can invalidate it.
  return Index >= 0 && Index < Count() ? &fItems[size_t(Index)] : nullptr;
}

std::string TVNDicomTags::GetTagString(uint16_t Group, uint16_t Element) const {
  // When the tag is missing, IndexOf gives -1, which Tag turns into null.
  const TVNDicomTag* t = Tag(IndexOf(Group, Element));
  if (!t) return std::string();
  // DICOM pads values to even length with a space or a 0 byte, so the loop below strips those from
  // the end: "ABC " becomes "ABC". Leading spaces stay.
  std::string s(t->Data.begin(), t->Data.end());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

void TVNDicomTags::DeleteTag(int Index) {
  if (Index >= 0 && Index < Count()) fItems.erase(fItems.begin() + Index);
}

void TVNDicomTags::SaveToStream(TStream& Stream) const {
  WriteU8(Stream, kContainerVersion);
  VNWriteLE32(Stream, uint32_t(fItems.size()));
  for (const TVNDicomTag& t : fItems) {
    WriteLE16(Stream, t.Group);
    WriteLE16(Stream, t.Element);
    VNWriteStr(Stream, t.VR);
    VNWriteByteBlock(Stream, t.Data.data(), int64_t(t.Data.size()));
  }
}

bool TVNDicomTags::LoadFromStream(TStream& Stream) {
  fItems.clear();
  uint32_t count = 0;
  // The smallest tag takes 12 bytes: group and element with 2 each, and the two 4-byte lengths of
  // VR and data.
  if (!ReadVersion(Stream) || !ReadCount(Stream, 12, count)) return false;
  std::vector<TVNDicomTag> items(count);
  for (TVNDicomTag& t : items)
    if (!ReadLE16(Stream, t.Group) || !ReadLE16(Stream, t.Element) || !VNReadStr(Stream, t.VR) ||
        !VNReadByteBlock(Stream, t.Data))
      return false;
  fItems = std::move(items);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TVNTagList

int TVNTagList::IndexOf(int Tag) const {
  auto it = std::find(fItems.begin(), fItems.end(), Tag);
  return it == fItems.end() ? -1 : int(it - fItems.begin());
}

void TVNTagList::Add(int Tag) {
  // A tag already in the list keeps its place.
  if (!Contains(Tag)) fItems.push_back(Tag);
}

void TVNTagList::SaveToStream(TStream& Stream) const {
  WriteU8(Stream, kContainerVersion);
  VNWriteLE32(Stream, uint32_t(fItems.size()));
  // Negative tags are stored as their 32-bit two's complement pattern: -1 becomes FF FF FF FF, and
  // the loader's cast through int32_t restores it.
  for (int t : fItems) VNWriteLE32(Stream, uint32_t(t));
}

bool TVNTagList::LoadFromStream(TStream& Stream) {
  fItems.clear();
  uint32_t count = 0;
  if (!ReadVersion(Stream) || !ReadCount(Stream, 4, count)) return false;
  std::vector<int> items(count);
  for (int& t : items) {
    uint32_t v = 0;
    if (!VNReadLE32(Stream, v)) return false;
    t = int(int32_t(v));
  }
  fItems = std::move(items);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TVNRawBlock

void TVNRawBlock::LoadFromBuffer(const void* Buffer, int64_t BufferLength) {
  // The old contents go first, so a null buffer or a length of 0 or less leaves the block empty.
  // Buffer must not point into fData itself.
  fData.clear();
  if (Buffer && BufferLength > 0)
    fData.assign(static_cast<const uint8_t*>(Buffer), static_cast<const uint8_t*>(Buffer) + BufferLength);
}

void TVNRawBlock::SaveToStream(TStream& Stream) const {
  WriteU8(Stream, kContainerVersion);
  VNWriteByteBlock(Stream, fData.data(), int64_t(fData.size()));
}

bool TVNRawBlock::LoadFromStream(TStream& Stream) {
  fData.clear();
  std::vector<uint8_t> d;
  if (!ReadVersion(Stream) || !VNReadByteBlock(Stream, d)) return false;
  fData = std::move(d);
  return true;
}

}  // namespace varnix
