/*
 * Checks memory, file and buffered read streams by writing known bytes, moving the position and
 * comparing what comes back.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/VNStreams.h"
#include "VNTestUtil.h"

using namespace varnix;

TEST(Streams, MemoryStreamReadWriteSeek) {
  TMemoryStream m;
  const char text[] = "abcdef";
  m.WriteBuffer(text, 6);
  EXPECT_EQ(m.Size(), 6);
  m.Seek(2, soBeginning);
  char buf[4] = {};
  // 6 bytes written minus position 2 leaves 4, so Read returns a short count where ReadBuffer
  // throws.
  EXPECT_EQ(m.Read(buf, 10), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
}

TEST(Streams, FileStreamRoundTripAndRefusesFifo) {
  test::TempDir dir;
  {
    TFileStream f(dir.file("a.bin"), fmCreate);
    f.WriteBuffer("hello", 5);
  }
  TFileStream r(dir.file("a.bin"), fmOpenRead);
  EXPECT_EQ(r.Size(), 5);
  char buf[5];
  r.ReadBuffer(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_THROW(TFileStream(dir.file("missing"), fmOpenRead), EFOpenError);
  // A plain read-only open of a FIFO waits for a writer, so the refusal has to come without such a
  // wait.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_THROW(TFileStream(dir.file("fifo"), fmOpenRead), EFOpenError);  // must not block
}

TEST(Streams, BufferedReadMatchesSource) {
  TMemoryStream m;
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  m.WriteBuffer(data.data(), int64_t(data.size()));
  m.SetPosition(0);
  TVNBufferedReadStream b(m, 4096);
  std::vector<uint8_t> got(data.size());
  int64_t pos = 0;
  // 1 + 4095 ends exactly on the 4096-byte buffer edge, and 9000 is larger than the whole buffer.
  for (int64_t chunk : {1, 4095, 3, 9000, 5}) {
    b.ReadBuffer(got.data() + pos, chunk);
    pos += chunk;
  }
  // Relative to the 13104 bytes handed out so far, not to how far the source was read ahead.
  b.Seek(-5, soCurrent);
  uint8_t x;
  b.ReadBuffer(&x, 1);
  EXPECT_EQ(x, data[size_t(pos - 5)]);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + pos, data.begin()));
}
