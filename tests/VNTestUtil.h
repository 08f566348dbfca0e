#pragma once
// Helpers shared by the test suites.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace varnix::test {

// The corpus of files written by other programs; empty when it is not present.
inline std::filesystem::path CorpusDir() {
  if (const char* e = std::getenv("VARNIX_CORPUS"); e && *e) return e;
  return std::filesystem::path(VARNIX_SOURCE_DIR) / ".." / "shared" / "corpus";
}

inline bool HaveCorpus() { return std::filesystem::exists(CorpusDir() / "MANIFEST.tsv"); }

// A fresh empty folder below the system temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnix-test-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Caps the size any file of this process may reach while it lives, so that writes past Limit bytes
// fail with EFBIG as on a full disk or an exhausted quota (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t Limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    lim.rlim_cur = Limit;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

}  // namespace varnix::test

#define VARNIX_REQUIRE_CORPUS()                                                        \
  do {                                                                                 \
    if (!::varnix::test::HaveCorpus())                                                 \
      GTEST_SKIP() << "corpus not found at " << ::varnix::test::CorpusDir()            \
                   << " (set VARNIX_CORPUS)";                                          \
  } while (0)
