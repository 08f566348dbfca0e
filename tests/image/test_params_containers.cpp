// Metadata containers: JPEG markers, IPTC datasets and their standard buffer, and the small lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/VNContainers.h"

using namespace varnix;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Answers an empty string both for an empty payload and for an index out of range, because
// MarkerData gives null in either case. Tests that must tell the two apart also check Count or
// MarkerLength.
std::string Payload(const TVNMarkerList& l, int i) {
  const uint8_t* d = l.MarkerData(i);
  return d ? std::string(reinterpret_cast<const char*>(d), size_t(l.MarkerLength(i))) : std::string();
}

// Builds one piece of a split ICC profile: 11 letters, a zero byte, the sequence number, the total
// of 3 and one data byte. That puts seq at offset 12, which the sort test reads back.
std::vector<uint8_t> IccChunk(uint8_t seq) {
  std::vector<uint8_t> v = Bytes("ICC_PROFILE");
  // The terminator is pushed by hand because a string built from the literal stops before its
  // closing zero.
  v.push_back(0);
  v.push_back(seq);
  v.push_back(3);
  v.push_back(0xAA);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TVNMarkerList

TEST(MarkerList, EditingAndIndexing) {
  TVNMarkerList l;
  EXPECT_EQ(l.AddMarker(0xE1, "one", 3), 0);
  l.AddMarker(0xFE, "comment", 7);
  // Inserting at 0 shifts the first two markers up, so the order becomes E0, E1, FE, and ED then
  // lands behind them at index 3.
  l.InsertMarker(0, 0xE0, "JFIF", 4);
  l.InsertMarker(99, 0xED, "end", 3);  // clamped to the end
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l.MarkerType(0), 0xE0);
  EXPECT_EQ(l.MarkerType(3), 0xED);
  EXPECT_EQ(l.IndexOf(0xFE), 2);
  EXPECT_EQ(l.IndexOf(0xE5), -1);
  l.SetMarker(2, 0xFE, "changed", 7);
  EXPECT_EQ(Payload(l, 2), "changed");
  // The stream must come back rewound and sized to the new payload of 7 bytes, not to the old
  // "comment" text or to a position left by writing.
  TMemoryStream* s = l.MarkerStream(2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Position(), 0);
  EXPECT_EQ(s->Size(), 7);
  // Out of range answers empty values.
  EXPECT_EQ(l.MarkerType(4), 0);
  EXPECT_EQ(l.MarkerData(-1), nullptr);
  EXPECT_EQ(l.MarkerLength(10), 0);
  EXPECT_EQ(l.MarkerStream(4), nullptr);
  // Setting or deleting past the end is a silent no-op. In particular SetMarker must not append,
  // so the count stays at 4.
  l.SetMarker(7, 0xE1, "x", 1);
  l.DeleteMarker(7);
  EXPECT_EQ(l.Count(), 4);
  // This gives the list a second E1 next to "one". DeleteMarkerInstances has to remove both,
  // taking the count from 5 to 3; stopping at the first match would leave IndexOf finding the
  // other.
  l.AddMarker(0xE1, "two", 3);
  l.DeleteMarkerInstances(0xE1);
  EXPECT_EQ(l.IndexOf(0xE1), -1);
  EXPECT_EQ(l.Count(), 3);
  // The set names the types to keep, so the FE comment is the one that goes.
  l.ClearExcept({0xE0, 0xED});
  EXPECT_EQ(l.Count(), 2);
}

TEST(MarkerList, PayloadKeepsLow16BitsOfItsLength) {
  // 0x10005 is 65541 bytes, and its low 16 bits are 5, so the list keeps a payload of 5 bytes.
  std::vector<uint8_t> big(0x10005, 0x5A);
  TVNMarkerList l;
  l.AddMarker(0xE1, big.data(), int64_t(big.size()));
  EXPECT_EQ(l.MarkerLength(0), 5);
  // The low 16 bits of 0x10000 are zero. The payload becomes empty and its data pointer null, even
  // though a valid buffer was passed.
  l.SetMarker(0, 0xE1, big.data(), 0x10000);
  EXPECT_EQ(l.MarkerLength(0), 0);
  EXPECT_EQ(l.MarkerData(0), nullptr);
  l.AddMarker(0xE2, nullptr, 100);  // no data: empty payload
  EXPECT_EQ(l.MarkerLength(1), 0);
}

