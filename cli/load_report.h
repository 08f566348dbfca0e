#pragma once
// Loading one file for the subcommands, with a one-line reason when it fails.
#include <string>

#include "io/VNVarnixIO.h"

namespace varnix::cli {

// Loads FileName into Io by extension, then by content. Answers false with Error set to a short
// reason (missing file, unknown format, reader not built, damaged data, the system's message).
bool LoadForCommand(TVarnixIO& Io, const std::string& FileName, std::string& Error);

// Name of a format for messages: its full name from the format table, else "format N".
std::string FormatName(TIOFileType FileType);

}  // namespace varnix::cli
