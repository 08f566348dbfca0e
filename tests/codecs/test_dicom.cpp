// DICOM reader on data sets built here: encodings and byte orders, sequences, the grey mapping,
// palettes, frames, and files that claim more than they hold.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/vndicom/vndicom.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;

// The uncompressed layouts a data set can be written in. Implicit elements carry no type letters,
// explicit ones do, and both are little endian; encBigEndian is explicit with the bytes of each
// number swapped. Tests of compressed pixel data also build with encExplicit and name another
// transfer syntax in the file's meta group.
enum TEncoding { encImplicit, encExplicit, encBigEndian };

// Writes data elements the way a file of one encoding holds them.
class TDataSet {
 public:
  explicit TDataSet(TEncoding Enc) : fEnc(Enc) {}

  // Appends tag, type, length and value in the form fEnc asks for. V is copied as it stands, so
  // multi-byte values must already be in the data set's byte order, which is what Put16 is for. VR
  // is ignored for implicit data, but the callers pass it anyway so that one chain of calls can
  // serve all encodings.
  TDataSet& Add(uint16_t G, uint16_t E, const char* VR, const std::vector<uint8_t>& V) {
    Tag(G, E);
    if (fEnc == encImplicit) {
      U32(uint32_t(V.size()));
    } else {
      fData.push_back(uint8_t(VR[0]));
      fData.push_back(uint8_t(VR[1]));
      const std::string vr(VR);
      // These types have a long header in explicit data: two reserved zero bytes, then a 32-bit
      // length. The others get a 16-bit length, so their values must stay below 65,536 bytes. A US
      // element thus takes 4 + 2 + 2 + 2 = 10 bytes, while an OW element has 12 bytes before its
      // value.
      if (vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN" || vr == "UT") {
        U16(0);
        U32(uint32_t(V.size()));
      } else {
        U16(uint16_t(V.size()));
      }
    }
    fData.insert(fData.end(), V.begin(), V.end());
    return *this;
  }
  TDataSet& Text(uint16_t G, uint16_t E, const char* VR, std::string S) {
    // DICOM values have an even length, so odd text gets a trailing space: "AFTER" is stored as
    // six bytes.
    if (S.size() % 2) S += ' ';
    return Add(G, E, VR, std::vector<uint8_t>(S.begin(), S.end()));
  }
  TDataSet& US(uint16_t G, uint16_t E, uint16_t V) {
    std::vector<uint8_t> b(2);
    Put16(b.data(), V);
    return Add(G, E, "US", b);
  }
  // The image-pixel module of a Rows x Columns grey or colour picture.
  TDataSet& Image(int Rows, int Columns, int Bits, int Samples, const char* Photometric, bool Signed = false) {
    US(0x0028, 0x0002, uint16_t(Samples));
    Text(0x0028, 0x0004, "CS", Photometric);
    US(0x0028, 0x0010, uint16_t(Rows));
    US(0x0028, 0x0011, uint16_t(Columns));
    US(0x0028, 0x0100, uint16_t(Bits));
    // Bits stored is set equal to bits allocated. A picture that needs them to differ, such as 12
    // bits held in 16, has to write these elements itself, as GreyMapping does.
    US(0x0028, 0x0101, uint16_t(Bits));
    US(0x0028, 0x0103, Signed ? 1 : 0);
    return *this;
  }
  TDataSet& Pixels16(const std::vector<int>& V) {
    std::vector<uint8_t> b(V.size() * 2);
    // Negative values wrap to two's complement, so -100 is stored as 0xFF9C. They read back as
    // negative only when Image was called with Signed set.
    for (size_t i = 0; i < V.size(); ++i) Put16(b.data() + 2 * i, uint16_t(V[i]));
    return Add(0x7FE0, 0x0010, "OW", b);
  }
  TDataSet& Pixels8(const std::vector<uint8_t>& V) { return Add(0x7FE0, 0x0010, "OB", V); }
  // Raw bytes (items and delimiters of sequences).
  TDataSet& Raw(const std::vector<uint8_t>& B) {
    fData.insert(fData.end(), B.begin(), B.end());
    return *this;
  }
  // A tag is two separate 16-bit numbers, group first, not one 32-bit number: (7FE0,0010) is E0 7F
  // 10 00 in little endian and 7F E0 00 10 in big endian.
  void Tag(uint16_t G, uint16_t E) {
    U16(G);
    U16(E);
  }
  void U16(uint16_t V) {
    uint8_t b[2];
    Put16(b, V);
    fData.insert(fData.end(), b, b + 2);
  }
  void U32(uint32_t V) {
    // The high word goes first in big endian, and U16 then orders the bytes within each word, so a
    // length of 4 becomes 00 00 00 04 there and 04 00 00 00 otherwise.
    if (fEnc == encBigEndian) {
      U16(uint16_t(V >> 16));
      U16(uint16_t(V));
    } else {
      U16(uint16_t(V));
      U16(uint16_t(V >> 16));
    }
  }
  void Put16(uint8_t* p, uint16_t V) const {
    if (fEnc == encBigEndian) {
      p[0] = uint8_t(V >> 8);
      p[1] = uint8_t(V);
    } else {
      p[0] = uint8_t(V);
      p[1] = uint8_t(V >> 8);
    }
  }
  const std::vector<uint8_t>& Bytes() const { return fData; }

