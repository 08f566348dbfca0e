// TVNFileBuffer: temporary file naming, private creation, deletion on close, paging.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <regex>

#include "VNTestUtil.h"
#include "platform/VNBase.h"
#include "platform/VNFileBuffer.h"

using namespace varnix;
namespace fs = std::filesystem;

namespace {

size_t CountEntries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Forces the named-file path for the lifetime of the fixture.
class NamedFiles : public ::testing::Test {
 protected:
  void SetUp() override { TVNFileBuffer::SetUseUnnamedFiles(false); }
  void TearDown() override { TVNFileBuffer::SetUseUnnamedFiles(true); }
  test::TempDir dir_;
};

}  // namespace

TEST(FileBufferName, FollowsTheNamingRule) {
  const std::regex img(R"(/some/folder/IMG-[0-9A-F]{8}\.tmp)");
  const std::string a = TVNFileBuffer::MakeFileName("IMG", "/some/folder");
  EXPECT_TRUE(std::regex_match(a, img)) << a;
  EXPECT_TRUE(std::regex_match(TVNFileBuffer::MakeFileName("IMG", "/some/folder/"), img));
  const std::string e = TVNFileBuffer::MakeFileName("", "/x");
  EXPECT_TRUE(std::regex_match(e, std::regex(R"(/x/~vntemp-[0-9A-F]{8}\.tmp)"))) << e;
  // The random part is below 2^31: the first hex digit is at most 7.
  for (int i = 0; i < 200; ++i) {
    const std::string n = TVNFileBuffer::MakeFileName("IMG", "/d");
    ASSERT_LE(n[7], '7') << n;
  }
  EXPECT_NE(TVNFileBuffer::MakeFileName("IMG", "/d"), TVNFileBuffer::MakeFileName("IMG", "/d"));
}

TEST_F(NamedFiles, FileIsPrivateAndLeavesNoTraceWhenClosed) {
  TVNFileBuffer fb;
  fb.AllocateFile(1 << 20, "IMG", dir_.path().string());
  ASSERT_TRUE(fb.IsAllocated());
  EXPECT_EQ(fb.Size(), 1 << 20);
  EXPECT_EQ(fs::path(fb.FileName()).parent_path(), dir_.path());
  struct stat st;
  ASSERT_EQ(fstat(fb.Handle(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 1 << 20);
  // Unlinked at once: the folder stays empty while the file is in use.
  EXPECT_EQ(CountEntries(dir_.path()), 0u);
  fb.DeAllocate();
  EXPECT_FALSE(fb.IsAllocated());
  EXPECT_EQ(CountEntries(dir_.path()), 0u);
}

TEST(FileBuffer, UnnamedFileAlsoLeavesNoTrace) {
  test::TempDir dir;
  {
    TVNFileBuffer fb;
    fb.AllocateFile(4096, "IMG", dir.path().string());
    EXPECT_TRUE(fb.IsAllocated());
    EXPECT_EQ(CountEntries(dir.path()), 0u);
  }
  EXPECT_EQ(CountEntries(dir.path()), 0u);
}

TEST_F(NamedFiles, ExclusiveCreationRefusesPlantedLinksAndFiles) {
  const std::string victim = dir_.file("victim"), planted = dir_.file("IMG-00000001.tmp");
  { std::ofstream f(victim); f << "keep"; }
  fs::create_symlink(victim, planted);
  errno = 0;
  EXPECT_EQ(TVNFileBuffer::CreateExclusive(planted), -1);
  EXPECT_EQ(errno, EEXIST);
  fs::create_symlink(dir_.file("nowhere"), dir_.file("dangling"));  // O_EXCL also refuses dangling links
  EXPECT_EQ(TVNFileBuffer::CreateExclusive(dir_.file("dangling")), -1);
  EXPECT_FALSE(fs::exists(dir_.file("nowhere")));
  EXPECT_EQ(fs::file_size(victim), 4u);
  const int fd = TVNFileBuffer::CreateExclusive(dir_.file("fresh"));
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(TVNFileBuffer::CreateExclusive(dir_.file("fresh")), -1);  // exists now
}

TEST(FileBuffer, CreateFailureRaisesWithTheName) {
  TVNFileBuffer fb;
  try {
    fb.AllocateFile(10, "IMG", "/nonexistent-varnix-folder");
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to create /nonexistent-varnix-folder/IMG-", 0), 0u) << e.what();
  }
  EXPECT_FALSE(fb.IsAllocated());
}

TEST(FileBuffer, MapPagesInAndOutByAccess) {
  test::TempDir dir;
  TVNFileBuffer fb;
  fb.AllocateFile(100, "IMG", dir.path().string());
  auto* w = static_cast<uint8_t*>(fb.Map(10, 20, true, true));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], 0);  // sparse file reads as zeros
  std::memset(w, 7, 20);
  EXPECT_EQ(fb.MappedCount(), 1);
  EXPECT_TRUE(fb.UnMap(w));
  EXPECT_EQ(fb.MappedCount(), 0);

  auto* r = static_cast<uint8_t*>(fb.Map(10, 20, true, false));  // read only: changes dropped
  EXPECT_EQ(r[19], 7);
  std::memset(r, 9, 20);
  fb.UnMap(r);
  auto* n = static_cast<uint8_t*>(fb.Map(10, 20, false, false));  // not read: zeros
  EXPECT_EQ(n[0], 0);
  fb.UnMapAll();
  uint8_t check[20];
  ASSERT_TRUE(fb.ReadAt(10, check, 20));
  EXPECT_EQ(check[0], 7);

  EXPECT_EQ(fb.Map(90, 20, true, true), nullptr);   // past the end
  EXPECT_EQ(fb.Map(-1, 5, true, true), nullptr);
  EXPECT_FALSE(fb.ReadAt(95, check, 10));
  EXPECT_FALSE(fb.WriteAt(-4, check, 1));
}