TEST(MarkerList, SortOrdersTypesIccChunksAndExifFirst) {
  TVNMarkerList l;
  l.AddMarker(0xFE, "c", 1);
  l.AddMarker(0xE1, "http://ns.adobe.com/xap/1.0/", 28);
  // The chunks are added as 2, 3, 1, with a foreign APP2 after the first, so a sort by type alone
  // could not give the expected order.
  auto icc2 = IccChunk(2), icc1 = IccChunk(1), icc3 = IccChunk(3);
  l.AddMarker(0xE2, icc2.data(), int64_t(icc2.size()));
  l.AddMarker(0xE2, "FPXR", 4);  // not an ICC chunk: keeps its place among the APP2s
  l.AddMarker(0xE2, icc3.data(), int64_t(icc3.size()));
  // The length is passed explicitly because the payload has zero bytes inside it. This marker is
  // added after the XMP one and must still end up before it.
  l.AddMarker(0xE1, "Exif\0\0MM", 8);
  l.AddMarker(0xE0, "JFIF", 4);
  l.AddMarker(0xE2, icc1.data(), int64_t(icc1.size()));
  l.Sort();
  ASSERT_EQ(l.Count(), 8);
  const uint8_t types[] = {0xE0, 0xE1, 0xE1, 0xE2, 0xE2, 0xE2, 0xE2, 0xFE};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(l.MarkerType(i), types[i]) << i;
  EXPECT_EQ(Payload(l, 1).substr(0, 4), "Exif");
  // Offset 12 is the sequence byte set by IccChunk. The APP2 slots go from 2, FPXR, 3, 1 to 1,
  // FPXR, 2, 3: the chunks are reordered around FPXR, which stays in the second slot.
  EXPECT_EQ(l.MarkerData(3)[12], 1);
  EXPECT_EQ(Payload(l, 4), "FPXR");
  EXPECT_EQ(l.MarkerData(5)[12], 2);
  EXPECT_EQ(l.MarkerData(6)[12], 3);
}

TEST(MarkerList, StreamFormRoundTripsAndRefusesTruncation) {
  TVNMarkerList l;
  l.AddMarker(0xE1, "Exif\0\0", 6);
  l.AddMarker(0xFE, "", 0);
  l.AddMarker(0xED, "iptc", 4);
  TMemoryStream m;
  l.SaveToStream(m);
  // byte 0, count 3 (LE32), then type, LE32 length, payload
  const std::vector<uint8_t>& d = m.Data();
  // The sum is 30 bytes. The empty marker still takes its 5 bytes of type and length, which lets
  // it survive the round trip as an entry of its own.
  ASSERT_EQ(d.size(), 1u + 4 + (5 + 6) + (5 + 0) + (5 + 4));
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[1], 3);
  EXPECT_EQ(d[5], 0xE1);
  EXPECT_EQ(d[6], 6);

  m.SetPosition(0);
  TVNMarkerList r;
  ASSERT_TRUE(r.LoadFromStream(m));
  ASSERT_EQ(r.Count(), 3);
  EXPECT_EQ(Payload(r, 2), "iptc");
  EXPECT_EQ(r.MarkerLength(1), 0);

  // Tries each shorter prefix, from 0 to 29 bytes. The target list starts with one marker, so a
  // count of 0 afterwards shows that a refused load drops the old content as well as any markers
  // already read.
  for (size_t cut = 0; cut < d.size(); ++cut) {
    TReadOnlyMemoryStream part(d.data(), int64_t(cut));
    TVNMarkerList t;
    t.AddMarker(0xE0, "x", 1);
    EXPECT_FALSE(t.LoadFromStream(part)) << cut;
    EXPECT_EQ(t.Count(), 0) << cut;
  }
  std::vector<uint8_t> bad = d;
  bad[0] = 1;  // unknown version
  TReadOnlyMemoryStream bs(bad.data(), int64_t(bad.size()));
  EXPECT_FALSE(r.LoadFromStream(bs));
  // A count far beyond the data is refused before anything is allocated.
  const uint8_t huge[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xE1};
  TReadOnlyMemoryStream hs(huge, sizeof huge);
  EXPECT_FALSE(r.LoadFromStream(hs));
}