 private:
  TEncoding fEnc;
  std::vector<uint8_t> fData;
};

// The transfer syntax UID that matches a TDataSet written with Enc. The two must agree, because
// the UID tells the reader how to parse everything after the meta group.
const char* SyntaxOf(TEncoding Enc) {
  return Enc == encImplicit ? "1.2.840.10008.1.2" : Enc == encExplicit ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2.2";
}

// A whole file: preamble, "DICM", the meta group (explicit little endian), then the data set.
std::vector<uint8_t> File(const TDataSet& Body, const std::string& Syntax) {
  TDataSet meta(encExplicit);
  // UIDs are padded with a zero byte, not a space. Making the length even here keeps Text from
  // adding its space: the 19 characters of the explicit little endian UID become 20.
  meta.Text(0x0002, 0x0010, "UI", Syntax + std::string(Syntax.size() % 2, '\0'));
  std::vector<uint8_t> f(128, 0);
  f.insert(f.end(), {'D', 'I', 'C', 'M'});
  f.insert(f.end(), meta.Bytes().begin(), meta.Bytes().end());
  f.insert(f.end(), Body.Bytes().begin(), Body.Bytes().end());
  return f;
}

// What one read produced. After a failed read pixels is empty, but params is still there, so a
// test can look up why the file was refused.
struct TResult {
  bool ok = false;
  std::vector<int> pixels;  // grey values, or r, g, b per pixel for colour
  std::shared_ptr<TIOParams> params = std::make_shared<TIOParams>();
};

// Runs the reader on bytes in memory and flattens the picture, row by row from the top, into a
// list that can be compared with literals. Index is the frame asked for, counted from 0.
TResult Read(const std::vector<uint8_t>& Data, TVNDicomRange Range = vndrAdjust, int Index = 0) {
  TResult r;
  TMemoryStream s;
  s.WriteBuffer(Data.data(), int64_t(Data.size()));
  s.SetPosition(0);
  TVNBitmap bmp;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting);
  r.params->SetDICOM_Range(Range);
  r.params->SetImageIndex(Index);
  ReadDicomImage(s, bmp, *r.params, false, progress);
  // Failure shows up as the aborting flag or an empty bitmap, so both are checked before any pixel
  // is touched.
  r.ok = !aborting && !bmp.IsEmpty();
  if (!r.ok) return r;
  for (int y = 0; y < bmp.Height(); ++y)
    for (int x = 0; x < bmp.Width(); ++x) {
      // An 8-bit grey bitmap gives one value per pixel; any other format gives three, so a palette
      // picture of 3 pixels yields 9 values.
      if (bmp.PixelFormat() == vn8g) {
        r.pixels.push_back(bmp.ScanLine(y)[x]);
      } else {
        const TRGB c = bmp.Pixels_vn24RGB(x, y);
        r.pixels.insert(r.pixels.end(), {c.r, c.g, c.b});
      }
    }
  return r;
}

// One signed 16-bit picture in every encoding, with and without the preamble.
TEST(DicomRead, EncodingsAndByteOrdersGiveTheSamePicture) {
  // With the range adjusted to the frame, a value v maps to (v + 100) * 255 / 400, cut to a whole
  // number: 0 gives 63.75, so 63, and 100 gives 127.5, so 127. Reading the samples as unsigned or
  // with swapped bytes would change the order and the result.
  const std::vector<int> stored = {-100, 0, 100, 300};
  for (TEncoding enc : {encImplicit, encExplicit, encBigEndian}) {
    for (bool preamble : {true, false}) {
      if (!preamble && enc == encBigEndian) continue;  // a bare data set is little endian
      SCOPED_TRACE(testing::Message() << "encoding " << enc << (preamble ? " with preamble" : " bare"));
      TDataSet d(enc);
      d.Text(0x0008, 0x0060, "CS", "MR").Image(2, 2, 16, 1, "MONOCHROME2", true).Pixels16(stored);
      // The bare form has no meta group and so no UID: the reader must work out from the elements
      // themselves whether they are implicit or explicit.
      const TResult r = Read(preamble ? File(d, SyntaxOf(enc)) : d.Bytes());
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.params->Width(), 2);
      EXPECT_EQ(r.params->Height(), 2);
      // -100..300 spread over 0..255.
      EXPECT_EQ(r.pixels, (std::vector<int>{0, 63, 127, 255}));
      EXPECT_EQ(r.params->DICOM_Tags().GetTagString(0x0008, 0x0060), "MR");
    }
  }
}

