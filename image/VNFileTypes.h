#pragma once
// File-type identifiers. The numbers are stored in files and tables: never renumber them.
#include <cstdint>

namespace varnix {

using TIOFileType = int32_t;

inline constexpr TIOFileType ioUnknown = 0;
inline constexpr TIOFileType ioTIFF = 1;
inline constexpr TIOFileType ioGIF = 2;
inline constexpr TIOFileType ioJPEG = 3;
inline constexpr TIOFileType ioPCX = 4;
inline constexpr TIOFileType ioBMP = 5;
inline constexpr TIOFileType ioICO = 6;
inline constexpr TIOFileType ioCUR = 7;
inline constexpr TIOFileType ioPNG = 8;
inline constexpr TIOFileType ioWMF = 9;
inline constexpr TIOFileType ioEMF = 10;
inline constexpr TIOFileType ioTGA = 11;
inline constexpr TIOFileType ioPXM = 12;
inline constexpr TIOFileType ioJP2 = 13;
inline constexpr TIOFileType ioJ2K = 14;
inline constexpr TIOFileType ioAVI = 15;
inline constexpr TIOFileType ioWBMP = 16;
inline constexpr TIOFileType ioPS = 17;
inline constexpr TIOFileType ioPDF = 18;
inline constexpr TIOFileType ioDCX = 19;
inline constexpr TIOFileType ioRAW = 20;     // camera raw
inline constexpr TIOFileType ioBMPRAW = 21;  // headerless raw bitmap
inline constexpr TIOFileType ioWMV = 22;
inline constexpr TIOFileType ioMPEG = 23;
inline constexpr TIOFileType ioPSD = 24;
inline constexpr TIOFileType ioVNV = 25;  // vector objects
inline constexpr TIOFileType ioVNN = 26;  // layered image
inline constexpr TIOFileType ioALL = 27;  // layers and objects
inline constexpr TIOFileType ioDICOM = 28;
inline constexpr TIOFileType ioHDP = 29;
inline constexpr TIOFileType ioSVG = 31;
inline constexpr TIOFileType ioDDS = 32;
inline constexpr TIOFileType ioHEIF = 33;
inline constexpr TIOFileType ioWEBP = 34;
inline constexpr TIOFileType ioOtherWIC = 99;  // other formats of an operating-system imaging component
inline constexpr TIOFileType ioArchive = 8292;
// Identifiers above this belong to formats registered at run time.
inline constexpr TIOFileType ioUSER = 8192;

}  // namespace varnix
