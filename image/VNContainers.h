#pragma once
// Metadata containers held by TIOParams: JPEG markers, IPTC datasets, the free-form dictionary,
// ICC profiles, DICOM elements, EXIF tag lists, the maker note and the annotation blobs.
// Indexed accessors answer an empty value (0, nullptr, empty text, -1) for an index out of
// range and ignore writes there. Every container has Assign (deep copy), Clear and its own
// SaveToStream/LoadFromStream; LoadFromStream answers false and leaves the container empty
// when the data is damaged or truncated, and never reads beyond what the stream holds.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/VNStreams.h"

namespace varnix {

// Ordered list of UTF-8 strings (comments, PNG text keys and values, chunk names).
using TVNStringList = std::vector<std::string>;

// Little-endian helpers of the containers' stream forms. Readers answer false on a short read
// and check every length against the bytes left in the stream before they allocate.
void VNWriteLE32(TStream& Stream, uint32_t Value);
bool VNReadLE32(TStream& Stream, uint32_t& Value);
void VNWriteByteBlock(TStream& Stream, const void* Data, int64_t Length);  // LE32 length + bytes
bool VNReadByteBlock(TStream& Stream, std::vector<uint8_t>& Data);
void VNWriteStr(TStream& Stream, const std::string& Value);
bool VNReadStr(TStream& Stream, std::string& Value);

// Writes and reads a string list in the containers' stream form (count, then length-prefixed
// strings, all little-endian 32-bit).
void VNSaveStringList(TStream& Stream, const TVNStringList& List);
bool VNLoadStringList(TStream& Stream, TVNStringList& List);

// ---------------------------------------------------------------------------------------------
// JPEG markers (JPEG_MarkerList): marker type byte (0xE1 for APP1 ...) and the payload without
// marker code and length. Payloads are truncated to the low 16 bits of their length.
class TVNMarkerList {
 public:
  TVNMarkerList() = default;
  TVNMarkerList(const TVNMarkerList& Source) { Assign(Source); }
  TVNMarkerList& operator=(const TVNMarkerList& Source) {
    if (this != &Source) Assign(Source);
    return *this;
  }

  int Count() const { return int(fItems.size()); }
  uint8_t MarkerType(int Index) const;
  // Pointer to the payload bytes (nullptr for an empty payload or a bad index).
  const uint8_t* MarkerData(int Index) const;
  int MarkerLength(int Index) const;
  // The payload stream, rewound to 0 (nullptr for a bad index).
  TMemoryStream* MarkerStream(int Index);
  int IndexOf(uint8_t MarkerType) const;

  int AddMarker(uint8_t MarkerType, const void* Data, int64_t Length);
  void InsertMarker(int Index, uint8_t MarkerType, const void* Data, int64_t Length);
  void SetMarker(int Index, uint8_t MarkerType, const void* Data, int64_t Length);
  void DeleteMarker(int Index);
  void DeleteMarkerInstances(uint8_t MarkerType);
  void Clear() { fItems.clear(); }
  // Removes every marker whose type is not in Types.
  void ClearExcept(std::initializer_list<uint8_t> Types);
  void Assign(const TVNMarkerList& Source);
  // Orders by type (ICC_PROFILE APP2 chunks by their sequence byte), then puts the first
  // "Exif" APP1 in front of any other APP1.
  void Sort();

  // Stream form: byte 0 (version), count (LE32), then per marker: type, length (LE32), payload.
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);

 private:
  struct TMarker {
    uint8_t Type = 0;
    std::unique_ptr<TMemoryStream> Data;
  };
  static TMarker MakeMarker(uint8_t Type, const void* Data, int64_t Length);
  std::vector<TMarker> fItems;
};

// ---------------------------------------------------------------------------------------------
// IPTC-IIM datasets (IPTC_Info).
class TVNIPTCInfoList {
 public:
  TVNIPTCInfoList() = default;
  TVNIPTCInfoList(const TVNIPTCInfoList& Source) { Assign(Source); }
  TVNIPTCInfoList& operator=(const TVNIPTCInfoList& Source) {
    if (this != &Source) Assign(Source);
    return *this;
  }

  int Count() const { return int(fItems.size()); }
  // Set by every edit, cleared by loading.
  bool UserChanged() const { return fUserChanged; }
  void SetUserChanged(bool Value) { fUserChanged = Value; }

  int AddStringItem(int RecordNumber, int DataSet, const std::string& Value);
  int AddBufferItem(int RecordNumber, int DataSet, const void* Buffer, int64_t BufferLength);
  void InsertStringItem(int Index, int RecordNumber, int DataSet, const std::string& Value);
  int IndexOf(int RecordNumber, int DataSet) const;
  void DeleteItem(int Index);
  // Clearing a non-empty list counts as an edit.
  void Clear();
  void Assign(const TVNIPTCInfoList& Source);

  std::string Strings(int Index) const;
  void SetStrings(int Index, const std::string& Value);
  int RecordNumber(int Index) const;
  int DataSet(int Index) const;
  const uint8_t* ItemData(int Index) const;
  int64_t ItemLength(int Index) const;

  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);

  // The block codecs store: with WriteHeader a Photoshop image-resource header (JPEG APP13),
  // without it the record-version dataset first (TIFF tag 33723, PSD resource 1028).
  // An empty list gives an empty buffer and length 0.
  void SaveToStandardBuffer(std::vector<uint8_t>& Buffer, int64_t& BufferLength, bool WriteHeader) const;
  // Answers true when at least one dataset was read; clears UserChanged.
  bool LoadFromStandardBuffer(const void* Buffer, int64_t BufferLength);

 private:
  struct TItem {
    uint8_t Record = 0;
    uint8_t DataSet = 0;
    std::vector<uint8_t> Data;
  };
  std::vector<TItem> fItems;
  bool fUserChanged = false;
};