// The grey mapping: the window, rescale, MONOCHROME1 and the stored bits.
TEST(DicomRead, GreyMapping) {
  // One 2 x 2 picture and the grey values expected from it. An empty center leaves out both window
  // elements, and an empty intercept leaves out both rescale elements, so the members of each pair
  // must be filled in together.
  struct TCase {
    const char* name;
    const char* photometric;
    int bits;
    std::vector<int> stored;
    std::string center, width, intercept, slope;
    TVNDicomRange range;
    // Results are cut, not rounded. Center 1000 and width 1001 span 499.5 to 1499.5, so 1000 gives
    // 127.6, stored as 127, and 1500 is already white. Adjusting spans 0 to 2000 instead, which
    // puts 1500 at 191. In the 12-bit case 0x8FFF counts as 0xFFF, the maximum, and 0x0800 gives
    // 2048 * 255 / 4095, so 127.
    std::vector<int> expected;
  } cases[] = {
      {"window from the file", "MONOCHROME2", 16, {0, 1000, 1500, 2000}, "1000", "1001", "", "", vndrSetBlackWhite,
       {0, 127, 255, 255}},
      {"window ignored when adjusting", "MONOCHROME2", 16, {0, 1000, 1500, 2000}, "1000", "1001", "", "", vndrAdjust,
       {0, 127, 191, 255}},
      // Rescaled: -20, 0, 20, 40 in the window -20.5 .. 19.5.
      {"window of rescaled values", "MONOCHROME2", 16, {0, 10, 20, 30}, "0", "41", "-20", "2", vndrSetBlackWhite,
       {3, 130, 255, 255}},
      {"monochrome1 is inverted", "MONOCHROME1", 16, {0, 10, 20, 30}, "", "", "", "", vndrAdjust, {255, 170, 85, 0}},
      {"eight bits are kept as stored", "MONOCHROME2", 8, {7, 8, 9, 10}, "", "", "", "", vndrAdjust, {7, 8, 9, 10}},
      // Bits above the stored ones (here an overlay bit) do not count.
      {"bits above the stored bits", "MONOCHROME2", 12, {0x8000, 0x8FFF, 0x0800, 0x0400}, "", "", "", "", vndrAdjust,
       {0, 255, 127, 63}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDataSet d(encExplicit);
    d.US(0x0028, 0x0002, 1).Text(0x0028, 0x0004, "CS", c.photometric).US(0x0028, 0x0010, 2).US(0x0028, 0x0011, 2);
    // Bits allocated is the size of the container, 8 or 16, while bits stored is the part that
    // counts, so the 12-bit case is written as 16-bit words.
    d.US(0x0028, 0x0100, c.bits <= 8 ? 8 : 16).US(0x0028, 0x0101, uint16_t(c.bits)).US(0x0028, 0x0103, 0);
    if (!c.center.empty()) d.Text(0x0028, 0x1050, "DS", c.center).Text(0x0028, 0x1051, "DS", c.width);
    if (!c.intercept.empty()) d.Text(0x0028, 0x1052, "DS", c.intercept).Text(0x0028, 0x1053, "DS", c.slope);
    if (c.bits <= 8) {
      std::vector<uint8_t> b(c.stored.begin(), c.stored.end());
      d.Pixels8(b);
    } else {
      d.Pixels16(c.stored);
    }
    const TResult r = Read(File(d, SyntaxOf(encExplicit)), c.range);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pixels, c.expected);
  }
}

