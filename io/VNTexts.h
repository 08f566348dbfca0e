#pragma once
// The library's English interface texts by number, and its error texts by code.
#include <cstdint>
#include <string>

namespace varnix {

// Numbers of the interface texts the library uses.
enum : int {
  vnmsgAllImageFiles = 133,
  vnmsgAllFiles = 135,
  vnmsgSaveContactSheets = 323,
  vnmsgPage = 324,           // "Page %d"
  vnmsgPixels = 360,         // the word for pixels in size descriptions
  vnmsgColors = 361,         // the word for colours in depth descriptions
  vnmsgSixteenMillion = 362  // 2^24 colours written out
};

// The interface text with that number; empty for a number the table does not hold.
std::string VNGetText(int Id);

// Fills the first "%d" of Fmt with Value (texts such as "Page %d").
std::string VNFormatText(const std::string& Fmt, int64_t Value);

// Error codes of the library (the numbers of VNErrorText).
enum : int {
  vnerrRead = 0,
  vnerrWrite = 1,
  vnerrInvalidSource = 2,
  vnerrInvalidDestination = 3,
  vnerrIndexOutOfBounds = 4,   // takes a number
  vnerrBitmapUnavailable = 5,
  vnerrImageLayersOnly = 6,
  vnerrCorruptStream = 7,
  vnerrGraphicsObject = 8,     // takes a number
  vnerrRepositionTable = 9,    // takes a number
  vnerrPixelFormat = 10,
  vnerrVectorModule = 12
  // any other code: "Unexpected Error (#%d)" with Number
};

// The error text of a code, with Number filled in where the text takes one.
std::string VNErrorText(int Code, int64_t Number = 0);

// Raises EVNException with VNErrorText(Code, Number).
[[noreturn]] void VNRaiseError(int Code, int64_t Number = 0);

}  // namespace varnix