TEST(FileBuffer, CopyFromDuplicatesContent) {
  test::TempDir dir;
  TVNFileBuffer a, b;
  a.AllocateFile(3 << 20, "IMG", dir.path().string());
  b.AllocateFile(5, "IMG", dir.path().string());
  const char tail[] = "tail";
  ASSERT_TRUE(a.WriteAt((3 << 20) - 4, tail, 4));
  ASSERT_TRUE(b.CopyFrom(a));
  EXPECT_EQ(b.Size(), 3 << 20);
  char got[4];
  ASSERT_TRUE(b.ReadAt((3 << 20) - 4, got, 4));
  EXPECT_EQ(std::memcmp(got, tail, 4), 0);
}

// A write-back that the file system refuses (full disk, quota) and a page-in that finds no data are
// reported, with their errno, instead of turning into blank rows.
TEST(FileBuffer, FailedWriteBackAndReadAreReported) {
  test::TempDir dir;
  TVNFileBuffer fb;
  fb.AllocateFile(1 << 20, "IMG", dir.path().string());
  auto* low = static_cast<uint8_t*>(fb.Map(100, 50, true, true));
  auto* high = static_cast<uint8_t*>(fb.Map(600000, 50, true, true));
  auto* other = static_cast<uint8_t*>(fb.Map(700000, 50, true, true));
  ASSERT_TRUE(low && high && other);
  std::memset(low, 1, 50);
  std::memset(high, 2, 50);
  std::memset(other, 3, 50);
  {
    test::FileSizeLimit limit(4096);
    EXPECT_TRUE(fb.UnMap(low));  // below the limit: written
    EXPECT_EQ(fb.LastError(), 0);
    EXPECT_FALSE(fb.UnMap(high));
    EXPECT_EQ(fb.LastError(), EFBIG);
    EXPECT_FALSE(fb.UnMapAll());  // the remaining buffer fails too, and is still released
    EXPECT_EQ(fb.MappedCount(), 0);
  }
  uint8_t b = 0;
  ASSERT_TRUE(fb.ReadAt(100, &b, 1));
  EXPECT_EQ(b, 1);

  // The file shrinks behind the buffer's back: the page-in fails rather than handing out zeros.
  ASSERT_EQ(ftruncate(fb.Handle(), 1000), 0);
  EXPECT_NE(fb.Map(100, 50, true, true), nullptr);
  EXPECT_EQ(fb.Map(2000, 50, true, true), nullptr);
  EXPECT_EQ(fb.LastError(), EIO);
  EXPECT_NE(fb.Map(2000, 50, false, true), nullptr);  // not read: nothing to fail
  fb.DeAllocate();
  EXPECT_EQ(fb.LastError(), 0);
}