TEST(DicomRead, PaletteColour) {
  TDataSet d(encExplicit);
  d.Image(1, 3, 8, 1, "PALETTE COLOR");
  // Three entries from stored value 10, 16-bit values of which the top byte is shown.
  for (uint16_t e : {0x1101, 0x1102, 0x1103}) {
    std::vector<uint8_t> desc(6);
    // The descriptor holds the number of entries, the first stored value mapped and the bits per
    // entry. Stored 10 therefore takes entry 0 and stored 12 takes entry 2.
    d.Put16(desc.data(), 3);
    d.Put16(desc.data() + 2, 10);
    d.Put16(desc.data() + 4, 16);
    d.Add(0x0028, e, "US", desc);
  }
  const uint16_t lut[3][3] = {{0x1000, 0x2000, 0x3000}, {0x4000, 0x5000, 0x6000}, {0x7000, 0x8000, 0x9000}};
  // Each row of lut is one colour channel, not one colour: the first entry is the top bytes of
  // 0x1000, 0x4000 and 0x7000, which gives 0x10, 0x40, 0x70.
  for (int c = 0; c < 3; ++c) {
    std::vector<uint8_t> b(6);
    for (int i = 0; i < 3; ++i) d.Put16(b.data() + 2 * i, lut[c][i]);
    d.Add(0x0028, uint16_t(0x1201 + c), "OW", b);
  }
  d.Pixels8({10, 12, 200});  // the last one beyond the table takes its last entry
  const TResult r = Read(File(d, SyntaxOf(encExplicit)));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.pixels, (std::vector<int>{0x10, 0x40, 0x70, 0x30, 0x60, 0x90, 0x30, 0x60, 0x90}));
}

// Sequences of undefined length, nested, before the pixel data; the shared functional groups
// give the window.
TEST(DicomRead, SequencesAreWalkedAndListed) {
  for (TEncoding enc : {encImplicit, encExplicit}) {
    SCOPED_TRACE(enc);
    TDataSet d(enc);
    d.Image(1, 2, 16, 1, "MONOCHROME2");
    // (5200,9229) > item > (0028,9132) > item > window centre and width, all undefined lengths.
    TDataSet inner(enc);
    inner.Text(0x0028, 0x1050, "DS", "100").Text(0x0028, 0x1051, "DS", "2");
    // Starts a sequence and its first item, both with the undefined length 0xFFFFFFFF. Add cannot
    // write this, since it always states the real size of the value.
    auto open = [&](uint16_t G, uint16_t E) {
      d.Tag(G, E);
      if (enc != encImplicit) d.Raw({'S', 'Q', 0, 0});
      d.U32(0xFFFFFFFF);
      d.Tag(0xFFFE, 0xE000);
      d.U32(0xFFFFFFFF);
    };
    // Ends the innermost open item, then its sequence, each with a zero-length delimiter. Every
    // open needs one close, or the elements that follow would still belong to the nested item.
    auto close = [&] {
      d.Tag(0xFFFE, 0xE00D);
      d.U32(0);
      d.Tag(0xFFFE, 0xE0DD);
      d.U32(0);
    };
    open(0x5200, 0x9229);
    open(0x0028, 0x9132);
    d.Raw(inner.Bytes());
    close();
    close();
    // This element is found at the top level only if the walk left both sequences at the right
    // delimiters.
    d.Text(0x0040, 0x0001, "AE", "AFTER");
    d.Pixels16({99, 101});
    const TResult r = Read(File(d, SyntaxOf(enc)), vndrSetBlackWhite);
    ASSERT_TRUE(r.ok);
    // Center 100 and width 2 span 99 to 100, so 99 is black and 101 is white. The window exists
    // only inside the nested items, so this result shows that it was taken from there.
    EXPECT_EQ(r.pixels, (std::vector<int>{0, 255}));
    EXPECT_DOUBLE_EQ(r.params->DICOM_WindowCenter(), 100);
    EXPECT_EQ(r.params->DICOM_Tags().GetTagString(0x0040, 0x0001), "AFTER");
    EXPECT_GE(r.params->DICOM_Tags().IndexOf(0x5200, 0x9229), 0);
  }
}

// Opens 100,000 sequences, 20 bytes each, and closes none. A reader that recursed once per level
// without a limit could exhaust the stack, so what matters most here is that Read returns at all.
TEST(DicomRead, DeepNestingIsRefusedWithoutCrashing) {
  TDataSet d(encExplicit);
  d.Image(1, 1, 8, 1, "MONOCHROME2");
  for (int i = 0; i < 100000; ++i) {
    d.Tag(0x0040, 0x0100);
    d.Raw({'S', 'Q', 0, 0});
    d.U32(0xFFFFFFFF);
    d.Tag(0xFFFE, 0xE000);
    d.U32(0xFFFFFFFF);
  }
  const TResult r = Read(File(d, SyntaxOf(encExplicit)));
  EXPECT_FALSE(r.ok);
}

