// System facts, existence tests, user folders and directory enumeration.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>

#include "VNTestUtil.h"
#include "platform/VNBase.h"
#include "platform/VNDirectory.h"
#include "platform/VNSystem.h"

using namespace varnix;
namespace fs = std::filesystem;

namespace {

// Creates the file or empties an existing one, then writes size bytes; the stream closes on
// return, so the size is final for the caller.
void Touch(const std::string& name, size_t size = 0) {
  std::ofstream f(name, std::ios::binary);
  f << std::string(size, 'x');
}

// Sets an environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer from getenv. had_ keeps
    // "was unset" apart from "was set to an empty string".
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    // A null value means the variable is removed for the scope.
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Guards on the same variable may nest: they are destroyed in reverse order, so each puts back
  // what the one outside it had set.
  ~EnvVar() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace

TEST(System, PhysicalMemoryIsPositiveAndNotAboveTheMachine) {
  const int64_t m = VNPhysicalMemory();
  EXPECT_GT(m, 0);
  // Pages times page size is the upper bound; a smaller answer is accepted.
  EXPECT_LE(m, int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE));
}

TEST(System, ExistenceTestsFollowLinks) {
  test::TempDir d;
  const std::string f = d.file("a.jpg"), sub = d.file("sub");
  Touch(f);
  fs::create_directory(sub);
  fs::create_symlink(f, d.file("link-to-file"));
  fs::create_symlink(sub, d.file("link-to-dir"));
  // The target is never created, so following this link leads nowhere and the existence test must
  // answer false.
  fs::create_symlink(d.file("missing"), d.file("dangling"));
  EXPECT_TRUE(FileExists(f));
  EXPECT_FALSE(FileExists(sub));
  EXPECT_TRUE(DirectoryExists(sub));
  EXPECT_FALSE(DirectoryExists(f));
  EXPECT_TRUE(FileExists(d.file("link-to-file")));
  EXPECT_TRUE(DirectoryExists(d.file("link-to-dir")));
  EXPECT_FALSE(FileExists(d.file("link-to-dir")));
  EXPECT_FALSE(FileExists(d.file("dangling")));
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(DirectoryExists(""));
}

TEST(System, TempFolderPrefersTempPathThenTMPDIR) {
  EXPECT_EQ(VNTempFolder("/my/temp"), "/my/temp");
  test::TempDir d;
  {
    EnvVar t("TMPDIR", d.path().c_str());
    EXPECT_EQ(VNTempFolder(""), d.path().string());
  }
  {
    // A TMPDIR that names no existing folder is passed over for /tmp, while the explicit path
    // above is returned without having to exist.
    EnvVar t("TMPDIR", "/nonexistent-varnix");
    EXPECT_EQ(VNTempFolder(""), "/tmp");
  }
}

TEST(System, TrailingDelimiter) {
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
  // An empty path stays empty; adding the delimiter would turn it into the root folder.
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
}

