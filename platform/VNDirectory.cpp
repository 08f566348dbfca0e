/*
 * Lists one folder through readdir and describes the entries that pass a mask. Open stores the
 * mask and the directory stream, Next pulls entries from that stream until one matches, and Close
 * releases it, so Next yields entries only between the two. A match gets its attributes and size
 * from fstatat and its times from FillTimes, which turns Unix seconds into local day numbers.
 * VNListDirectory runs the whole cycle and collects the records.
 */
#include "platform/VNDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace varnix {

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool Match(const char* n, const char* m) {
  // Iterative glob with one backtrack point: linear for masks with several stars.
  const char* starM = nullptr;
  const char* starN = nullptr;
  while (*n) {
    if (*m == '*') {
      starM = m++;
      starN = n;
    } else if (*m == '?' || (*m && Fold(*m) == Fold(*n))) {
      ++m;
      ++n;
    } else if (starM) {
      // After a mismatch the last star swallows one more character and the rest of the mask is
      // retried. For name "abcb" and mask "*b" the first b matches, c fails, and the retries end
      // on the last b.
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (*m == '*') ++m;
  return *m == 0;
}

void FillTimes(int dirfd, const char* name, const struct stat& st, TVNSearchRec& rec) {
  rec.Time = VNUnixToDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  rec.LastAccessTime = VNUnixToDateTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  rec.CreationTime = 0;
#ifdef STATX_BTIME
  struct statx sx;
  // With flags 0 statx follows links, so for a dangling link it fails and CreationTime stays 0.
  if (::statx(dirfd, name, 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    rec.CreationTime = VNUnixToDateTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
#else
  (void)dirfd;
  (void)name;
#endif
}

}  // namespace

bool VNMatchesMask(const std::string& Name, const std::string& Mask) {
  // Match would demand a dot for "*.*", so a name such as "Makefile" needs this shortcut.
  if (Mask.empty() || Mask == "*" || Mask == "*.*") return true;
  return Match(Name.c_str(), Mask.c_str());
}

double VNUnixToDateTime(int64_t Seconds, int64_t Nanoseconds) {
  time_t t = time_t(Seconds);
  struct tm lt;
  if (!localtime_r(&t, &lt)) return 0;
  // Days from 1899-12-30 to the local calendar date, plus the local time of day.
  int y = lt.tm_year + 1900, mo = lt.tm_mon + 1, d = lt.tm_mday;
  // Civil-from-days inverse (proleptic Gregorian).
  y -= mo <= 2;
  // Years start in March here, which puts the leap day last. 1970-01-01 becomes year 1969, era 4,
  // yoe 369, doy 306 and doe 135080, so daysFromUnix is 0 and the day number 25569; 18:00 local
  // adds 0.75.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t daysFromUnix = era * 146097 + doe - 719468;
  const double days = double(daysFromUnix + 25569);
  const double secs = lt.tm_hour * 3600.0 + lt.tm_min * 60.0 + lt.tm_sec + double(Nanoseconds) / 1e9;
  return days + secs / 86400.0;
}

bool TVNDirectoryReader::Open(const std::string& Directory, const std::string& Mask) {
  Close();
  fMask = Mask;
  fDir = ::opendir(Directory.empty() ? "." : Directory.c_str());
  return fDir != nullptr;
}

bool TVNDirectoryReader::Next(TVNSearchRec& Rec) {
  if (!fDir) return false;
  const int dfd = ::dirfd(fDir);
  while (struct dirent* e = ::readdir(fDir)) {
    const char* name = e->d_name;
    if ((name[0] == '.' && name[1] == 0) || (name[0] == '.' && name[1] == '.' && name[2] == 0)) continue;
    if (!VNMatchesMask(name, fMask)) continue;
    Rec = TVNSearchRec();
    Rec.Name = name;
    struct stat st;
    if (::fstatat(dfd, name, &st, 0) != 0) {
      // A dangling link (or an entry that vanished): a plain file without size.
      struct stat lst;
      if (::fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Rec.Attr = S_ISLNK(lst.st_mode) ? faSymLink : 0;
      if (name[0] == '.') Rec.Attr |= faHidden;
      FillTimes(dfd, name, lst, Rec);
      return true;
    }
    if (S_ISDIR(st.st_mode)) Rec.Attr |= faDirectory;
    else if (!S_ISREG(st.st_mode)) Rec.Attr |= faSysFile;
    if (name[0] == '.') Rec.Attr |= faHidden;
    // Set only when nobody has a write bit: mode 0444 counts, 0644 does not.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) Rec.Attr |= faReadOnly;
    // st describes the target of a link, so a second stat that stays on the entry itself is needed
    // to see that it is one.
    struct stat lst;
    if (::fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) Rec.Attr |= faSymLink;
    Rec.Size = S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
    FillTimes(dfd, name, st, Rec);
    return true;
  }
  return false;
}

void TVNDirectoryReader::Close() {
  if (fDir) ::closedir(fDir);
  fDir = nullptr;
}

std::vector<TVNSearchRec> VNListDirectory(const std::string& Directory, const std::string& Mask) {
  std::vector<TVNSearchRec> out;
  TVNDirectoryReader r;
  if (!r.Open(Directory, Mask)) return out;
  TVNSearchRec rec;
  while (r.Next(rec)) out.push_back(rec);
  return out;
}

}  // namespace varnix
