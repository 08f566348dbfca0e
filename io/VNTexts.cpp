/*
 * Maps text numbers and error codes to fixed English strings and fills in a number where the text
 * has a place for it. An unknown text number gives an empty string, while an unknown error code
 * still gives a message that carries Number. VNRaiseError throws that message as an EVNException.
 */
#include "io/VNTexts.h"

#include "platform/VNBase.h"

namespace varnix {

std::string VNGetText(int Id) {
  switch (Id) {
    case vnmsgAllImageFiles: return "All Image Files";
    case vnmsgAllFiles: return "All Files";
    case vnmsgSaveContactSheets: return "Save Contact Sheets";
    case vnmsgPage: return "Page %d";
    case vnmsgPixels: return "pixels";
    case vnmsgColors: return "colors";
    case vnmsgSixteenMillion: return "16 Million";
    default: return std::string();
  }
}

std::string VNFormatText(const std::string& Fmt, int64_t Value) {
  // Only the first mark is replaced, and + 2 skips its two characters: "Page %d" with 7 gives
  // "Page 7". Without a mark the text comes back unchanged and Value is dropped.
  const auto pos = Fmt.find("%d");
  if (pos == std::string::npos) return Fmt;
  return Fmt.substr(0, pos) + std::to_string(Value) + Fmt.substr(pos + 2);
}

std::string VNErrorText(int Code, int64_t Number) {
  switch (Code) {
    case vnerrRead: return "Read Error";
    case vnerrWrite: return "Write Error";
    case vnerrInvalidSource: return "Invalid Source";
    case vnerrInvalidDestination: return "Invalid Destination";
    case vnerrIndexOutOfBounds: return VNFormatText("Index out of bounds (%d)", Number);
    case vnerrBitmapUnavailable: return "Bitmap is unavailable";
    case vnerrImageLayersOnly: return "Method only supported for image layers";
    case vnerrCorruptStream: return "File stream is corrupt";
    case vnerrGraphicsObject: return VNFormatText("Error creating GDI+ object (#%d)", Number);
    case vnerrRepositionTable: return VNFormatText("Unable to reposition table (%d)", Number);
    case vnerrPixelFormat: return "Unsupported pixel format";
    case vnerrVectorModule: return "DODavu is Unavailable";
    default: return VNFormatText("Unexpected Error (#%d)", Number);
  }
}

void VNRaiseError(int Code, int64_t Number) { throw EVNException(VNErrorText(Code, Number)); }

}  // namespace varnix
