#pragma once
// MD5 message digest (RFC 1321), for the store's pixel hashes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnix {

class TVNMD5 {
 public:
  TVNMD5() { Reset(); }
  void Reset();
  void Update(const void* Data, size_t Length);
  // The 16-byte digest; the context is reset afterwards.
  std::string Final();

 private:
  void Transform(const uint8_t* Block);
  uint32_t fState[4];
  uint64_t fLength;  // bytes so far
  uint8_t fBuffer[64];
};

// Digest of one buffer (16 bytes), and its lower-case hexadecimal form.
std::string VNMD5(const void* Data, size_t Length);
std::string VNMD5Hex(const std::string& Digest);

}  // namespace varnix
