#pragma once
// PDF writing: a tree of PDF objects and TVNPDFBuilder, which puts raster images on pages and
// writes the document (objects, cross-reference table, trailer). Numbers are written with '.' as
// decimal separator whatever the locale. Image data waits in temporary files until the document
// is written, so a many-page document holds one image in memory at a time.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/VNParamTypes.h"
#include "io/VNProgress.h"
#include "platform/VNFileBuffer.h"

namespace varnix {

class TStream;
class TVNBitmap;
class TIOParams;

// A number as the PDF text writes it: an integer when the value has no fraction, else fixed point
// with two decimals.
std::string VNPDFReal(double Value);

class TVNPDFObject {
 public:
  virtual ~TVNPDFObject() = default;
  virtual void Write(TStream& Stream) = 0;

  int Index = 0;          // object number once registered as an indirect object
  int64_t Position = 0;   // where it was last written
  bool DontFree = false;  // owned elsewhere
};

class TVNPDFRefObject : public TVNPDFObject {
 public:
  explicit TVNPDFRefObject(int ObjectNumber, int GenerationNumber = 0)
      : ObjectNumber(ObjectNumber), GenerationNumber(GenerationNumber) {}
  void Write(TStream& Stream) override;
  int ObjectNumber;
  int GenerationNumber;
};

class TVNPDFBooleanObject : public TVNPDFObject {
 public:
  explicit TVNPDFBooleanObject(bool Value) : Value(Value) {}
  void Write(TStream& Stream) override;
  bool Value;
};

class TVNPDFIntegerObject : public TVNPDFObject {
 public:
  explicit TVNPDFIntegerObject(int32_t Value) : Value(Value) {}
  void Write(TStream& Stream) override;
  int32_t Value;
};

class TVNPDFRealObject : public TVNPDFObject {
 public:
  explicit TVNPDFRealObject(double Value) : Value(Value) {}
  void Write(TStream& Stream) override;
  double Value;
};

// A literal string; Write escapes the control characters and the delimiters.
class TVNPDFStringObject : public TVNPDFObject {
 public:
  explicit TVNPDFStringObject(std::string Value) : Value(std::move(Value)) {}
  void Write(TStream& Stream) override;
  std::string Value;
};

// A text string of the information dictionary: ASCII text as a literal string, anything else
// (UTF-8) as UTF-16BE with its byte-order mark in hexadecimal, so that viewers show it.
class TVNPDFTextObject : public TVNPDFObject {
 public:
  explicit TVNPDFTextObject(std::string Utf8) : Value(std::move(Utf8)) {}
  void Write(TStream& Stream) override;
  std::string Value;
};

class TVNPDFNameObject : public TVNPDFObject {
 public:
  explicit TVNPDFNameObject(std::string Value) : Value(std::move(Value)) {}
  void Write(TStream& Stream) override;
  std::string Value;
};

class TVNPDFArrayObject : public TVNPDFObject {
 public:
  void Write(TStream& Stream) override;
  void Add(std::unique_ptr<TVNPDFObject> Item) { Items.push_back(std::move(Item)); }
  std::vector<std::unique_ptr<TVNPDFObject>> Items;
};

class TVNPDFDictionaryObject : public TVNPDFObject {
 public:
  void Write(TStream& Stream) override;
  // Sets Key: an existing entry keeps its place, a new one goes to InsertPos (-1: the end).
  void Set(const std::string& Key, std::unique_ptr<TVNPDFObject> Value, int InsertPos = -1);
  TVNPDFObject* Get(const std::string& Key) const;
  int Count() const { return int(items.size()); }
  const std::string& KeyAt(int i) const { return items[size_t(i)].first; }

  std::vector<std::pair<std::string, std::unique_ptr<TVNPDFObject>>> items;
};

// A stream: the dictionary (first entry "Length") and its data, in memory or, once MoveToCache
// ran, in a temporary file.
class TVNPDFStreamObject : public TVNPDFObject {
 public:
  TVNPDFStreamObject();
  void Write(TStream& Stream) override;
  // Moves the data to a temporary file of its own and frees the memory.
  void MoveToCache();
  int64_t DataLength() const { return cache ? cacheLength : int64_t(databuf.size()); }

  std::vector<uint8_t> databuf;
  TVNPDFDictionaryObject dict;
  std::unique_ptr<TVNFileBuffer> cache;
  int64_t cacheLength = 0;
};

class TVNPDFBuilder {
 public:
  // The built-in mode only: the outside engine is not built, UsePDFium is ignored.
  explicit TVNPDFBuilder(bool UsePDFium = false, void* Document = nullptr);
  ~TVNPDFBuilder();
  TVNPDFBuilder(const TVNPDFBuilder&) = delete;
  TVNPDFBuilder& operator=(const TVNPDFBuilder&) = delete;

  int AddPage(double PaperWidth, double PaperHeight, int InsertIndex = -1);
  int AddPage(TIOPDFPaperSize Size, TVNPageLayout Layout, int InsertIndex = -1);
  // Bitmap must be vn1g or vn24RGB. Answers the page index.
  int AddPageWithImage(TVNBitmap& Bitmap, TIOParams& Params, int InsertIndex = -1, TProgressRec* Progress = nullptr);
  // Draws Bitmap on the current page, its top-left corner X points from the left and Y points
  // from the top, Width x Height points large (0: the pixel count; -1: from the other side).
  void AddImage(int X, int Y, int Width, int Height, TVNBitmap& Bitmap, double Rotation, double Opacity,
                TIOPDFCompression Compression);
  void AddImage(int X, int Y, int Width, int Height, TVNBitmap& Bitmap, double Rotation, double Opacity,
                TIOParams& Params, TProgressRec* Progress);

  // CreationDate 0 means now.
  void SaveToStream(TStream& Stream, const std::string& Title, const std::string& Author, const std::string& Subject,
                    const std::string& Keywords, const std::string& Creator, const std::string& Producer,
                    std::time_t CreationDate = 0);
  void SaveToFile(const std::string& FileName, const std::string& Title, const std::string& Author,
                  const std::string& Subject, const std::string& Keywords, const std::string& Creator,
                  const std::string& Producer, std::time_t CreationDate = 0);

  int PageCount() const { return int(pages.size()); }
  int CurrentPageIndex() const { return fPageIndex; }
  // Raises EVNException "Invalid page index" outside 0 .. PageCount() - 1.
  void SetCurrentPageIndex(int Value);
  int ObjectCount() const { return int(indirectObjects.size()); }

 private:
  template <class T>
  T* Register(std::unique_ptr<T> Object);
  std::string OpacityState(double Opacity, bool Stroke);

  int fPageIndex = -1;
  std::vector<TVNPDFObject*> indirectObjects;         // registration order; number = position + 1
  std::vector<std::unique_ptr<TVNPDFObject>> fOwned;  // every registered object
  std::vector<TVNPDFDictionaryObject*> pages;
  std::vector<TVNPDFStreamObject*> images;
  std::vector<TVNPDFStreamObject*> contentStreams;
  TVNPDFDictionaryObject* resources = nullptr;
  TVNPDFDictionaryObject* catalog = nullptr;
  std::vector<std::string> fonts;
  TVNPDFDictionaryObject* info = nullptr;
  bool usedStrokeTransps[256] = {};
  bool usedFillTransps[256] = {};
  std::vector<std::pair<double, double>> pagesSizes;
};

}  // namespace varnix