TEST(System, DesktopAndPicturesFolders) {
  test::TempDir d;
  const std::string home = d.path().string();
  EnvVar h("HOME", home.c_str());
  // Removed so that the lookup uses .config below the temporary HOME and not the settings of the
  // user running the tests.
  EnvVar c("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(VNDesktopFolder(), home + "/Desktop");
  EXPECT_EQ(VNPicturesFolder(), home + "/Pictures");

  fs::create_directories(home + "/.config");
  {
    std::ofstream f(home + "/.config/user-dirs.dirs");
    // Covers a comment line, a $HOME value, an absolute value and a key that merely starts with
    // XDG_DESKTOP_DIR. The longer key comes last, so a lookup by prefix that lets later lines win
    // would return "wrong".
    f << "# written by xdg-user-dirs-update\n"
      << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      << "XDG_PICTURES_DIR=\"/data/Bilder\"\n"
      << "XDG_DESKTOP_DIRX=\"$HOME/wrong\"\n";
  }
  EXPECT_EQ(VNDesktopFolder(), home + "/Schreibtisch");
  EXPECT_EQ(VNPicturesFolder(), "/data/Bilder");
  EXPECT_FALSE(DirectoryExists(VNDesktopFolder()));  // not created

  // Destroyed before h, so HOME first returns to the temporary folder and then to its original
  // value. Without HOME the two lookups differ: Desktop raises, Pictures answers an empty string.
  EnvVar none("HOME", nullptr);
  try {
    VNDesktopFolder();
    FAIL();
  } catch (const EVNException& e) {
    EXPECT_STREQ(e.what(), "Could not find Desktop folder location.");
  }
  EXPECT_EQ(VNPicturesFolder(), "");
}

TEST(Directory, MasksMatchLikeTheShell) {
  struct Case {
    const char *name, *mask;
    bool match;
  } cases[] = {
      {"README", "*", true},        {"README", "*.*", true},     {".hidden", "*.*", true},
      {"a.JPG", "*.jpg", true},     {"a.jpg", "*.JPG", true},    {"a.jpeg", "*.jpg", false},
      {"photo1.png", "photo?.png", true}, {"photo12.png", "photo?.png", false},
      {"x.tar.gz", "*.gz", true},   {"abc", "a*b*c", true},      {"acb", "a*b*c", false},
      {"\xc3\x84.jpg", "\xc3\xa4.jpg", false},  // no folding beyond ASCII
  };
  // "*.*" also accepts names without a dot, ASCII letters match in either case, and the parts
  // between stars must appear in order: "acb" has no c after its b.
  for (const Case& c : cases) EXPECT_EQ(VNMatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST(Directory, EnumeratesWithAttributesInReaddirOrder) {
  test::TempDir d;
  Touch(d.file("b.jpg"), 123);
  Touch(d.file(".secret.png"), 1);
  Touch(d.file("A.JPG"), 5);
  fs::create_directory(d.file("folder"));
  mkfifo(d.file("pipe").c_str(), 0600);
  fs::create_symlink(d.file("b.jpg"), d.file("link.jpg"));
  fs::create_symlink(d.file("gone"), d.file("dangling.jpg"));

  std::vector<TVNSearchRec> all = VNListDirectory(d.path().string(), "*");
  // Same order as readdir gives.
  std::vector<std::string> expectedOrder;
  // A second, independent pass over the unchanged folder supplies the expected order. The "." and
  // ".." entries are left out because VNListDirectory does not report them.
  DIR* dir = opendir(d.path().c_str());
  while (dirent* e = readdir(dir))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") expectedOrder.push_back(e->d_name);
  closedir(dir);
  std::vector<std::string> names;
  for (auto& r : all) names.push_back(r.Name);
  EXPECT_EQ(names, expectedOrder);

  // A missing name is reported as a failure and answered with a default record, so the checks that
  // follow never dereference end().
  auto find = [&](const std::string& n) {
    auto it = std::find_if(all.begin(), all.end(), [&](const TVNSearchRec& r) { return r.Name == n; });
    EXPECT_NE(it, all.end()) << n;
    return it == all.end() ? TVNSearchRec() : *it;
  };
  EXPECT_EQ(find("b.jpg").Size, 123);
  EXPECT_EQ(find("b.jpg").Attr & (faHidden | faSysFile | faDirectory), 0u);
  EXPECT_GT(find("b.jpg").Time, 40000.0);  // after 2009
  EXPECT_TRUE(find(".secret.png").IsHidden());
  EXPECT_TRUE(find("folder").IsDirectory());
  EXPECT_TRUE(find("pipe").IsSystem());
  EXPECT_EQ(find("link.jpg").Size, 123);  // the link's target
  EXPECT_FALSE(find("link.jpg").IsSystem());
  // With no target to describe, a dangling link is still listed, but as neither a system file nor
  // a directory.
  EXPECT_FALSE(find("dangling.jpg").IsSystem());
  EXPECT_FALSE(find("dangling.jpg").IsDirectory());

  // Collected in a set because the order depends on the file system; only the names matter here.
  std::set<std::string> jpgs;
  for (auto& r : VNListDirectory(d.path().string(), "*.jpg")) jpgs.insert(r.Name);
  EXPECT_EQ(jpgs, (std::set<std::string>{"b.jpg", "A.JPG", "link.jpg", "dangling.jpg"}));

  TVNDirectoryReader r;
  // After a failed Open the reader must still accept Next and simply report that there is no
  // entry.
  EXPECT_FALSE(r.Open(d.file("missing")));
  TVNSearchRec rec;
  EXPECT_FALSE(r.Next(rec));
}

TEST(Directory, DateTimeConversion) {
  // 1970-01-01 00:00 local is day 25569 (plus or minus the zone offset of that moment).
  time_t t = 0;
  struct tm lt;
  localtime_r(&t, &lt);
  // In a zone one hour ahead of UTC this is 25569 + 3600 / 86400 = 25569.0417.
  const double expected = 25569 + lt.tm_gmtoff / 86400.0;
  EXPECT_NEAR(VNUnixToDateTime(0), expected, 1e-9);
  // The tolerance of 0.05 days is 72 minutes, enough for a zone whose offset differs by an hour
  // between the two moments.
  EXPECT_NEAR(VNUnixToDateTime(86400 * 365) - VNUnixToDateTime(0), 365.0, 0.05);
}
