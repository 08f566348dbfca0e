// Decompression bombs: small files that claim about 100,000 x 100,000 pixels (or the largest size
// their header can state) in PNG, GIF, TIFF, run-length BMP, PSD/PSB and DICOM. Each load is
// refused, or holds what the data fills, without raising past the loader, in a child process whose
// address space is capped at 2 GB: any attempt to allocate the claimed size fails there.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image/VNBitmap.h"
#include "image/VNSettings.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

#if defined(__SANITIZE_ADDRESS__)
#define VN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VN_TEST_ASAN 1
#endif
#endif

namespace varnix {
namespace {

using TBytes = std::vector<uint8_t>;

void Put(TBytes& B, std::initializer_list<uint8_t> Bytes) { B.insert(B.end(), Bytes); }
void PutLE16(TBytes& B, uint32_t V) { Put(B, {uint8_t(V), uint8_t(V >> 8)}); }
void PutLE32(TBytes& B, uint32_t V) { Put(B, {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}); }
void PutBE16(TBytes& B, uint32_t V) { Put(B, {uint8_t(V >> 8), uint8_t(V)}); }
void PutBE32(TBytes& B, uint32_t V) { Put(B, {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)}); }
void PutText(TBytes& B, const std::string& S) { B.insert(B.end(), S.begin(), S.end()); }

uint32_t Crc32(const uint8_t* P, size_t N) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < N; ++i) {
    c ^= P[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

void PngChunk(TBytes& B, const char* Type, const TBytes& Data) {
  PutBE32(B, uint32_t(Data.size()));
  const size_t start = B.size();
  PutText(B, Type);
  B.insert(B.end(), Data.begin(), Data.end());
  PutBE32(B, Crc32(B.data() + start, B.size() - start));
}

TBytes PngBomb() {
  TBytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  TBytes ihdr;
  PutBE32(ihdr, 100000);
  PutBE32(ihdr, 100000);
  Put(ihdr, {8, 2, 0, 0, 0});
  PngChunk(b, "IHDR", ihdr);
  // A stored zlib block of a few zero bytes: the first row's filter byte and pixels.
  PngChunk(b, "IDAT", TBytes{0x78, 0x01, 0x01, 0x10, 0x00, 0xEF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0x00, 0x00, 0x00, 0x01});
  PngChunk(b, "IEND", {});
  return b;
}

TBytes GifBomb() {
  TBytes b;
  PutText(b, "GIF89a");
  PutLE16(b, 65535);
  PutLE16(b, 65535);
  Put(b, {0x80, 0, 0});  // a two-colour table
  Put(b, {0, 0, 0, 255, 255, 255});
  Put(b, {0x2C});
  PutLE16(b, 0);
  PutLE16(b, 0);
  PutLE16(b, 65535);
  PutLE16(b, 65535);
  Put(b, {0});
  Put(b, {2, 1, 0x2C, 0, 0x3B});  // clear code then end code
  return b;
}

TBytes TiffBomb() {
  TBytes b{'I', 'I', 42, 0};
  PutLE32(b, 8);
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count, Value;
  };
  const uint32_t data = 8 + 2 + 9 * 12 + 4;
  const TEntry entries[] = {{256, 4, 1, 100000}, {257, 4, 1, 100000}, {258, 3, 1, 8},  {259, 3, 1, 1},
                            {262, 3, 1, 1},      {273, 4, 1, data},   {277, 3, 1, 1},  {278, 4, 1, 100000},
                            {279, 4, 1, 16}};
  PutLE16(b, 9);
  for (const TEntry& e : entries) {
    PutLE16(b, e.Tag);
    PutLE16(b, e.Type);
    PutLE32(b, e.Count);
    if (e.Type == 3) {
      PutLE16(b, e.Value);
      PutLE16(b, 0);
    } else {
      PutLE32(b, e.Value);
    }
  }
  PutLE32(b, 0);
  b.resize(b.size() + 16, 0x80);
  return b;
}

TBytes BmpRleBomb() {
  TBytes b;
  PutText(b, "BM");
  const uint32_t offBits = 14 + 40 + 8;
  PutLE32(b, offBits + 4);
  PutLE32(b, 0);
  PutLE32(b, offBits);
  PutLE32(b, 40);
  PutLE32(b, 100000);
  PutLE32(b, 100000);
  PutLE16(b, 1);
  PutLE16(b, 8);
  PutLE32(b, 1);  // RLE8
  PutLE32(b, 4);
  PutLE32(b, 2835);
  PutLE32(b, 2835);
  PutLE32(b, 2);
  PutLE32(b, 0);
  Put(b, {0, 0, 0, 0, 255, 255, 255, 0});
  Put(b, {4, 1, 0, 1});  // four pixels, then the end of the bitmap
  return b;
}

// A large-document file (version 2 allows 300,000 pixels a side), run-length channels.
TBytes PsdBomb() {
  TBytes b;
  PutText(b, "8BPS");
  PutBE16(b, 2);
  b.resize(b.size() + 6, 0);
  PutBE16(b, 3);
  PutBE32(b, 100000);
  PutBE32(b, 100000);
  PutBE16(b, 8);
  PutBE16(b, 3);
  PutBE32(b, 0);               // colour mode data
  PutBE32(b, 0);               // image resources
  PutBE32(b, 0);               // layer and mask information (8 bytes in version 2)
  PutBE32(b, 0);
  PutBE16(b, 1);               // run-length compression
  for (int i = 0; i < 8; ++i) PutBE32(b, 2);  // the first row counts; the rest is missing
  return b;
}

void DicomElement(TBytes& B, uint16_t Group, uint16_t Element, const char* Vr, const TBytes& Value) {
  PutLE16(B, Group);
  PutLE16(B, Element);
  PutText(B, Vr);
  const std::string vr(Vr);
  if (vr == "OB" || vr == "OW") {
    PutLE16(B, 0);
    PutLE32(B, uint32_t(Value.size()));
  } else {
    PutLE16(B, uint32_t(Value.size()));
  }
  B.insert(B.end(), Value.begin(), Value.end());
}

TBytes Us(uint16_t V) { return TBytes{uint8_t(V), uint8_t(V >> 8)}; }
TBytes Text(std::string S) {
  if (S.size() % 2) S.push_back(S.back() == ' ' ? ' ' : '\0');
  return TBytes(S.begin(), S.end());
}

TBytes DicomBomb() {
  TBytes b(128, 0);
  PutText(b, "DICM");
  TBytes meta;
  DicomElement(meta, 0x0002, 0x0010, "UI", Text("1.2.840.10008.1.2.1"));
  TBytes length;
  PutLE32(length, uint32_t(meta.size()));
  DicomElement(b, 0x0002, 0x0000, "UL", length);
  b.insert(b.end(), meta.begin(), meta.end());
  DicomElement(b, 0x0028, 0x0002, "US", Us(1));
  DicomElement(b, 0x0028, 0x0004, "CS", Text("MONOCHROME2 "));
  DicomElement(b, 0x0028, 0x0010, "US", Us(65535));
  DicomElement(b, 0x0028, 0x0011, "US", Us(65535));
  DicomElement(b, 0x0028, 0x0100, "US", Us(8));
  DicomElement(b, 0x0028, 0x0101, "US", Us(8));
  DicomElement(b, 0x0028, 0x0102, "US", Us(7));
  DicomElement(b, 0x0028, 0x0103, "US", Us(0));
  DicomElement(b, 0x7FE0, 0x0010, "OB", TBytes(64, 0x40));
  return b;
}

struct TBomb {
  const char* Name;
  TBytes (*Make)();
};

class DecompressionBomb : public ::testing::TestWithParam<TBomb> {};

// Loads the file in a child process with a 2 GB address space: exit 0 when the load was refused or
// gave a picture within the default pixel limit, 2 when it raised, 3 when the cap could not be set,
// 4 when it made a picture of the claimed size out of a few bytes.
// MaxPixels is the pixel limit to load with (0 = none, which leaves the refusal to the readers'
// own checks against the data and to failed allocations).
[[noreturn]] void LoadCapped(const TBytes& File, int64_t MaxPixels) {
  const rlimit cap{rlim_t(2) << 30, rlim_t(2) << 30};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  VNGlobalSettings().SetMaxPixels(MaxPixels);
  try {
    TVNBitmap bitmap;
    auto io = TVarnixIO::CreateFromBitmap(bitmap);
    TMemoryStream stream;
    stream.WriteBuffer(File.data(), int64_t(File.size()));
    stream.SetPosition(0);
    const bool loaded = io->LoadFromStream(stream);
    std::_Exit(!loaded || int64_t(bitmap.Width()) * bitmap.Height() <= (int64_t(1) << 28) ? 0 : 4);
  } catch (...) {
    std::_Exit(2);
  }
}

TEST_P(DecompressionBomb, IsRefusedWithinTwoGigabytes) {
#ifdef VN_TEST_ASAN
  GTEST_SKIP() << "address-sanitized builds reserve more address space than RLIMIT_AS allows";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TBytes file = GetParam().Make();
  ASSERT_LT(file.size(), 1024u);
  for (const int64_t limit : {int64_t(1) << 28, int64_t(0)}) {
    SCOPED_TRACE("pixel limit " + std::to_string(limit));
    EXPECT_EXIT(LoadCapped(file, limit), ::testing::ExitedWithCode(0), "");
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Formats, DecompressionBomb,
                         ::testing::Values(TBomb{"PNG", PngBomb}, TBomb{"GIF", GifBomb}, TBomb{"TIFF", TiffBomb},
                                           TBomb{"BMP_RLE8", BmpRleBomb}, TBomb{"PSB", PsdBomb},
                                           TBomb{"DICOM", DicomBomb}),
                         [](const ::testing::TestParamInfo<TBomb>& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace varnix
