#pragma once
// Loading one file for the subcommands, with a one-line reason when it fails.
#include <exception>
#include <string>

#include "io/VNVarnixIO.h"

namespace varnix::cli {

// Loads FileName into Io by extension, then by content. Answers false with Error set to a short
// reason (missing file, unknown format, reader not built, damaged data, the system's message).
bool LoadForCommand(TVarnixIO& Io, const std::string& FileName, std::string& Error);

// Reads only the parameters of FileName into Io.Params() (by extension, then by content): no pixel
// is decoded or allocated, except for GIF files, whose size comes from composing their frames.
// Refuses an image beyond the pixel limit like a load would. Answers false with Error set as
// LoadForCommand does.
bool ReadParamsForCommand(TVarnixIO& Io, const std::string& FileName, std::string& Error);

// The message of an error raised by a load, with how to raise the pixel limit when that was hit.
std::string LoadErrorText(const std::exception& E);

// Name of a format for messages: its full name from the format table, else "format N".
std::string FormatName(TIOFileType FileType);

}  // namespace varnix::cli
