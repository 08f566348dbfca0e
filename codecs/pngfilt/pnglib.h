#pragma once
// The two small interfaces through which the PNG binding reaches its library: one for reading,
// one for writing. TVNNativePngR and TVNNativePngW implement them over the system libpng.
//
// Every call that can meet a library error answers false; the library's message is then in
// ErrorMessage(). The error jump of the library never leaves these classes: each fallible call
// owns its own recovery point, and no C++ object with a destructor lives between it and the
// library call.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/VNStreams.h"

namespace varnix {

// libpng colour types.
enum : int {
  vnPngGray = 0,
  vnPngRGB = 2,
  vnPngPalette = 3,
  vnPngGrayAlpha = 4,
  vnPngRGBAlpha = 6,
};

struct TVNPngHeader {
  uint32_t Width = 0, Height = 0;
  int BitDepth = 0, ColorType = 0, Interlace = 0;
};

// A bKGD value as the file stores it (index for palette images, samples in the image's depth).
struct TVNPngColor16 {
  uint8_t Index = 0;
  uint16_t Red = 0, Green = 0, Blue = 0, Gray = 0;
};

struct TVNPngPaletteEntry {
  uint8_t Red = 0, Green = 0, Blue = 0;
};

struct TVNPngText {
  std::string Key;   // UTF-8
  std::string Text;  // UTF-8
};

class TVNLibPngR {
 public:
  virtual ~TVNLibPngR() = default;
  // Creates the reader over Stream (the read function reads exactly the requested bytes and
  // treats a short read as an error); warnings are ignored.
  virtual bool Create(TStream& Stream) = 0;
  // Size of the pieces in which image data is read; a small size lets a cut file give up fewer
  // rows.
  virtual void SetReadChunkSize(size_t Size) = 0;
  virtual bool ReadInfo() = 0;
  virtual TVNPngHeader GetIHDR() = 0;
  virtual std::vector<TVNPngText> GetText() = 0;
  virtual bool GetBackground(TVNPngColor16& Color) = 0;
  virtual std::vector<TVNPngPaletteEntry> GetPalette() = 0;
  // Alpha per palette index (palette images), or the transparent colour (others).
  virtual bool GetTRNS(std::vector<uint8_t>& Alpha, TVNPngColor16& Color) = 0;
  virtual void SetExpand() = 0;
  virtual void SetExpandGray1248() = 0;
  virtual void SetStrip16() = 0;
  virtual void SetPacking() = 0;
  virtual void SetGrayToRGB() = 0;
  virtual void SetBGR() = 0;
  virtual void SetSwap() = 0;
  virtual void SetTRNSToAlpha() = 0;
  // Number of passes (1, or 7 for Adam7).
  virtual int SetInterlaceHandling() = 0;
  virtual bool ReadUpdateInfo() = 0;
  virtual uint32_t GetXPixelsPerMeter() = 0;
  virtual uint32_t GetYPixelsPerMeter() = 0;
  virtual int GetInterlaceType() = 0;
  virtual int GetChannels() = 0;
  virtual int64_t GetRowBytes() = 0;
  // One row of the current pass; with interlacing Row must hold the row as left by the earlier
  // passes.
  virtual bool ReadRow(uint8_t* Row) = 0;
  virtual bool ReadEnd() = 0;
  virtual const std::string& ErrorMessage() const = 0;
};

class TVNLibPngW {
 public:
  virtual ~TVNLibPngW() = default;
  // Creates the writer over Stream. A short write is reported by WriteFailed().
  virtual bool Create(TStream& Stream) = 0;
  virtual bool SetPalette(const std::vector<TVNPngPaletteEntry>& Palette) = 0;
  virtual bool SetTRNS(const std::vector<uint8_t>& Alpha) = 0;
  virtual bool SetIHDR(const TVNPngHeader& Header) = 0;
  virtual bool SetPHYs(uint32_t XPixelsPerMeter, uint32_t YPixelsPerMeter) = 0;
  // Mask of PNG_FILTER_* bits.
  virtual bool SetFilter(int Filters) = 0;
  virtual bool SetBackground(const TVNPngColor16& Color) = 0;
  virtual bool SetCompressionLevel(int Level) = 0;
  virtual bool SetBGR() = 0;
  // Iso8859 marks texts whose bytes are Latin-1 (tEXt); the others are UTF-8 (iTXt).
  virtual bool SetText(const std::vector<TVNPngText>& Texts, const std::vector<bool>& Iso8859) = 0;
  virtual bool WriteInfo() = 0;
  virtual int SetInterlaceHandling() = 0;
  virtual bool WriteRow(const uint8_t* Row) = 0;
  virtual bool WriteEnd() = 0;
  virtual bool WriteFailed() const = 0;
  virtual const std::string& ErrorMessage() const = 0;
};

std::unique_ptr<TVNLibPngR> VNCreateNativePngR();
std::unique_ptr<TVNLibPngW> VNCreateNativePngW();

// PNG_FILTER_* masks, so that callers need not include the library's header.
enum : int {
  vnPngFilterNone = 0x08,
  vnPngFilterSub = 0x10,
  vnPngFilterUp = 0x20,
  vnPngFilterAvg = 0x40,
  vnPngFilterPaeth = 0x80,
  vnPngFilterAll = 0xF8,
};

}  // namespace varnix
