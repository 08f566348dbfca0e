#pragma once
// TIOParams: the per-image parameter record. Readers fill it with what they learn about an image;
// writers take every choice they have to make from it.
//
// Accessor style (one rule for every field):
//  - a property P is read with P() and written with SetP(value);
//  - an indexed property P[i] is P(i) / SetP(i, value); an index out of range reads as the
//    empty value and is not written;
//  - a container (lists, dictionary, ICC profiles, DICOM tags, annotations, markers) is reached
//    by reference through P() and edited in place; it has no setter;
//  - aliases share storage with the field they alias: the ImageIndex family (TIFF_, GIF_, ICO_,
//    CUR_ImageIndex), the ImageCount family (TIFF_, GIF_ImageCount, AVI_, MEDIAFILE_FrameCount),
//    TIFF_Orientation / EXIF_Orientation, JPEG_OriginalWidth/Height, HDP_ImageQuality/Lossless.
//    So after any setter call all members of a family hold the same value.
//  - setters with side effects are written out below the field lists; all others are generated
//    from the lists, which also drive defaults, Assign and the stream form.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/VNContainers.h"
#include "image/VNDefs.h"
#include "image/VNFileTypes.h"
#include "image/VNParamTypes.h"
#include "platform/VNBase.h"
#include "platform/VNStreams.h"

