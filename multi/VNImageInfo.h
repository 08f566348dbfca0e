#pragma once
// One entry of the multi-image store: where its image came from, its captions, dates and sizes,
// and the handles of its pixels in the image caches. Plus the enumerations that entries and the
// thumbnail list's captions share.
#include <cstdint>
#include <memory>
#include <string>

#include "image/VNContainers.h"
#include "image/VNParamTypes.h"
#include "platform/VNBase.h"

namespace varnix {

class TVNCustomMultiBitmap;
struct TVNVirtualImageInfo;

// Handle of an image in a TVNVirtualImageList (nullptr = none).
using TVNImageHandle = TVNVirtualImageInfo*;

// What the image of an entry shows.
enum TVNSourceType : uint8_t { vnstDefault, vnstFileIcon, vnstFolderIcon, vnstDeviceIcon, vnstCustomImage };

// Kinds of caption text of the thumbnail list (default texts and "$VNM_...$" placeholders).
enum TVNVarnixMViewDefaultText : uint8_t {
  vndtNone,
  vndtFilename,
  vndtFilenameNoExt,
  vndtFilePath,
  vndtImageDimensions,
  vndtImageDimAndSize,
  vndtFileSize,
  vndtFileCreateDate,
  vndtFileCreateDateTime,
  vndtFileCreateDateAndSize,
  vndtFileEditDate,
  vndtFileEditDateTime,
  vndtFileEditDateAndSize,
  vndtFileType,
  vndtFileExt,
  vndtLayerName,
  vndtLayerNameKind,
  vndtLayerNameInfo,
  vndtLayerDescription,
  vndtLayerKind,
  vndtLayerPosition,
  vndtLayerSize,
  vndtLayerSizeAndPos,
  vndtCustom
};

// A store entry. The store creates, owns and frees entries; the fields are public so that the
// owning view can lay out and paint them. Pixels are reached through the store, never through
// `image` directly (the handle belongs to the store's image cache).
class TVNImageInfo {
 public:
  explicit TVNImageInfo(TVNCustomMultiBitmap* Parent = nullptr) : parent(Parent) {}
  TVNImageInfo(const TVNImageInfo&) = delete;
  TVNImageInfo& operator=(const TVNImageInfo&) = delete;

  // The key-value data, created on first request.
  TVNDictionary& Dict() {
    if (!userDict) userDict = std::make_unique<TVNDictionary>();
    return *userDict;
  }

  TVNCustomMultiBitmap* parent = nullptr;
  TVNImageHandle image = nullptr;       // in the store's image cache
  TVNImageHandle cacheImage = nullptr;  // the view's display copy, in the view's own cache
  int X = 0, Y = 0, row = 0, col = 0;
  TColor Background = clWhite;  // the store sets its own on insert
  std::string Filename;         // "name::N" names frame N of a multi-frame file
  int ID = -1;                  // identifier of an image the owner supplies; -1 = none
  double DTime = 100;           // display time of the frame
  std::string TopText, BottomText, InfoText;
  TRect InternalRect;
  int Tag = 0;
  void* userPointer = nullptr;
  std::unique_ptr<TVNDictionary> userDict;
  TVNSourceType SourceType = vnstDefault;
  bool Checked = false;
  TDateTime CreateDate = 0, EditDate = 0;
  int64_t FileSize = 0;
  int FileTypeIndex = 0;
  std::string Hash;  // 16-byte MD5 of the pixels, empty until asked for; cleared on change
  bool Filtered = false;
  int ImageOriginalWidth = 0, ImageOriginalHeight = 0;  // 0 = the stored image's size
  bool OnDemand = false;
};

}  // namespace varnix
