#pragma once
// Writing a file so that a failure never leaves half of it behind.
#include <functional>
#include <string>

namespace varnix {

class TStream;

// Runs Write on a stream for FileName and keeps what it wrote only when it answers true (and did
// not raise). A regular file, or a name not taken yet, gets a temporary sibling that replaces it
// at the end, keeping its permissions. A link is followed: its target is replaced in the target's
// own folder and the link stays (also a link to a name not made yet). Anything else that exists
// under the name (a device, a FIFO, a terminal) is never replaced: the finished bytes are written
// into it. Answers whether the file was written; raises EFOpenError or EInOutError when the
// target cannot be created or written.
bool VNReplaceFile(const std::string& FileName, const std::function<bool(TStream&)>& Write);

}  // namespace varnix
