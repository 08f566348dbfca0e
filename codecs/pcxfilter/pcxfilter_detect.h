#pragma once
// DCX page-table test, shared by content detection, frame counting and the DCX reader.
#include <cstdint>
#include <vector>

#include "platform/VNStreams.h"

namespace varnix {

inline constexpr uint32_t DCX_MAGIC = 987654321;  // 0x3ADE68B1
inline constexpr int DCX_MAX_PAGES = 1024;

// Page offsets of the DCX file at the stream's position (relative to it): up to 1024 32-bit
// offsets after the magic, ended by a 0 entry or by the end of the data. Answers false when the
// magic is missing. The position is restored.
bool ReadDcxPageTable(TStream& Stream, std::vector<uint32_t>& Offsets);
// The magic is present and every page offset lies before the end of the data.
bool IsDcxStream(TStream& Stream);
// Number of page offsets (0 when the data is not DCX).
int CountDcxPages(TStream& Stream);

}  // namespace varnix