// Frames: the declared count is bounded by the data, an index beyond the last reads the last,
// and the multi-frame load hands over each frame with the frame time.
TEST(DicomRead, Frames) {
  TDataSet d(encExplicit);
  // A frame is 1 x 2 pixels of one byte, so the six bytes below hold 3 frames, whatever the
  // declared 1000 says. Index 7 is then brought down to 2, the last frame.
  d.Image(1, 2, 8, 1, "MONOCHROME2").Text(0x0028, 0x0008, "IS", "1000").Text(0x0018, 0x1063, "DS", "40");
  d.Pixels8({1, 2, 3, 4, 5, 6});
  const std::vector<uint8_t> f = File(d, SyntaxOf(encExplicit));
  const TResult last = Read(f, vndrAdjust, 7);
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.params->ImageCount(), 3);
  EXPECT_EQ(last.params->ImageIndex(), 2);
  EXPECT_EQ(last.pixels, (std::vector<int>{5, 6}));

  TMemoryStream s;
  s.WriteBuffer(f.data(), int64_t(f.size()));
  s.SetPosition(0);
  EXPECT_EQ(CountDicomFrames(s), 3);
  // Counting reads from the stream, so it is rewound before the frames are loaded from it.
  s.SetPosition(0);
  TVarnixIO io;
  std::vector<int> firsts;
  ASSERT_TRUE(io.LoadFramesFromStream(s, ioDICOM, [&](int, TVNBitmap& Frame, TIOParams& P) {
    firsts.push_back(Frame.ScanLine(0)[0]);
    P.SetFileType(ioDICOM);
    EXPECT_EQ(P.ImageDelayTime(), 40);
    return true;
  }));
  EXPECT_EQ(firsts, (std::vector<int>{1, 3, 5}));
}

// Claims the data cannot back: refused cleanly.
TEST(DicomRead, DamagedDataIsRefused) {
  TDataSet whole(encExplicit);
  whole.Image(4, 4, 16, 1, "MONOCHROME2").Pixels16(std::vector<int>(16, 1));
  const std::vector<uint8_t> good = File(whole, SyntaxOf(encExplicit));
  // The undamaged file must load first; otherwise the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(Read(good).ok);
  struct TCase {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"pixel data cut short", std::vector<uint8_t>(good.begin(), good.end() - 10)},
      {"only the preamble", std::vector<uint8_t>(good.begin(), good.begin() + 132)},
      {"empty", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Read(c.data).ok);
  }
  // Rows and columns of 65535 with a few bytes of data: nothing is allocated for them.
  TDataSet huge(encExplicit);
  // The claim is 65535 * 65535 * 2 bytes, about 8.6 GB, against 6 bytes present.
  huge.Image(65535, 65535, 16, 1, "MONOCHROME2").Pixels16({1, 2, 3});
  EXPECT_FALSE(Read(File(huge, SyntaxOf(encExplicit))).ok);
  // Encapsulated pixel data whose fragment runs past the end.
  TDataSet enc(encExplicit);
  enc.Image(2, 2, 8, 1, "MONOCHROME2");
  enc.Tag(0x7FE0, 0x0010);
  enc.Raw({'O', 'B', 0, 0});
  enc.U32(0xFFFFFFFF);
  enc.Tag(0xFFFE, 0xE000);
  // The first item of encapsulated pixel data is the offset table, which may be empty. The next
  // item is the fragment, which states 5000 bytes but is followed by 3.
  enc.U32(0);
  enc.Tag(0xFFFE, 0xE000);
  enc.U32(5000);
  enc.Raw({1, 2, 3});
  EXPECT_FALSE(Read(File(enc, "1.2.840.10008.1.2.5")).ok);
}

TEST(DicomRead, UndecodedTransferSyntaxIsNamed) {
  TDataSet d(encExplicit);
  d.Image(2, 2, 8, 1, "MONOCHROME2");
  d.Tag(0x7FE0, 0x0010);
  d.Raw({'O', 'B', 0, 0});
  d.U32(0xFFFFFFFF);
  d.Tag(0xFFFE, 0xE000);
  d.U32(0);
  d.Tag(0xFFFE, 0xE000);
  d.U32(4);
  d.Raw({0xFF, 0x4F, 0xFF, 0x51});
  d.Tag(0xFFFE, 0xE0DD);
  d.U32(0);
  // The same well-formed body is sent under each UID, so the UID alone decides the refusal. The
  // message must contain it, both for registered syntaxes and for one that is made up.
  for (const char* uid : {"1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.90", "1.2.3.4.5"}) {
    SCOPED_TRACE(uid);
    const TResult r = Read(File(d, uid));
    EXPECT_FALSE(r.ok);
    const std::string why = r.params->Dict().Get(kDicomRefusalKey);
    EXPECT_NE(why.find(uid), std::string::npos) << why;
  }
}

}  // namespace