// ---------------------------------------------------------------------------------------------
// Free-form key/value metadata (Dict). Keys are unique; order is insertion order.
class TVNDictionary {
 public:
  int Count() const { return int(fItems.size()); }
  bool Contains(const std::string& Key) const { return IndexOf(Key) >= 0; }
  int IndexOf(const std::string& Key) const;
  // Adds or replaces.
  void Insert(const std::string& Key, const std::string& Value);
  // Empty text when absent.
  std::string Get(const std::string& Key) const;
  bool Remove(const std::string& Key);
  std::string Keys(int Index) const;
  std::string Values(int Index) const;
  void Clear() { fItems.clear(); }
  void Assign(const TVNDictionary& Source) { fItems = Source.fItems; }
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);
  bool operator==(const TVNDictionary&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> fItems;
};

// ---------------------------------------------------------------------------------------------
// Colour profile holder: the raw ICC bytes, or the built-in sRGB marker. Transforms are not
// applied without a colour engine; the profile travels with the pixels.
class TVNICC {
 public:
  // Raw bytes of at least a full header (128 bytes), or the sRGB marker.
  bool IsValid() const { return fIsSRGB || fRaw.size() >= 128; }
  bool Empty() const { return !fIsSRGB && fRaw.empty(); }
  bool IsSRGB() const { return fIsSRGB; }
  bool IsApplied() const { return fApplied; }
  void SetApplied(bool v) { fApplied = v; }
  void Clear() {
    fRaw.clear();
    fIsSRGB = false;
    fApplied = false;
  }
  void LoadFromBuffer(const void* Buffer, size_t Size) {
    Clear();
    if (Buffer && Size) fRaw.assign(static_cast<const uint8_t*>(Buffer), static_cast<const uint8_t*>(Buffer) + Size);
  }
  void AssignSRGB() {
    Clear();
    fIsSRGB = true;
  }
  void Assign(const TVNICC& Source) { *this = Source; }
  const std::vector<uint8_t>& Raw() const { return fRaw; }
  const uint8_t* RawData() const { return fRaw.data(); }
  size_t RawLength() const { return fRaw.size(); }
  // The holder's own persistence (flags and raw bytes).
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);
  bool operator==(const TVNICC&) const = default;

 private:
  std::vector<uint8_t> fRaw;
  bool fIsSRGB = false;
  bool fApplied = false;
};

// ---------------------------------------------------------------------------------------------
// DICOM data elements as read from a file (DICOM_Tags).
struct TVNDicomTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  std::string VR;  // two-letter value representation, empty when implicit
  std::vector<uint8_t> Data;
  bool operator==(const TVNDicomTag&) const = default;
};

class TVNDicomTags {
 public:
  int Count() const { return int(fItems.size()); }
  int AddTag(uint16_t Group, uint16_t Element, const std::string& VR, const void* Data, int64_t Length);
  int IndexOf(uint16_t Group, uint16_t Element) const;
  const TVNDicomTag* Tag(int Index) const;
  // The element's data as text, trailing blanks and NULs removed; empty when absent.
  std::string GetTagString(uint16_t Group, uint16_t Element) const;
  void DeleteTag(int Index);
  void Clear() { fItems.clear(); }
  void Assign(const TVNDicomTags& Source) { fItems = Source.fItems; }
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);
  bool operator==(const TVNDicomTags&) const = default;

 private:
  std::vector<TVNDicomTag> fItems;
};

// ---------------------------------------------------------------------------------------------
// List of tag numbers (EXIF_Tags: the EXIF tags that were present in the file).
class TVNTagList {
 public:
  int Count() const { return int(fItems.size()); }
  int Tag(int Index) const { return Index >= 0 && Index < Count() ? fItems[size_t(Index)] : -1; }
  int IndexOf(int Tag) const;
  bool Contains(int Tag) const { return IndexOf(Tag) >= 0; }
  // Adds when not yet present.
  void Add(int Tag);
  void Clear() { fItems.clear(); }
  void Assign(const TVNTagList& Source) { fItems = Source.fItems; }
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);
  bool operator==(const TVNTagList&) const = default;

 private:
  std::vector<int> fItems;
};

// ---------------------------------------------------------------------------------------------
// A block of raw bytes with the containers' persistence: base of the maker-note handler and of
// the two annotation containers.
class TVNRawBlock {
 public:
  virtual ~TVNRawBlock() = default;
  bool Empty() const { return fData.empty(); }
  const std::vector<uint8_t>& Data() const { return fData; }
  int64_t Length() const { return int64_t(fData.size()); }
  void LoadFromBuffer(const void* Buffer, int64_t BufferLength);
  void Clear() { fData.clear(); }
  void Assign(const TVNRawBlock& Source) { fData = Source.fData; }
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);
  bool operator==(const TVNRawBlock& Other) const { return fData == Other.fData; }

 protected:
  std::vector<uint8_t> fData;
};

// The EXIF maker note (EXIF_MakerNote): the raw tag value and the byte order it came in.
class TVNMakerNote : public TVNRawBlock {
 public:
  bool BigEndian() const { return fBigEndian; }
  void SetBigEndian(bool Value) { fBigEndian = Value; }
  void Assign(const TVNMakerNote& Source) {
    TVNRawBlock::Assign(Source);
    fBigEndian = Source.fBigEndian;
  }

 private:
  bool fBigEndian = false;
};

// Imaging annotations (TIFF tag 32932) kept as stored.
class TVNImagingAnnot : public TVNRawBlock {};

// The library's own annotation objects, kept as their stored form.
class TVNVarnixAnnot : public TVNRawBlock {};

}  // namespace varnix
