#pragma once
// JPEG reading and writing over the system's IJG-interface library (libjpeg-turbo): markers,
// ICC profile, IPTC, EXIF (through the TIFF directory reader), XMP, resolution, the five colour
// spaces, DCT scaling by 1/2, 1/4 and 1/8, the EXIF thumbnail and the EXIF orientation.
#include <cstdint>

#include "image/VNDefs.h"
#include "io/VNProgress.h"
#include "platform/VNStreams.h"

namespace varnix {

class TVNBitmap;
class TIOParams;
struct TVNCodecCall;

// Decodes the JPEG data found within the first 150 bytes from the stream's position into Bitmap
// and fills Params. Answers the number of lines decoded.
//  TableStream: optional stream holding a tables-only header, read first (JPEG data with
//    separate tables, as other containers store it);
//  NativePixelFormat: gray files give vn8g and CMYK/YCCK files vnCMYK (else always vn24RGB);
//  LineLimit: -1 = all lines;
//  ReadICCProfile: collect the APP2 ICC chunks into Params.InputICCProfile;
//  ApplyColorManagement: drop the ICC markers when the pixels were transformed;
//  InvertCMYK: invert CMYK bytes before they are converted to RGB;
//  ReadMetaData: parse IPTC, EXIF, XMP and annotation markers (with Params.GetMetaData);
//  RawYCbCr: deliver YCbCr samples unconverted;
//  ParamsOnly: fill Params only.
// Bad data, a libjpeg error or fewer lines than asked set *Progress.Aborting; what was decoded
// stays in the bitmap (undecoded rows are zero).
int LoadJpegImage(TStream& Stream, TStream* TableStream, TVNBitmap& Bitmap, bool NativePixelFormat, int LineLimit,
                  bool ReadICCProfile, bool ApplyColorManagement, bool InvertCMYK, bool ReadMetaData, bool RawYCbCr,
                  bool ParamsOnly, TProgressRec& Progress, TIOParams& Params);

// Encodes Bitmap with the choices in Params (colour space, quality, DCT method, Huffman
// optimisation, smoothing, chroma subsampling, progression, density, ICC profile and the marker
// list). An empty bitmap, a libjpeg error or a short write set *Progress.Aborting.
void SaveJpegImage(TStream& Stream, TVNBitmap& Bitmap, TIOParams& Params, TProgressRec& Progress);

// What the save core does before SaveJpegImage: a bitmap that is neither vn1g nor vn24RGB is
// converted to vn24RGB in place, and the IPTC, XMP and annotation markers of the list are
// rebuilt from Params (the EXIF marker is written back as it was read).
void PrepareJpegSave(TVNBitmap& Bitmap, TIOParams& Params);

// Turns Bitmap (vn8g, vn24RGB, vnCMYK or any byte-sized format) so that it displays upright for
// the EXIF orientation 2..8; other values leave it as it is. Answers whether it was turned.
bool VNApplyOrientation(TVNBitmap& Bitmap, int Orientation);

// Rewrite the EXIF block (APP1 "Exif", built from the params' EXIF fields; removed when the params
// hold no EXIF data) or the IPTC block (APP13) of the JPEG file that fills the stream, without
// decoding the picture (jpeginject.cpp). Answer false when the file's segments cannot be followed.
bool InjectJpegExifBlock(TStream& Stream, TIOParams& Params);
bool InjectJpegIptcBlock(TStream& Stream, TIOParams& Params);

// Adapters of the load/save component (registered in jpegfilt_codec.cpp).
void JpegCodecRead(TVNCodecCall& Call);
void JpegCodecWrite(TVNCodecCall& Call);
void JpegCodecInjectEXIF(TVNCodecCall& Call);
void JpegCodecInjectIPTC(TVNCodecCall& Call);

// The signature of the library's own annotation block in an APP1 marker (the block follows it).
inline constexpr char kVarnixAnnotSignature[] = "VarnixAnnot";  // with its terminating 0 byte
// The XMP namespace identifier with its terminating 0 byte (29 bytes).
inline constexpr char kXMPNamespace[] = "http://ns.adobe.com/xap/1.0/";

}  // namespace varnix