TEST(MarkerList, AssignIsDeep) {
  TVNMarkerList a;
  a.AddMarker(0xE1, "abc", 3);
  TVNMarkerList b(a);
  // Changing the source after the copy exposes shared payload storage: b must go on answering
  // "abc" until it is assigned again.
  a.SetMarker(0, 0xE1, "xyz", 3);
  EXPECT_EQ(Payload(b, 0), "abc");
  b = a;
  EXPECT_EQ(Payload(b, 0), "xyz");
}

// ---------------------------------------------------------------------------------------------
// TVNIPTCInfoList

TEST(IPTC, EditsSetUserChangedAndAccessorsAnswerEmptyOutOfRange) {
  TVNIPTCInfoList l;
  EXPECT_FALSE(l.UserChanged());
  l.Clear();  // clearing an empty list changes nothing
  EXPECT_FALSE(l.UserChanged());
  EXPECT_EQ(l.AddStringItem(2, 5, "Title"), 0);
  EXPECT_TRUE(l.UserChanged());
  const uint8_t raw[3] = {0, 1, 2};
  l.AddBufferItem(2, 25, raw, 3);
  // Inserting at the front moves the two earlier items to indexes 1 and 2, which the lookups below
  // rely on.
  l.InsertStringItem(0, 1, 90, "\x1b%G");
  EXPECT_EQ(l.IndexOf(2, 25), 2);
  EXPECT_EQ(l.IndexOf(2, 99), -1);
  EXPECT_EQ(l.RecordNumber(0), 1);
  EXPECT_EQ(l.DataSet(1), 5);
  EXPECT_EQ(l.Strings(1), "Title");
  EXPECT_EQ(l.ItemLength(2), 3);
  EXPECT_EQ(l.ItemData(2)[2], 2);
  EXPECT_EQ(l.Strings(3), "");
  // A missing record number is -1, since 0 could be taken for a real number, while missing text,
  // data and length read as empty, null and 0.
  EXPECT_EQ(l.RecordNumber(-1), -1);
  EXPECT_EQ(l.ItemData(3), nullptr);
  EXPECT_EQ(l.ItemLength(3), 0);
  // The flag is reset before each edit, so that every check proves its own call set it and not an
  // earlier one.
  l.SetUserChanged(false);
  l.DeleteItem(0);
  EXPECT_TRUE(l.UserChanged());
  l.SetUserChanged(false);
  l.SetStrings(0, "New");
  EXPECT_TRUE(l.UserChanged());
  EXPECT_EQ(l.Strings(0), "New");
}

TEST(IPTC, StandardBufferWithPhotoshopHeader) {
  TVNIPTCInfoList l;
  l.AddStringItem(2, 0, "\x00\x02");  // record version: never written from the list
  l.AddStringItem(2, 5, "Title");
  l.AddStringItem(2, 120, "");  // no data: skipped
  std::vector<uint8_t> buf;
  int64_t len = -1;
  l.SaveToStandardBuffer(buf, len, true);
  ASSERT_EQ(len, int64_t(buf.size()));
  // The header takes 26 bytes: 14 for the signature with its zero, 4 for 8BIM, 2 for the resource
  // id, 2 for an empty name and 4 for the big-endian size. The size is 10, the 5-byte dataset
  // header plus the 5 letters of the title.
  const uint8_t header[] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,
                            '8', 'B', 'I', 'M', 0x04, 0x04, 0x00, 0x00, 0, 0, 0, 10};
  ASSERT_GE(buf.size(), sizeof header);
  EXPECT_EQ(0, std::memcmp(buf.data(), header, sizeof header));
  const uint8_t body[] = {0x1C, 2, 5, 0, 5, 'T', 'i', 't', 'l', 'e'};
  EXPECT_EQ(0, std::memcmp(buf.data() + 26, body, sizeof body));
  EXPECT_EQ(buf.size(), 26u + 10u);  // already even

  TVNIPTCInfoList r;
  // Set beforehand so that the check after loading shows the load itself clears the flag.
  r.SetUserChanged(true);
  ASSERT_TRUE(r.LoadFromStandardBuffer(buf.data(), len));
  EXPECT_FALSE(r.UserChanged());
  ASSERT_EQ(r.Count(), 1);
  EXPECT_EQ(r.RecordNumber(0), 2);
  EXPECT_EQ(r.DataSet(0), 5);
  EXPECT_EQ(r.Strings(0), "Title");
}

