// The one place where the load/save component reaches the codecs. Each codec adds its adapters
// and its line in BuiltInHooks; a format without a line answers as a format whose reader and
// writer are not built.
#include <map>
#include <mutex>

#include "io/VNCodecApi.h"

namespace varnix {

namespace {

TVNCodecHooks BuiltInHooks(TIOFileType FileType) {
  switch (FileType) {
    default:
      return TVNCodecHooks{};
  }
}

std::mutex gOverrideLock;
std::map<TIOFileType, TVNCodecHooks>& Overrides() {
  static std::map<TIOFileType, TVNCodecHooks> map;
  return map;
}

}  // namespace

TVNCodecHooks VNCodecHooks(TIOFileType FileType) {
  {
    std::lock_guard<std::mutex> lock(gOverrideLock);
    auto& map = Overrides();
    if (!map.empty()) {
      auto it = map.find(FileType);
      if (it != map.end()) return it->second;
    }
  }
  return BuiltInHooks(FileType);
}

TVNCodecHooks VNSetCodecHooksOverride(TIOFileType FileType, TVNCodecHooks Hooks) {
  std::lock_guard<std::mutex> lock(gOverrideLock);
  auto& map = Overrides();
  TVNCodecHooks previous;
  if (auto it = map.find(FileType); it != map.end()) previous = it->second;
  if (Hooks.Read || Hooks.Write) map[FileType] = Hooks;
  else map.erase(FileType);
  return previous;
}

}  // namespace varnix
