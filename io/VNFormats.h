#pragma once
// The process-wide table of image file formats and the lookups built on it: by id, by
// extension, the fixed extension map used when saving, the "supported file" test, frame
// counting and dialog filter strings.
//
// The table is built once (on first use, or by VNInitFileFormats at start-up) and afterwards only
// read. Lookups take a shared lock; VNAddFileFormat and VNRemoveFileFormat take it exclusively.
// Entries handed out by lookups stay valid until process end: removing an entry takes it out of
// the table but keeps it alive. No function here raises.
#include <cstdint>
#include <memory>
#include <string>

#include "image/VNFileTypes.h"
#include "io/VNProgress.h"
#include "platform/VNStreams.h"

namespace varnix {

class TVNBitmap;
class TIOParams;

// Reads one image from the stream's position into Bitmap and fills IOParams (only IOParams with
// ParamsOnly). Reports through Progress and sets its abort flag on failure.
using TVNReadImageStream = void (*)(TStream& Stream, TVNBitmap& Bitmap, TIOParams& IOParams,
                                    TProgressRec& Progress, bool ParamsOnly);
// Writes Bitmap at the stream's position.
using TVNWriteImageStream = void (*)(TStream& Stream, TVNBitmap& Bitmap, TIOParams& IOParams,
                                     TProgressRec& Progress);
// True when the stream (positioned at the start of the data) holds this format.
using TVNTryImageStream = bool (*)(TStream& Stream, TIOFileType TryingFormat);
// Number of frames or pages in the stream.
using TVNCountImageStream = int (*)(TStream& Stream);

// Preview-dialog pages of the compatibility constructors (the dialogs are not part of the
// library here; the value is accepted and ignored).
using TVNDialogPages = uint32_t;

// One entry of the format table.
class TVNFileFormatInfo : public TObject {
 public:
  TVNFileFormatInfo() = default;
  // A format served by the given functions (InternalFormat False).
  TVNFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                    TVNReadImageStream AReadFunction, TVNWriteImageStream AWriteFunction,
                    TVNTryImageStream ATryFunction, TVNCountImageStream ACountFunction);
  // Compatibility forms: SuitableExtension and DialogPage are ignored, CountFunction stays null.
  TVNFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                    bool AInternalFormat, TVNDialogPages DialogPage, TVNReadImageStream AReadFunction,
                    TVNWriteImageStream AWriteFunction, TVNTryImageStream ATryFunction);
  TVNFileFormatInfo(TIOFileType AFileType, std::string AFullName, std::string AExtensions,
                    std::string ASuitableExtension, bool AInternalFormat, TVNDialogPages DialogPage,
                    TVNReadImageStream AReadFunction, TVNWriteImageStream AWriteFunction,
                    TVNTryImageStream ATryFunction);

  TIOFileType FileType = ioUnknown;
  std::string FullName;
  // True: TVarnixIO handles the id with its own methods and the functions below only tell what
  // is possible. False: the functions do the work.
  bool InternalFormat = false;
  TVNReadImageStream ReadFunction = nullptr;
  TVNWriteImageStream WriteFunction = nullptr;
  TVNTryImageStream TryFunction = nullptr;
  TVNCountImageStream CountFunction = nullptr;

  // Upper-case extensions without dots, separated by ";". For the ioOtherWIC entry they are
  // derived from the global WICFileTypes setting on every read.
  std::string Extensions() const;
  void SetExtensions(std::string Value) { fExtensions = std::move(Value); }
  // The first extension in lower case; empty when there is none.
  std::string SuitableExtension() const;

 private:
  std::string fExtensions;
};

// Availability of the outside components the table and detection ask about. None of them is
// present on this platform; PDF and WebP engines can be announced by a plug-in that provides one.
bool VNWICAvailable();
bool VNPDFEngineActive();
void VNSetPDFEngineActive(bool Active);
bool VNWebPEngineActive();
void VNSetWebPEngineActive(bool Active);
bool VNVectorObjectsAvailable();
// Frame count through the imaging component (0: it is unavailable).
int VNWICFrameCount(TStream& Stream);

// (Re)builds the built-in table, dropping entries added at run time. Runs by itself on first use.
void VNInitFileFormats();
// Empties the table (at shut-down). Entries stay alive for pointers still held.
void VNFreeFileFormats();

int VNFileFormatCount();
// Entry Index of the table in order, or null.
const TVNFileFormatInfo* VNGetFileFormat(int Index);

// Appends an entry; the table takes ownership. A null entry is ignored.
void VNAddFileFormat(std::unique_ptr<TVNFileFormatInfo> Entry);
// Removes the first entry with this id; nothing happens when there is none.
void VNRemoveFileFormat(TIOFileType FileType);

// First entry with this id; null for ioUnknown or when there is none.
const TVNFileFormatInfo* VNFormatInfoByType(TIOFileType FileType);
int VNFormatExtensionCount(TIOFileType FileType);
std::string VNFormatExtension(TIOFileType FileType, int Index);
// Entry of an extension given with or without one leading "." in any case.
const TVNFileFormatInfo* VNFormatInfoByExtension(const std::string& Ext);
TIOFileType VNFileTypeFromExtension(const std::string& Ext);
TIOFileType VNFileTypeFromFileName(const std::string& FileName);

// The extension of a file name: from the last "." of the last path element, dot included;
// empty when that element has no dot.
std::string VNExtractFileExt(const std::string& FileName);

// Whether Ext (with or without dot, any case) is one of the wildcards of List ("*.a;*.b").
bool VNExtensionInList(const std::string& Ext, const std::string& List);
// The fixed extension map used when saving.
TIOFileType VNExtToFileType(const std::string& FileName, bool AllowAVI, bool UseTable);
// Whether a file is of a format the program reads (its codec is registered), judged from its
// extension.
bool VNIsSupportedFile(const std::string& FileName, bool IncludeVideo);
// Number of frames or pages of a file: its format's registered frame counter, else 1 (0 for a
// file that is not an image or needs an engine that is not here).
int VNFileFrameCount(const std::string& FileName);

// Filter string of the library's open (ForSaving False) or save dialogs, listing the formats
// whose codecs are registered: summary pair, "All
// Files" pair, then one pair per listed format. IncludeVideo adds the video pairs, OnlyAVI
// limits them to AVI.
std::string VNDialogFilter(bool ForSaving, bool IncludeVideo = false, bool OnlyAVI = false);

}  // namespace varnix