TEST(IPTC, StandardBufferWithoutHeaderAndLongItems) {
  TVNIPTCInfoList l;
  l.AddStringItem(2, 80, "Ann");
  // 40000 is above 32767, the largest length the ordinary two-byte field can hold, so this item
  // needs the extended form.
  const std::string longText(40000, 'z');
  l.AddStringItem(2, 120, longText);
  std::vector<uint8_t> buf;
  int64_t len = 0;
  l.SaveToStandardBuffer(buf, len, false);
  // Without the Photoshop header the output begins with a record version dataset, although the
  // list holds none. With the header, as in the test above, it is not written.
  const uint8_t version[] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
  EXPECT_EQ(0, std::memcmp(buf.data(), version, sizeof version));
  // 7 + (5 + 3) + (9 + 40000) = 40024: even, no pad
  EXPECT_EQ(len, 40024);
  // Skips the 7-byte version dataset and the 8 bytes of the first item. From there 0x80 0x04 says
  // that a 4-byte length follows, and 0x00009C40 is 40000, which makes this dataset header 9 bytes
  // long.
  const size_t ext = 7 + 8;
  EXPECT_EQ(buf[ext + 3], 0x80);
  EXPECT_EQ(buf[ext + 4], 0x04);
  EXPECT_EQ(buf[ext + 5], 0x00);
  EXPECT_EQ(buf[ext + 6], 0x00);
  EXPECT_EQ(buf[ext + 7], 0x9C);
  EXPECT_EQ(buf[ext + 8], 0x40);

  TVNIPTCInfoList r;
  ASSERT_TRUE(r.LoadFromStandardBuffer(buf.data(), len));
  ASSERT_EQ(r.Count(), 3);  // the record version dataset is read back too
  EXPECT_EQ(r.IndexOf(2, 0), 0);
  EXPECT_EQ(r.Strings(1), "Ann");
  EXPECT_EQ(r.Strings(2), longText);

  // Odd length: one pad byte.
  TVNIPTCInfoList odd;
  odd.AddStringItem(2, 5, "abc");
  // Reuses the large buffer on purpose: the save must replace its content and not append. The
  // reported length, 16, includes the pad byte.
  odd.SaveToStandardBuffer(buf, len, false);
  EXPECT_EQ(len, 7 + 8 + 1);
  EXPECT_EQ(buf.back(), 0);

  TVNIPTCInfoList empty;
  // An empty list writes nothing at all, not even the header that was asked for.
  empty.SaveToStandardBuffer(buf, len, true);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(len, 0);
}

TEST(IPTC, LoadingStopsAtTheEndOfTheBuffer) {
  // A dataset whose length passes the end is not read; the ones before it are.
  const uint8_t data[] = {0x1C, 2, 5, 0, 2, 'o', 'k', 0x1C, 2, 120, 0, 50, 'x', 'y'};
  TVNIPTCInfoList l;
  // The second dataset claims 50 bytes where 2 are left. The load still succeeds, because one
  // complete dataset came before it.
  EXPECT_TRUE(l.LoadFromStandardBuffer(data, sizeof data));
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.Strings(0), "ok");
  // Truncated headers, a 4-byte length that runs out, garbage before the first marker.
  for (size_t n = 0; n < 5; ++n) EXPECT_FALSE(l.LoadFromStandardBuffer(data, n)) << n;
  // The extended form announces 4 length bytes but just 2 follow.
  const uint8_t extCut[] = {0x1C, 2, 5, 0x80, 0x04, 0, 0};
  EXPECT_FALSE(l.LoadFromStandardBuffer(extCut, sizeof extCut));
  const uint8_t extHuge[] = {0x1C, 2, 5, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 'a'};
  EXPECT_FALSE(l.LoadFromStandardBuffer(extHuge, sizeof extHuge));
  // Read from the first 0x1C, the length would be 0x0500, or 1280, far past the end. The reader
  // has to move on and find the real dataset at the second 0x1C; the trailing bytes are ignored.
  const uint8_t junk[] = {'a', 'b', 0x1C, 0x1C, 2, 5, 0, 1, 'q', 0xFF, 0x1C};
  EXPECT_TRUE(l.LoadFromStandardBuffer(junk, sizeof junk));
  ASSERT_EQ(l.Count(), 1);
  EXPECT_EQ(l.Strings(0), "q");
  EXPECT_FALSE(l.LoadFromStandardBuffer(nullptr, 10));
  // A Photoshop block without the IPTC resource holds nothing.
  const char ps[] = "Photoshop 3.0\0008BIM\x03\xED\0\0\0\0\0\x10\x1C\x02\x05\0\x01q";
  // The resource body contains 0x1C, 2, 5, 0, 1, 'q', which would load as a dataset on its own.
  // Under resource id 0x03ED instead of 0x0404 it must not be picked up. The size leaves out the
  // literal's closing zero.
  EXPECT_FALSE(l.LoadFromStandardBuffer(ps, sizeof ps - 1));
  EXPECT_EQ(l.Count(), 0);
}

