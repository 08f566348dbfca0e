#pragma once
// TVNTIFFHandler: edits the pages and tags of an existing TIFF file without decoding its images.
// Every page's entries and data (strips, tiles, the old JPEG stream, and the EXIF, GPS and
// sub-image directories) are held in memory and written back as a new file in the same byte
// order. Classic TIFF only.
#include <cstdint>
#include <string>
#include <vector>

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;

class TVNTIFFHandler {
 public:
  struct TPage;
  struct TTag {
    uint16_t Code = 0, Type = 0;
    uint32_t Count = 0;
    std::vector<uint8_t> Data;          // the value bytes in the file's byte order
    std::vector<TPage> Children;        // directories the tag points to (EXIF, GPS, sub-images)
  };
  struct TPage {
    std::vector<TTag> Tags;
    std::vector<std::vector<uint8_t>> Blocks;  // data of the strip/tile offsets tag, in order
    std::vector<uint8_t> OldJpeg;              // the stream at JPEGInterchangeFormat
    std::vector<std::vector<uint8_t>> JpegTables[3];  // the tables named by JPEGQTables, DC and AC tables
  };

  bool ReadFile(const std::string& FileName);
  bool ReadStream(TStream& Stream);
  // Written through a temporary sibling that replaces the file only when the write succeeded.
  bool WriteFile(const std::string& FileName);
  bool WriteStream(TStream& Stream);

  int GetPagesCount() const { return int(fPages.size()); }
  int GetTagsCount(int Page) const;
  int GetTagCode(int Page, int TagIndex) const;
  int GetTagType(int Page, int TagIndex) const;
  int GetTagLength(int Page, int TagIndex) const;         // items
  int GetTagLengthInBytes(int Page, int TagIndex) const;  // bytes
  int FindTag(int Page, uint16_t Code) const;             // tag index or -1
  int64_t GetInteger(int Page, int TagIndex, int ItemIndex = 0) const;
  double GetFloat(int Page, int TagIndex, int ItemIndex = 0) const;
  std::string GetString(int Page, int TagIndex) const;
  // Sets the tag (added when missing) to one SHORT, LONG or ASCII value.
  void SetValue(int Page, uint16_t Code, uint16_t Type, int64_t Value);
  void SetValue(int Page, uint16_t Code, const std::string& Value);
  // Sets the tag to raw bytes of Type (Count items).
  void SetValueRAW(int Page, uint16_t Code, uint16_t Type, uint32_t Count, const std::vector<uint8_t>& Data);
  bool CopyTag(int SourcePage, int TagIndex, int DestPage);
  bool DeleteTag(int Page, int TagIndex);
  bool ChangeTagCode(int Page, int TagIndex, uint16_t NewCode);

  bool DeletePage(int Page);
  bool ExchangePage(int A, int B);
  bool MovePage(int From, int To);
  // Inserts the pages of another TIFF stream (or an image, written as a one-page TIFF) at Position.
  bool InsertTIFFStream(TStream& Stream, int Position);
  bool InsertTIFFFile(const std::string& FileName, int Position);
  bool InsertPageAsImage(TVNBitmap& Bitmap, TIOParams& Params, int Position);
  // Decodes a page.
  bool GetPageBitmap(int Page, TVNBitmap& Bitmap);

  static std::string GetTagDescription(int Code);
  const std::string& LastError() const { return fLastError; }

  bool fBigEndian = false;
  int fVersion = 42;

 private:
  bool ValidTag(int Page, int TagIndex) const;
  uint64_t Item(const TTag& Tag, uint64_t Index) const;

  std::vector<TPage> fPages;
  std::string fLastError;
};

}  // namespace varnix