namespace varnix {

class TVNBitmap;

// What a load/save component that owns a record offers it. image/ cannot see the component
// (it lives above), so the component implements this small interface.
class TIOParamsOwner {
 public:
  virtual ~TIOParamsOwner() = default;
  // The bitmap whose size gives the record's default Width and Height (nullptr = none). Also
  // called from the record's constructor: an owner that builds its record in its member
  // initialisers declares its bitmap member first (or answers nullptr until it exists).
  virtual TVNBitmap* ParamsBitmap() = 0;
  // The record's DPI changed: a component attached to a view refreshes it.
  virtual void ParamsDpiChanged() {}
  // ImageIndex changed: a component attached to a document viewer shows that page.
  virtual void ParamsImageIndexChanged(int /*ImageIndex*/) {}
};

// Interface texts used by ImageInfoStr.
enum TIOParamsText : uint8_t { vnptPixels, vnptColors, vnptSixteenMillion };

// Hooks filled by the layers above (the format table and the interface-text table). Without
// them the record uses its own table of the built-in formats and English texts.
struct TIOParamsHooks {
  // Full name and suitable extension (lower case) of a format; false when it has no entry.
  std::function<bool(TIOFileType FileType, std::string& FullName, std::string& SuitableExtension)> FormatInfo;
  std::function<std::string(TIOParamsText Text)> Text;
  std::function<bool()> LanguageIsEnglish;
};
TIOParamsHooks& VNParamsHooks();

// The built-in answer of FormatInfo, used when no hook is set.
bool VNBuiltinFormatInfo(TIOFileType FileType, std::string& FullName, std::string& SuitableExtension);

// An EXIF rational; a denominator of 0 means "absent".
struct TVNRational {
  int64_t Numerator = 0;
  int64_t Denominator = 0;
  bool operator==(const TVNRational&) const = default;
};

// Date-time helpers in the toolkit encoding (days since 1899-12-30).
TDateTime VNEncodeDateTime(int Year, int Month, int Day, int Hour = 0, int Minute = 0, int Second = 0);
bool VNDecodeDateTime(TDateTime Value, int& Year, int& Month, int& Day, int& Hour, int& Minute, int& Second);
// Today's local date without time.
TDateTime VNDate();

// ---------------------------------------------------------------------------------------------
// Field lists. F = plain field, S = stored field whose setter is written by hand, A = indexed
// field (element type, name, count, default element), C = container. Defaults are expressions
// evaluated inside SetDefaultParams / ResetEXIF, where `d` names the global TIOParamDefaults.
// The lists are in the order SetDefaultParams applies them.

#define VN_PARAMS_COMMON(F, S, A, C)                                     \
  F(std::string, Filename, std::string())                                \
  F(TIOFileType, FileType, ioUnknown)                                    \
  F(int, BitsPerSample, 8)                                               \
  F(int, SamplesPerPixel, 3)                                             \
  F(int, Width, OwnerImageWidth())                                       \
  F(int, Height, OwnerImageHeight())                                     \
  F(int, OriginalWidth, 0)                                               \
  F(int, OriginalHeight, 0)                                              \
  S(int, DpiX, DefaultDpiFor(fDpiX, true))                               \
  S(int, DpiY, DefaultDpiFor(fDpiY, false))                              \
  F(bool, AutoScaleImport, false)                                        \
  F(int, LoadToWidth, 0)                                                 \
  F(int, LoadToHeight, 0)                                                \
  S(int, ImageIndex, 0)                                                  \
  S(int, ImageCount, 0)                                                  \
  S(bool, GetThumbnail, false)                                           \
  F(bool, GetMetaData, true)                                             \
  F(bool, IsResource, false)                                             \
  S(bool, EnableAdjustOrientation, d.EnableAdjustOrientation)            \
  S(double, ImageQuality, d.JPEG_Quality / 100.0)                        \
  F(bool, Lossless, false)                                               \
  F(bool, NativePixelFormat, false)                                      \
  C(TVNDictionary, Dict)                                                 \
  F(double, AVI_FrameDelayTime, 0.0)                                     \
  F(double, MEDIAFILE_FrameDelayTime, 0.0)

#define VN_PARAMS_GIF(F, S, A, C)                                        \
  F(std::string, GIF_Version, std::string("GIF89a"))                     \
  F(int, GIF_XPos, 0)                                                    \
  F(int, GIF_YPos, 0)                                                    \
  F(int, GIF_DelayTime, 0)                                               \
  F(bool, GIF_FlagTranspColor, false)                                    \
  F(TRGB, GIF_TranspColor, CreateRGB(0, 0, 0))                           \
  F(bool, GIF_Interlaced, false)                                         \
  F(int, GIF_WinWidth, 0)                                                \
  F(int, GIF_WinHeight, 0)                                               \
  F(TRGB, GIF_Background, CreateRGB(0, 0, 0))                            \
  F(int, GIF_Ratio, 0)                                                   \
  C(TVNStringList, GIF_Comments)                                         \
  F(TVNGIFAction, GIF_Action, ioGIF_DrawBackground)                      \
  F(bool, GIF_RAWLoad, false)

#define VN_PARAMS_TIFF(F, S, A, C)                                       \
  F(TIOTIFFCompression, TIFF_Compression, ioTIFF_UNCOMPRESSED)           \
  F(int, TIFF_SubIndex, -1)                                              \
  F(TIOTIFFPhotometInterpret, TIFF_PhotometInterpret, ioTIFF_RGB)        \
  F(int, TIFF_PlanarConf, 1)                                             \
  F(int, TIFF_NewSubfileType, 0)                                         \
  F(int, TIFF_XPos, 0)                                                   \
  F(int, TIFF_YPos, 0)                                                   \
  F(int, TIFF_GetTile, -1)                                               \
  F(std::string, TIFF_DocumentName, std::string())                       \
  F(std::string, TIFF_ImageDescription, std::string())                   \
  F(std::string, TIFF_PageName, std::string())                           \
  F(int, TIFF_PageNumber, -1)                                            \
  F(int, TIFF_PageCount, -1)                                             \
  F(bool, TIFF_EnableAdjustOrientation, d.EnableAdjustOrientation)       \
  F(int, TIFF_JPEGQuality, d.JPEG_Quality)                               \
  F(TIOJPEGColorspace, TIFF_JPEGColorSpace, ioJPEG_YCbCr)                \
  F(int, TIFF_ZIPCompression, 1)                                         \
  F(int, TIFF_StripCount, 0)                                             \
  F(int, TIFF_FillOrder, 1)                                              \
  F(TIOByteOrder, TIFF_ByteOrder, ioLittleEndian)                        \
  C(std::vector<uint8_t>, TIFF_PhotoshopImageResources)                  \
  F(bool, TIFF_BigTIFF, false)                                           \
  F(bool, TIFF_Normalize32fImages, true)

#define VN_PARAMS_JPEG(F, S, A, C)                                       \
  F(TIOJPEGColorspace, JPEG_ColorSpace, ioJPEG_YCbCr)                    \
  F(int, JPEG_Quality, d.JPEG_Quality)                                   \
  F(TIOJPEGDctMethod, JPEG_DCTMethod, d.JPEG_DCTMethod)                  \
  F(TIOJPEGCromaSubsampling, JPEG_CromaSubsampling, ioJPEG_HIGH)         \
  F(bool, JPEG_OptimalHuffman, false)                                    \
  F(int, JPEG_Smooth, 0)                                                 \
  F(bool, JPEG_Progressive, false)                                       \
  F(TIOJPEGScale, JPEG_Scale, d.JPEG_Scale)                              \
  C(TVNMarkerList, JPEG_MarkerList)                                      \
  F(int, JPEG_Scale_Used, 1)                                             \
  F(int, JPEG_WarningTot, 0)                                             \
  F(int, JPEG_WarningCode, 0)                                            \
  F(bool, JPEG_EnableAdjustOrientation, d.EnableAdjustOrientation)       \
  S(bool, JPEG_GetExifThumbnail, false)

#define VN_PARAMS_J2000(F, S, A, C)                                      \
  F(TIOJ2000ColorSpace, J2000_ColorSpace, ioJ2000_RGB)                   \
  F(double, J2000_Rate, 0.95)                                            \
  F(TIOJ2000ScalableBy, J2000_ScalableBy, ioJ2000_Rate)                  \
  F(int, J2000_SubSamplingH, 1)                                          \
  F(int, J2000_SubSamplingV, 1)                                          \
  F(int, J2000_Reduce, 0)                                                \
  F(double, J2000_Quality, 100.0)

#define VN_PARAMS_BMP(F, S, A, C)                                        \
  F(TIOBMPVersion, BMP_Version, ioBMP_BM3)                               \
  F(TIOBMPCompression, BMP_Compression, ioBMP_UNCOMPRESSED)              \
  F(bool, BMP_HandleTransparency, false)

#define VN_PARAMS_PCX(F, S, A, C)                                        \
  F(int, PCX_Version, 5)                                                 \
  F(TIOPCXCompression, PCX_Compression, ioPCX_RLE)

#define VN_PARAMS_ICO(F, S, A, C)                                        \
  F(TRGB, ICO_Background, CreateRGB(255, 255, 255))                      \
  F(TIOICOFormat, ICO_Format, vnifICO)                                   \
  A(TIOICOSize, ICO_Sizes, IOICO_MAXIMAGES, TIOICOSize())                \
  A(int, ICO_BitCount, IOICO_MAXIMAGES, 0)

#define VN_PARAMS_CUR(F, S, A, C)                                        \
  F(TRGB, CUR_Background, CreateRGB(255, 255, 255))                      \
  F(int, CUR_XHotSpot, 0)                                                \
  F(int, CUR_YHotSpot, 0)

#define VN_PARAMS_PNG(F, S, A, C)                                        \
  F(bool, PNG_Interlaced, false)                                         \
  F(TRGB, PNG_Background, CreateRGB(0, 0, 0))                            \
  F(TIOPNGFilter, PNG_Filter, ioPNG_FILTER_NONE)                         \
  F(int, PNG_Compression, 5)                                             \
  C(TVNStringList, PNG_TextKeys)                                         \
  C(TVNStringList, PNG_TextValues)                                       \
  C(TVNStringList, PNG_Chunks)

#define VN_PARAMS_DICOM(F, S, A, C)                                      \
  C(TVNDicomTags, DICOM_Tags)                                            \
  F(double, DICOM_WindowCenterOffset, 0.0)                               \
  F(TVNDicomRange, DICOM_Range, d.DICOM_Range)                           \
  F(double, DICOM_RescaleIntercept, 0.0)                                 \
  F(double, DICOM_RescaleSlope, 1.0)                                     \
  F(TVNDicomCompression, DICOM_Compression, vndcUncompressed)            \
  F(bool, DICOM_ContainsImage, true)                                     \
  F(int, DICOM_JPEGQuality, d.JPEG_Quality)                              \
  F(double, DICOM_J2000Rate, 0.07)                                       \
  F(double, DICOM_WindowCenter, 0.0)                                     \
  F(double, DICOM_WindowWidth, 0.0)                                      \
  F(bool, DICOM_RangeAdjusted, false)

#define VN_PARAMS_PSD(F, S, A, C)                                        \
  F(bool, PSD_LoadLayers, d.PSD_LoadLayers)                              \
  F(bool, PSD_ReplaceLayers, true)                                       \
  F(bool, PSD_HasPremultipliedAlpha, false)                              \
  F(bool, PSD_HasMergedImage, true)                                      \
  F(bool, PSD_LargeDocumentFormat, false)                                \
  F(std::string, PSD_SelectLayer, std::string())

#define VN_PARAMS_TGA(F, S, A, C)                                        \
  F(int, TGA_XPos, 0)                                                    \
  F(int, TGA_YPos, 0)                                                    \
  F(bool, TGA_Compressed, true)                                          \
  F(std::string, TGA_Descriptor, std::string())                          \
  F(std::string, TGA_Author, std::string())                              \
  F(TDateTime, TGA_Date, VNDate())                                       \
  F(std::string, TGA_ImageName, std::string())                           \
  F(TRGB, TGA_Background, CreateRGB(0, 0, 0))                            \
  F(double, TGA_AspectRatio, 1.0)                                        \
  F(double, TGA_Gamma, 2.2)                                              \
  F(bool, TGA_GrayLevel, false)

#define VN_PARAMS_IPTC(F, S, A, C) C(TVNIPTCInfoList, IPTC_Info)

#define VN_PARAMS_PXM(F, S, A, C) C(TVNStringList, PXM_Comments)

// EXIF defaults are the reset values of ResetEXIF: texts empty; resolutions, resolution unit and
// GPS numbers 0; other numbers -1 (absent); brightness, exposure bias and maximum aperture -1000
// because they can be negative. The orientation resets to 1 (upright), the TIFF default it shares.
#define VN_PARAMS_EXIF(F, S, A, C)                                       \
  F(bool, EXIF_HasEXIFData, false)                                       \
  C(TVNTagList, EXIF_Tags)                                               \
  C(TVNMakerNote, EXIF_MakerNote)                                        \
  F(std::string, EXIF_ImageDescription, std::string())                   \
  F(std::string, EXIF_Make, std::string())                               \
  F(std::string, EXIF_Model, std::string())                              \
  S(int, EXIF_Orientation, 1)                                            \
  S(double, EXIF_XResolution, 0.0)                                       \
  S(double, EXIF_YResolution, 0.0)                                       \
  F(int, EXIF_ResolutionUnit, 0)                                         \
  F(std::string, EXIF_Software, std::string())                           \
  F(std::string, EXIF_Artist, std::string())                             \
  F(std::string, EXIF_DateTime, std::string())                           \
  A(double, EXIF_WhitePoint, 2, -1.0)                                    \
  A(double, EXIF_PrimaryChromaticities, 6, -1.0)                         \
  A(double, EXIF_YCbCrCoefficients, 3, -1.0)                             \
  F(int, EXIF_YCbCrPositioning, -1)                                      \
  A(double, EXIF_ReferenceBlackWhite, 6, -1.0)                           \
  F(std::string, EXIF_Copyright, std::string())                          \
  F(double, EXIF_ExposureTime, -1.0)                                     \
  F(double, EXIF_FNumber, -1.0)                                          \
  F(int, EXIF_ExposureProgram, -1)                                       \
  A(int, EXIF_ISOSpeedRatings, 3, -1)                                    \
  F(std::string, EXIF_ExifVersion, std::string())                        \
  F(std::string, EXIF_DateTimeOriginal, std::string())                   \
  F(std::string, EXIF_DateTimeDigitized, std::string())                  \
  F(double, EXIF_CompressedBitsPerPixel, -1.0)                           \
  F(double, EXIF_ShutterSpeedValue, -1.0)                                \
  F(double, EXIF_ApertureValue, -1.0)                                    \
  F(double, EXIF_BrightnessValue, -1000.0)                               \
  F(double, EXIF_ExposureBiasValue, -1000.0)                             \
  F(double, EXIF_MaxApertureValue, -1000.0)                              \
  F(double, EXIF_SubjectDistance, -1.0)                                  \
  F(int, EXIF_MeteringMode, -1)                                          \
  F(int, EXIF_LightSource, -1)                                           \
  F(int, EXIF_Flash, -1)                                                 \
  F(double, EXIF_FocalLength, -1.0)                                      \
  F(std::string, EXIF_SubsecTime, std::string())                         \
  F(std::string, EXIF_SubsecTimeOriginal, std::string())                 \
  F(std::string, EXIF_SubsecTimeDigitized, std::string())                \
  F(std::string, EXIF_FlashPixVersion, std::string())                    \
  F(int, EXIF_ColorSpace, -1)                                            \
  F(int, EXIF_ExifImageWidth, -1)                                        \
  F(int, EXIF_ExifImageHeight, -1)                                       \
  F(std::string, EXIF_RelatedSoundFile, std::string())                   \
  F(double, EXIF_FocalPlaneXResolution, -1.0)                            \
  F(double, EXIF_FocalPlaneYResolution, -1.0)                            \
  F(int, EXIF_FocalPlaneResolutionUnit, -1)                              \
  F(double, EXIF_ExposureIndex, -1.0)                                    \
  F(int, EXIF_SensingMethod, -1)                                         \
  F(int, EXIF_FileSource, -1)                                            \
  F(int, EXIF_SceneType, -1)                                             \
  F(std::string, EXIF_UserComment, std::string())                        \
  F(std::string, EXIF_UserCommentCode, std::string())                    \
  F(int, EXIF_XPRating, -1)                                              \
  F(std::string, EXIF_XPTitle, std::string())                            \
  F(std::string, EXIF_XPComment, std::string())                          \
  F(std::string, EXIF_XPAuthor, std::string())                           \
  F(std::string, EXIF_XPKeywords, std::string())                         \
  F(std::string, EXIF_XPSubject, std::string())                          \
  F(int, EXIF_ExposureMode, -1)                                          \
  F(int, EXIF_WhiteBalance, -1)                                          \
  F(double, EXIF_DigitalZoomRatio, -1.0)                                 \
  F(int, EXIF_FocalLengthIn35mmFilm, -1)                                 \
  F(int, EXIF_SceneCaptureType, -1)                                      \
  F(int, EXIF_GainControl, -1)                                           \
  F(int, EXIF_Contrast, -1)                                              \
  F(int, EXIF_Saturation, -1)                                            \
  F(int, EXIF_Sharpness, -1)                                             \
  F(int, EXIF_SubjectDistanceRange, -1)                                  \
  F(std::string, EXIF_ImageUniqueID, std::string())                      \
  F(std::string, EXIF_CameraOwnerName, std::string())                    \
  F(std::string, EXIF_BodySerialNumber, std::string())                   \
  F(std::string, EXIF_LensMake, std::string())                           \
  F(std::string, EXIF_LensModel, std::string())                          \
  F(std::string, EXIF_LensSerialNumber, std::string())                   \
  F(double, EXIF_Gamma, -1.0)                                            \
  A(int, EXIF_SubjectArea, 4, -1)                                        \
  F(int, EXIF_SubjectLocationX, -1)                                      \
  F(int, EXIF_SubjectLocationY, -1)                                      \
  F(std::string, EXIF_GPSVersionID, std::string())                       \
  F(std::string, EXIF_GPSLatitudeRef, std::string())                     \
  F(double, EXIF_GPSLatitudeDegrees, 0.0)                                \
  F(double, EXIF_GPSLatitudeMinutes, 0.0)                                \
  F(double, EXIF_GPSLatitudeSeconds, 0.0)                                \
  F(std::string, EXIF_GPSLongitudeRef, std::string())                    \
  F(double, EXIF_GPSLongitudeDegrees, 0.0)                               \
  F(double, EXIF_GPSLongitudeMinutes, 0.0)                               \
  F(double, EXIF_GPSLongitudeSeconds, 0.0)                               \
  F(std::string, EXIF_GPSAltitudeRef, std::string())                     \
  F(double, EXIF_GPSAltitude, 0.0)                                       \
  F(double, EXIF_GPSTimeStampHour, 0.0)                                  \
  F(double, EXIF_GPSTimeStampMinute, 0.0)                                \
  F(double, EXIF_GPSTimeStampSecond, 0.0)                                \
  F(std::string, EXIF_GPSSatellites, std::string())                      \
  F(std::string, EXIF_GPSStatus, std::string())                          \
  F(std::string, EXIF_GPSMeasureMode, std::string())                     \
  F(double, EXIF_GPSDOP, 0.0)                                            \
  F(std::string, EXIF_GPSSpeedRef, std::string())                        \
  F(double, EXIF_GPSSpeed, 0.0)                                          \
  F(std::string, EXIF_GPSTrackRef, std::string())                        \
  F(double, EXIF_GPSTrack, 0.0)                                          \
  F(std::string, EXIF_GPSImgDirectionRef, std::string())                 \
  F(double, EXIF_GPSImgDirection, 0.0)                                   \
  F(std::string, EXIF_GPSMapDatum, std::string())                        \
  F(std::string, EXIF_GPSDestLatitudeRef, std::string())                 \
  F(double, EXIF_GPSDestLatitudeDegrees, 0.0)                            \
  F(double, EXIF_GPSDestLatitudeMinutes, 0.0)                            \
  F(double, EXIF_GPSDestLatitudeSeconds, 0.0)                            \
  F(std::string, EXIF_GPSDestLongitudeRef, std::string())                \
  F(double, EXIF_GPSDestLongitudeDegrees, 0.0)                           \
  F(double, EXIF_GPSDestLongitudeMinutes, 0.0)                           \
  F(double, EXIF_GPSDestLongitudeSeconds, 0.0)                           \
  F(std::string, EXIF_GPSDestBearingRef, std::string())                  \
  F(double, EXIF_GPSDestBearing, 0.0)                                    \
  F(std::string, EXIF_GPSDestDistanceRef, std::string())                 \
  F(double, EXIF_GPSDestDistance, 0.0)                                   \
  F(std::string, EXIF_GPSDateStamp, std::string())                       \
  F(std::string, EXIF_InteropIndex, std::string())                       \
  F(std::string, EXIF_InteropVersion, std::string())

#define VN_PARAMS_PS(F, S, A, C)                                         \
  F(int, PS_PaperWidth, 595)                                             \
  F(int, PS_PaperHeight, 842)                                            \
  F(TIOPSCompression, PS_Compression, ioPS_G4FAX)                        \
  F(std::string, PS_Title, std::string("No Title"))

#define VN_PARAMS_PDF(F, S, A, C)                                        \
  F(int, PDF_PaperWidth, 595)                                            \
  F(int, PDF_PaperHeight, 842)                                           \
  F(int, PDF_PageMargin, 0)                                              \
  F(TIOPDFImageOptions, PDF_ImageOptions, TIOPDFImageOptions())          \
  F(TIOPDFCompression, PDF_Compression, ioPDF_G4FAX)                     \
  F(std::string, PDF_Title, std::string())                               \
  F(std::string, PDF_Author, std::string())                              \
  F(std::string, PDF_Subject, std::string())                             \
  F(std::string, PDF_Keywords, std::string())                            \
  F(std::string, PDF_Creator, std::string())                             \
  F(std::string, PDF_Producer, std::string())                            \
  F(std::string, PDF_CreateDate, std::string())                          \
  F(std::string, PDF_ModifyDate, std::string())                          \
  F(std::string, PDF_FileVersion, std::string())

#define VN_PARAMS_ANNOT(F, S, A, C)                                      \
  C(TVNImagingAnnot, ImagingAnnot)                                       \
  C(TVNVarnixAnnot, VarnixAnnot)

#define VN_PARAMS_ICC(F, S, A, C)                                        \
  C(TVNICC, InputICCProfile)                                             \
  C(TVNICC, OutputICCProfile)                                            \
  C(TVNICC, DefaultICCProfile)

#define VN_PARAMS_RAW(F, S, A, C)                                        \
  F(bool, RAW_HalfSize, d.RAW_HalfSize)                                  \
  F(double, RAW_Gamma, 2.222)                                            \
  F(double, RAW_GammaToeSlope, 4.5)                                      \
  F(double, RAW_Bright, 1.0)                                             \
  F(bool, RAW_AutoBright, true)                                          \
  F(TVNRAWHighlight, RAW_Highlight, vnRAWHighlightClip)                  \
  F(double, RAW_RedScale, 1.0)                                           \
  F(double, RAW_BlueScale, 1.0)                                          \
  F(TVNRAWInterpolation, RAW_Interpolation, d.RAW_Interpolation)         \
  F(bool, RAW_QuickInterpolate, d.RAW_QuickInterpolate)                  \
  F(bool, RAW_UseAutoWB, d.RAW_UseAutoWB)                                \
  F(bool, RAW_UseCameraWB, d.RAW_UseCameraWB)                            \
  F(bool, RAW_FourColorRGB, false)                                       \
  F(TVNRAWColorSpace, RAW_OutputColorSpace, vnrcsSRGB)                   \
  F(bool, RAW_GetEmbeddedJpeg, d.RAW_GetEmbeddedJpeg)                    \
  F(int, RAW_EmbeddedJpegMinWidth, d.RAW_EmbeddedJpegMinWidth)           \
  F(int, RAW_EmbeddedJpegMinHeight, d.RAW_EmbeddedJpegMinHeight)         \
  F(TVNRAWEmbeddedJpegLoading, RAW_EmbeddedJpegLoading, d.RAW_EmbeddedJpegLoading) \
  A(double, RAW_UserWhiteBalance, 4, 0.0)                                \
  F(std::string, RAW_Camera, std::string())                              \
  F(bool, RAW_GetExifThumbnail, false)                                   \
  F(bool, RAW_AutoAdjustColors, d.RAW_AutoAdjustColors)                  \
  F(std::string, RAW_ExtraParams, std::string())                         \
  F(bool, RAW_FallbackToEmbeddedJpeg, true)

#define VN_PARAMS_BMPRAW(F, S, A, C)                                     \
  F(TIOBMPRAWChannelOrder, BMPRAW_ChannelOrder, coRGB)                   \
  F(TIOBMPRAWPlanes, BMPRAW_Planes, plInterleaved)                       \
  F(int, BMPRAW_RowAlign, 8)                                             \
  F(int, BMPRAW_HeaderSize, 0)                                           \
  F(TIOBMPRAWDataFormat, BMPRAW_DataFormat, dfBinary)

#define VN_PARAMS_XMP(F, S, A, C) F(std::string, XMP_Info, std::string())

#define VN_PARAMS_VNN(F, S, A, C)                                        \
  F(int, VNN_Compression, -1)                                            \
  F(std::string, VNN_Description, std::string())                         \
  F(int, VNN_LayerCount, 0)                                              \
  F(int, VNN_Version, 0)                                                 \
  F(bool, VNN_GetThumbnail, false)                                       \
  F(bool, VNN_StoreBackground, true)                                     \
  F(int, VNN_SaveAsVersion, -1)

#define VN_PARAMS_SVG(F, S, A, C)                                        \
  F(TIOFileType, SVG_ImageCompression, ioPNG)                            \
  F(std::string, SVG_Title, std::string())                               \
  F(int, SVG_TagCount, 0)

#define VN_PARAMS_WIC(F, S, A, C) F(TIOWICCodecInfo, WIC_CodecInfo, TIOWICCodecInfo())

// Every group, in SetDefaultParams order.
#define VN_PARAMS_ALL(F, S, A, C)                                        \
  VN_PARAMS_COMMON(F, S, A, C)                                           \
  VN_PARAMS_GIF(F, S, A, C)                                              \
  VN_PARAMS_TIFF(F, S, A, C)                                             \
  VN_PARAMS_JPEG(F, S, A, C)                                             \
  VN_PARAMS_J2000(F, S, A, C)                                            \
  VN_PARAMS_BMP(F, S, A, C)                                              \
  VN_PARAMS_PCX(F, S, A, C)                                              \
  VN_PARAMS_ICO(F, S, A, C)                                              \
  VN_PARAMS_CUR(F, S, A, C)                                              \
  VN_PARAMS_PNG(F, S, A, C)                                              \
  VN_PARAMS_DICOM(F, S, A, C)                                            \
  VN_PARAMS_PSD(F, S, A, C)                                              \
  VN_PARAMS_TGA(F, S, A, C)                                              \
  VN_PARAMS_IPTC(F, S, A, C)                                             \
  VN_PARAMS_PXM(F, S, A, C)                                              \
  VN_PARAMS_EXIF(F, S, A, C)                                             \
  VN_PARAMS_PS(F, S, A, C)                                               \
  VN_PARAMS_PDF(F, S, A, C)                                              \
  VN_PARAMS_ANNOT(F, S, A, C)                                            \
  VN_PARAMS_ICC(F, S, A, C)                                              \
  VN_PARAMS_RAW(F, S, A, C)                                              \
  VN_PARAMS_BMPRAW(F, S, A, C)                                           \
  VN_PARAMS_XMP(F, S, A, C)                                              \
  VN_PARAMS_VNN(F, S, A, C)                                              \
  VN_PARAMS_SVG(F, S, A, C)                                              \
  VN_PARAMS_WIC(F, S, A, C)

#define VNP_DECL_F(T, N, D)                              \
 public:                                                 \
  const T& N() const { return f##N; }                    \
  void Set##N(const T& Value) { f##N = Value; }          \
                                                         \
 private:                                                \
  T f##N{};
#define VNP_DECL_S(T, N, D)                              \
 public:                                                 \
  const T& N() const { return f##N; }                    \
                                                         \
 private:                                                \
  T f##N{};
#define VNP_DECL_A(T, N, Count, D)                                                  \
 public:                                                                            \
  T N(int Index) const { return Index >= 0 && Index < (Count) ? f##N[size_t(Index)] : T{}; } \
  void Set##N(int Index, const T& Value) {                                          \
    if (Index >= 0 && Index < (Count)) f##N[size_t(Index)] = Value;                 \
  }                                                                                 \
                                                                                    \
 private:                                                                           \
  std::array<T, (Count)> f##N{};
#define VNP_DECL_C(T, N)                                 \
 public:                                                 \
  T& N() { return f##N; }                                \
  const T& N() const { return f##N; }                    \
                                                         \
 private:                                                \
  T f##N{};

class TIOParams : public TObject {
 public:
  // AttachTo: the TVNBitmap or the load/save component (a TIOParamsOwner) that owns the record;
  // anything else is stored as none.
  explicit TIOParams(TObject* AttachTo = nullptr);
  ~TIOParams() override;
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  TObject* AttachedTo() const { return fAttachedTo; }

  // Resets every field to its default.
  void SetDefaultParams();
  // Clears the metadata selected by Items (vnri* bits; 0 = all). Readers call it before reading.
  void ResetInfo(uint16_t Items = 0);
  void ResetEXIF();
  // Copies every field and container (deep copies); DPI, frame index and count go through their
  // setters. The owner link is not copied.
  void Assign(const TIOParams& Source);
  // BitsPerSample, SamplesPerPixel and colour spaces describing a bitmap of PixelFormat written
  // as OutputFileType.
  void UpdateBitDepth(TVNPixelFormat PixelFormat, TIOFileType OutputFileType);
  // Prepares a load for display at the given size.
  void OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails = true);

  // DPI: -1 leaves a value unchanged; stored values below 2 become the global default.
  void UpdateDpi(double NewDpiX, double NewDpiY);
  void UpdateDpi(TVNUpdateDpiAction Action);
  void SetDpiX(int Value);
  void SetDpiY(int Value);
  int Dpi() const { return fDpiX; }
  void SetDpi(int Value);

  // Frame index and count families.
  void SetImageIndex(int Value);
  void SetImageCount(int Value);
  int TIFF_ImageIndex() const { return fImageIndex; }
  void SetTIFF_ImageIndex(int Value) { SetImageIndex(Value); }
  int GIF_ImageIndex() const { return fImageIndex; }
  void SetGIF_ImageIndex(int Value) { SetImageIndex(Value); }
  int ICO_ImageIndex() const { return fImageIndex; }
  void SetICO_ImageIndex(int Value) { SetImageIndex(Value); }
  int CUR_ImageIndex() const { return fImageIndex; }
  void SetCUR_ImageIndex(int Value) { SetImageIndex(Value); }
  int TIFF_ImageCount() const { return fImageCount; }
  void SetTIFF_ImageCount(int Value) { SetImageCount(Value); }
  int GIF_ImageCount() const { return fImageCount; }
  void SetGIF_ImageCount(int Value) { SetImageCount(Value); }
  int AVI_FrameCount() const { return fImageCount; }
  void SetAVI_FrameCount(int Value) { SetImageCount(Value); }
  int MEDIAFILE_FrameCount() const { return fImageCount; }
  void SetMEDIAFILE_FrameCount(int Value) { SetImageCount(Value); }

  // Quality: sets JPEG_Quality, DICOM_JPEGQuality and TIFF_JPEGQuality to Round(Value * 100).
  void SetImageQuality(double Value);
  // The same storage as ImageQuality and Lossless, without side effects.
  double HDP_ImageQuality() const { return fImageQuality; }
  void SetHDP_ImageQuality(double Value) { fImageQuality = Value; }
  bool HDP_Lossless() const { return fLossless; }
  void SetHDP_Lossless(bool Value) { fLossless = Value; }

  void SetEnableAdjustOrientation(bool Value);
  int TIFF_Orientation() const { return fEXIF_Orientation; }
  void SetTIFF_Orientation(int Value) { fEXIF_Orientation = Value; }
  void SetEXIF_Orientation(int Value) { fEXIF_Orientation = Value; }

  // Also sets JPEG_GetExifThumbnail, RAW_GetExifThumbnail and VNN_GetThumbnail.
  void SetGetThumbnail(bool Value);
  // Also sets GetThumbnail (only that field).
  void SetJPEG_GetExifThumbnail(bool Value);

  int JPEG_OriginalWidth() const { return fOriginalWidth; }
  void SetJPEG_OriginalWidth(int Value) { fOriginalWidth = Value; }
  int JPEG_OriginalHeight() const { return fOriginalHeight; }
  void SetJPEG_OriginalHeight(int Value) { fOriginalHeight = Value; }

  // EXIF resolutions also set DpiX/DpiY to the truncated value.
  void SetEXIF_XResolution(double Value);
  void SetEXIF_YResolution(double Value);

  // Colour map (the file's palette as read).
  TRGB* ColorMap() { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  const TRGB* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int ColorMapCount() const { return int(fColorMap.size()); }
  // Count entries, copied from Source when given (else black). A count <= 0 frees the map.
  void InitColorMap(int Count, const TRGB* Source = nullptr);
  void FreeColorMap() { fColorMap.clear(); fColorMap.shrink_to_fit(); }

  // Photoshop image source data of TIFF files (tag 37724); owned by the record.
  TStream* TIFF_PhotoshopImageSourceData() const { return fTIFF_PhotoshopImageSourceData.get(); }
  void SetTIFF_PhotoshopImageSourceData(std::unique_ptr<TStream> Value) {
    fTIFF_PhotoshopImageSourceData = std::move(Value);
  }

  // Embedded EXIF thumbnail; owned by the record.
  TVNBitmap* EXIF_Bitmap() const { return fEXIF_Bitmap.get(); }
  void SetEXIF_Bitmap(std::unique_ptr<TVNBitmap> Value);
  void FreeEXIF_Bitmap();

  // Frame time in milliseconds from the DICOM tags (0018,1063 Frame Time, else 1000 / 0018,0040
  // Cine Rate); writing stores tag 0018,1063.
  double DICOM_FrameTime() const;
  void SetDICOM_FrameTime(double Value);

  // Derived texts and values.
  std::string FileTypeStr() const;
  std::string ImageInfoStr() const;
  int ImageDelayTime() const;
  void SetImageDelayTime(int Value);

  // Paper sizes and layout (points).
  TIOPDFPaperSize PS_PaperSize() const;
  void SetPS_PaperSize(TIOPDFPaperSize Value);
  TVNPageLayout PDF_PaperLayout() const;
  void SetPDF_PaperLayout(TVNPageLayout Value);
  TIOPDFPaperSize PDF_PaperSize() const;
  void SetPDF_PaperSize(TIOPDFPaperSize Value);

  // GPS coordinates as signed decimal degrees.
  double EXIF_GPSLatitude() const;
  void SetEXIF_GPSLatitude(double Value);
  double EXIF_GPSLongitude() const;
  void SetEXIF_GPSLongitude(double Value);
  double EXIF_GPSDestLatitude() const;
  void SetEXIF_GPSDestLatitude(double Value);
  double EXIF_GPSDestLongitude() const;
  void SetEXIF_GPSDestLongitude(double Value);
  // Carries overflowing minutes and seconds into degrees (10 deg 90 min -> 11 deg 30 min).
  void AdjustGPSCoordinates();
  std::string EXIF_GPSLatitude_Str() const;
  std::string EXIF_GPSLongitude_Str() const;

  // EXIF dates ("YYYY:MM:DD HH:MM:SS") as date-times; 0 when absent or malformed. Writing 0
  // clears the text.
  TDateTime EXIF_DateTime2() const;
  void SetEXIF_DateTime2(TDateTime Value);
  TDateTime EXIF_DateTimeOriginal2() const;
  void SetEXIF_DateTimeOriginal2(TDateTime Value);
  TDateTime EXIF_DateTimeDigitized2() const;
  void SetEXIF_DateTimeDigitized2(TDateTime Value);
  // EXIF numbers as rationals; absent values read as 0/0 and a zero denominator writes absent.
  TVNRational EXIF_ExposureTime2() const;
  void SetEXIF_ExposureTime2(const TVNRational& Value);
  TVNRational EXIF_FNumber2() const;
  void SetEXIF_FNumber2(const TVNRational& Value);
  TVNRational EXIF_ShutterSpeedValue2() const;
  void SetEXIF_ShutterSpeedValue2(const TVNRational& Value);
  TVNRational EXIF_ApertureValue2() const;
  void SetEXIF_ApertureValue2(const TVNRational& Value);
  TVNRational EXIF_BrightnessValue2() const;
  void SetEXIF_BrightnessValue2(const TVNRational& Value);
  TVNRational EXIF_ExposureBiasValue2() const;
  void SetEXIF_ExposureBiasValue2(const TVNRational& Value);
  TVNRational EXIF_MaxApertureValue2() const;
  void SetEXIF_MaxApertureValue2(const TVNRational& Value);
  TVNRational EXIF_SubjectDistance2() const;
  void SetEXIF_SubjectDistance2(const TVNRational& Value);
  TVNRational EXIF_FocalLength2() const;
  void SetEXIF_FocalLength2(const TVNRational& Value);
  TVNRational EXIF_DigitalZoomRatio2() const;
  void SetEXIF_DigitalZoomRatio2(const TVNRational& Value);

  // Persistence of the whole record. Loading answers false and leaves the record unchanged when
  // the data is not a record of this layout or is damaged or truncated.
  void SaveToStream(TStream& Stream) const;
  bool LoadFromStream(TStream& Stream);
  // Raises EFOpenError when the file cannot be created.
  void SaveToFile(const std::string& FileName) const;
  bool LoadFromFile(const std::string& FileName);

  // Generated accessors and fields.
  VN_PARAMS_ALL(VNP_DECL_F, VNP_DECL_S, VNP_DECL_A, VNP_DECL_C)

 private:
  enum TOwnerKind : uint8_t { okNone, okBitmap, okIO };
  TVNBitmap* OwnerBitmap() const;
  int OwnerImageWidth() const;
  int OwnerImageHeight() const;
  int DefaultDpiFor(int Current, bool X) const;
  double GPSRead(const std::string& Ref, double Deg, double Min, double Sec, char Negative) const;
  void GPSWrite(double Value, std::string& Ref, double& Deg, double& Min, double& Sec, char Negative, char Positive);
  std::string GPSStr(const std::string& Ref, double Deg, double Min, double Sec) const;
  void CopyFields(const TIOParams& Source);

  TObject* fAttachedTo = nullptr;
  TOwnerKind fOwnerKind = okNone;
  bool fConstructing = false;  // owner notifications are held back while the record is built
  TIOParamsOwner* fOwnerIO = nullptr;
  TVNBitmap* fOwnerBitmap = nullptr;
  TVNArrayOfTRGB fColorMap;
  std::unique_ptr<TStream> fTIFF_PhotoshopImageSourceData;
  std::unique_ptr<TVNBitmap> fEXIF_Bitmap;
};

#undef VNP_DECL_F
#undef VNP_DECL_S
#undef VNP_DECL_A
#undef VNP_DECL_C

// The camera that took the picture, from the EXIF make and model: the model alone when it already
// starts with the make (as it usually does), else "make model"; empty without either.
std::string VNEXIFCameraName(const TIOParams& Params);

}  // namespace varnix