TEST(IPTC, OwnStreamFormRoundTrips) {
  TVNIPTCInfoList l;
  l.AddStringItem(2, 5, "Title");
  l.AddStringItem(2, 25, "key");
  TMemoryStream m;
  l.SaveToStream(m);
  m.SetPosition(0);
  TVNIPTCInfoList r;
  r.SetUserChanged(true);
  ASSERT_TRUE(r.LoadFromStream(m));
  EXPECT_FALSE(r.UserChanged());
  ASSERT_EQ(r.Count(), 2);
  EXPECT_EQ(r.Strings(1), "key");
  const std::vector<uint8_t>& d = m.Data();
  // One byte short is enough to refuse the stream, and the two items r already held are dropped
  // too.
  TReadOnlyMemoryStream cut(d.data(), int64_t(d.size()) - 1);
  EXPECT_FALSE(r.LoadFromStream(cut));
  EXPECT_EQ(r.Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Small containers

TEST(Containers, DictionaryTagListsAndBlocksRoundTrip) {
  TVNDictionary d;
  d.Insert("a", "1");
  d.Insert("b", "2");
  d.Insert("a", "3");  // replaces
  EXPECT_EQ(d.Count(), 2);
  EXPECT_EQ(d.Get("a"), "3");
  EXPECT_EQ(d.Get("zz"), "");
  // Replacing the value of "a" keeps its place, so "b" is still the second key.
  EXPECT_EQ(d.Keys(1), "b");
  EXPECT_EQ(d.Values(5), "");

  TVNDicomTags tags;
  // The length of 9 counts the trailing space, which GetTagString strips from its answer.
  tags.AddTag(0x0010, 0x0010, "PN", "Doe^John ", 9);
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0010), "Doe^John");
  EXPECT_EQ(tags.GetTagString(0x0010, 0x0020), "");

  TVNTagList tl;
  tl.Add(271);
  // Adding a tag that is already there is ignored, hence a count of 2 after three calls.
  tl.Add(271);
  tl.Add(33434);
  EXPECT_EQ(tl.Count(), 2);
  EXPECT_EQ(tl.Tag(5), -1);

  TVNICC icc;
  std::vector<uint8_t> prof(132, 7);
  icc.LoadFromBuffer(prof.data(), prof.size());
  icc.SetApplied(true);

  // All four containers share one stream with nothing between them. Each loader must consume
  // exactly what its own save wrote, or the next one starts at the wrong byte; loads therefore
  // follow the order of the saves.
  TMemoryStream m;
  d.SaveToStream(m);
  tags.SaveToStream(m);
  tl.SaveToStream(m);
  icc.SaveToStream(m);
  m.SetPosition(0);
  TVNDictionary d2;
  TVNDicomTags tags2;
  TVNTagList tl2;
  TVNICC icc2;
  ASSERT_TRUE(d2.LoadFromStream(m));
  ASSERT_TRUE(tags2.LoadFromStream(m));
  ASSERT_TRUE(tl2.LoadFromStream(m));
  ASSERT_TRUE(icc2.LoadFromStream(m));
  EXPECT_EQ(d2, d);
  EXPECT_EQ(tags2, tags);
  EXPECT_EQ(tl2, tl);
  EXPECT_EQ(icc2, icc);

  const std::vector<uint8_t>& bytes = m.Data();
  // Cuts at steps of 7 bytes fall inside different containers. Those before the cut may load, so
  // the test asks just that the chain as a whole fails; && stops it at the first refusal.
  for (size_t cut = 0; cut + 1 < bytes.size(); cut += 7) {
    TReadOnlyMemoryStream s(bytes.data(), int64_t(cut));
    TVNDictionary a;
    TVNDicomTags b;
    TVNTagList c;
    TVNICC e;
    const bool all = a.LoadFromStream(s) && b.LoadFromStream(s) && c.LoadFromStream(s) && e.LoadFromStream(s);
    EXPECT_FALSE(all) << cut;
  }
}
