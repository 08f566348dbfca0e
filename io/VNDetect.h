#pragma once
// Recognition of a format from the first bytes of its data.
#include <string>

#include "image/VNFileTypes.h"
#include "platform/VNStreams.h"

namespace varnix {

// Format of the data from the stream's current position (the start of the image), or ioUnknown.
// The position is the same afterwards. Never raises.
TIOFileType VNDetectStreamType(TStream& Stream);

// Format of a file. Policy 0: the content decides; 1: the content must agree with the extension;
// 2: the content decides, and the extension when the content gives nothing. Only regular files
// are opened. Never raises.
TIOFileType VNDetectFileType(const std::string& FileName, int Policy);

// The individual content tests, each reading from the stream's position and putting it back.
// Exposed for the codecs and the tests; they may raise on read errors.
namespace detect {
bool IsTIFF(TStream& Stream);
bool IsRawLikeTIFF(TStream& Stream);
bool IsHDPhoto(TStream& Stream);
bool IsCameraRawHeader(TStream& Stream);
bool IsPNG(TStream& Stream);
bool IsDICOM(TStream& Stream);
bool IsICO(TStream& Stream);
bool IsCUR(TStream& Stream);
bool IsTGA(TStream& Stream);
bool IsPXM(TStream& Stream);
bool IsJP2(TStream& Stream);
bool IsJ2K(TStream& Stream);
bool IsAVI(TStream& Stream);
bool IsDCX(TStream& Stream);
bool IsWMF(TStream& Stream);
bool IsEMF(TStream& Stream);
bool IsPSD(TStream& Stream);
bool IsVectorObjects(TStream& Stream);
bool IsLayeredImage(TStream& Stream);
bool IsVectorAdvanced(TStream& Stream);
bool IsJPEG(TStream& Stream);
bool IsPDF(TStream& Stream);
bool IsSVG(TStream& Stream);
bool IsWebP(TStream& Stream);
bool IsArchive(TStream& Stream);
}  // namespace detect

}  // namespace varnix
