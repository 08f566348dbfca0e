#include "codecs/pxm/pxm_detect.h"

#include <cstdint>
#include <string>

namespace varnix {

namespace {

bool IsTokenChar(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads header tokens: runs of letters and digits; "#" starts a comment token to the end of the
// line. Token text is capped so that a binary run cannot grow it without bound.
class TTokenReader {
 public:
  explicit TTokenReader(TStream& s) : fIn(s, 1024) {}
  // False at the end of the data.
  bool Next(std::string& tok, bool& comment) {
    tok.clear();
    comment = false;
    int c;
    do {
      c = Get();
      if (c < 0) return false;
    } while (!IsTokenChar(c) && c != '#');
    if (c == '#') {
      comment = true;
      while ((c = Get()) >= 0 && c != '\n' && c != '\r') Keep(tok, c);
      return true;
    }
    Keep(tok, c);
    while ((c = Get()) >= 0 && IsTokenChar(c)) Keep(tok, c);
    return true;
  }

 private:
  int Get() {
    uint8_t b;
    return fIn.Read(&b, 1) == 1 ? b : -1;
  }
  static void Keep(std::string& tok, int c) {
    if (tok.size() < 32) tok += char(c);
  }
  TVNBufferedReadStream fIn;
};

// Positive decimal value of a token; 0 for anything else (or for values beyond 32 bits).
int64_t Number(const std::string& tok) {
  if (tok.empty() || tok.size() > 10) return 0;
  int64_t v = 0;
  for (char c : tok) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= 0x7FFFFFFF ? v : 0;
}

}  // namespace

bool IsPxmStream(TStream& Stream, bool CheckMagicFirst) {
  const int64_t start = Stream.Position();
  bool result = false;
  if (CheckMagicFirst) {
    uint8_t m[2];
    const bool ok = Stream.Read(m, 2) == 2 && m[0] == 'P' && m[1] >= '1' && m[1] <= '6';
    Stream.SetPosition(start);
    if (!ok) return false;
  }
  {
    TTokenReader r(Stream);
    std::string tok, magic;
    bool comment;
    int64_t width = 0, height = 0;
    int have = 0;  // magic, width, height, maximum
    for (int n = 0; n < 500 && r.Next(tok, comment); ++n) {
      if (comment) continue;
      if (have == 0) {
        magic = tok;
        if (magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') break;
      } else if (have == 1) {
        width = Number(tok);
      } else if (have == 2) {
        height = Number(tok);
      }
      ++have;
      const bool bitmap = magic == "P1" || magic == "P4";
      if (have == (bitmap ? 3 : 4)) break;
    }
    result = have >= 3 && width > 0 && height > 0;
  }
  Stream.SetPosition(start);
  return result;
}

}  // namespace varnix
