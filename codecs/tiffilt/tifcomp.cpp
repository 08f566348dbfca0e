// PackBits, LZW and Deflate coding of TIFF strips, and the predictors.
#include "codecs/tiffilt/tifcomp.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

namespace varnix {

// ---------------------------------------------------------------------------------------------
// PackBits

size_t TIFFPackBitsDecode(const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize) {
  // Each control byte is read as signed: 0 to 127 copies n + 1 literal bytes, -1 to -127 repeats
  // the next byte 1 - n times, and -128 does nothing. For example, 0xFE 0x41 gives three bytes of
  // 0x41.
  size_t i = 0, o = 0;
  while (i < InSize && o < OutSize) {
    const int n = int8_t(In[i++]);
    if (n >= 0) {
      // A literal cut by the end of the input still yields the bytes that are there. count follows
      // the input and put the output, so the two positions stay correct when only one side is
      // short.
      const size_t count = std::min<size_t>(size_t(n) + 1, InSize - i);
      const size_t put = std::min(count, OutSize - o);
      std::memcpy(Out + o, In + i, put);
      o += put;
      i += count;
    } else if (n != -128) {
      if (i >= InSize) break;
      const size_t put = std::min<size_t>(size_t(1 - n), OutSize - o);
      std::memset(Out + o, In[i++], put);
      o += put;
    }
  }
  return o;
}

// Bytes from litStart up to i are the literal still waiting. A repeat flushes them first to keep
// the packets in row order. For example, a b c c c c c becomes 01 a b FC c.
void TIFFPackBitsEncodeRow(const uint8_t* Row, size_t Size, std::vector<uint8_t>& Out) {
  size_t litStart = 0, i = 0;
  auto flushLiteral = [&](size_t End) {
    while (litStart < End) {
      const size_t n = std::min<size_t>(128, End - litStart);
      Out.push_back(uint8_t(n - 1));
      Out.insert(Out.end(), Row + litStart, Row + litStart + n);
      litStart += n;
    }
  };
  while (i < Size) {
    // The run stops at 128 because 1 - 128 = -127 is the lowest repeat count; one more would give
    // -128, which the decoder skips.
    size_t run = 1;
    while (i + run < Size && run < 128 && Row[i + run] == Row[i]) ++run;
    if (run >= 4) {
      flushLiteral(i);
      Out.push_back(uint8_t(1 - int(run)));
      Out.push_back(Row[i]);
      i += run;
      litStart = i;
    } else {
      ++i;  // a short run stays part of the literal
    }
  }
  flushLiteral(Size);
}

// ---------------------------------------------------------------------------------------------
// LZW

namespace {

constexpr int kClear = 256, kEnd = 257, kFirstFree = 258, kTableSize = 4096;

// Codes of Width bits, most significant bit first.
class TMsbBitReader {
 public:
  TMsbBitReader(const uint8_t* In, size_t Size) : fIn(In), fSize(Size) {}
  bool Get(int Width, int& Code) {
    // Used bits are not cleared from fAcc; the mask below hides them and later bytes push them out
    // at the top. If the input ends inside a code, the code is not delivered.
    while (fCount < Width) {
      if (fPos >= fSize) return false;
      fAcc = (fAcc << 8) | fIn[fPos++];
      fCount += 8;
    }
    fCount -= Width;
    Code = int((fAcc >> fCount) & ((1u << Width) - 1));
    return true;
  }

 private:
  const uint8_t* fIn;
  size_t fSize;
  size_t fPos = 0;
  uint64_t fAcc = 0;
  int fCount = 0;
};

}  // namespace

bool TIFFLzwDecode(const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize, size_t& Produced) {
  // Each entry is its prefix code and last byte; lengths let a string be written back to front.
  std::vector<int16_t> prefix(kTableSize, -1);
  std::vector<uint8_t> suffix(kTableSize), first(kTableSize);
  std::vector<uint16_t> length(kTableSize, 1);
  for (int c = 0; c < 256; ++c) suffix[size_t(c)] = first[size_t(c)] = uint8_t(c);
  Produced = 0;
  TMsbBitReader bits(In, InSize);
  int next = kFirstFree, width = 9, prev = -1;

  auto emit = [&](int Code) {
    // The prefix chain runs from the last byte to the first, so the length fixes the end and the
    // loop fills backwards. If the string crosses the end of Out, its tail is walked without being
    // stored, and the capped Produced then ends the main loop.
    const size_t len = length[size_t(Code)];
    size_t pos = Produced + len;  // one past the string's last byte
    for (int c = Code; c >= 0; c = prefix[size_t(c)]) {
      --pos;
      if (pos < OutSize) Out[pos] = suffix[size_t(c)];
    }
    Produced = std::min(OutSize, Produced + len);
  };

  int code = 0;
  while (Produced < OutSize && bits.Get(width, code)) {
    if (code == kEnd) break;
    if (code == kClear) {
      // The old entries can stay: codes above next are refused, and each entry is rewritten before
      // it comes into reach again.
      next = kFirstFree;
      width = 9;
      // Repeated clear codes count as one. The code after them must be a plain byte, since there
      // is no previous string to extend, and it adds no entry.
      do {
        if (!bits.Get(width, code)) return true;
      } while (code == kClear);
      if (code == kEnd) break;
      if (code > 255) return false;
      emit(code);
      prev = code;
      continue;
    }
    if (prev < 0) {  // no clear code first: the table is still the initial one
      if (code > 255) return false;
      emit(code);
      prev = code;
      continue;
    }
    if (code > next) break;  // a code beyond the table ends the strip
    // With all 4096 entries in use there is no index left for a new string, so this check must
    // come before the writes below.
    if (next >= kTableSize) return false;
    prefix[size_t(next)] = int16_t(prev);
    first[size_t(next)] = first[size_t(prev)];
    length[size_t(next)] = uint16_t(std::min<int>(length[size_t(prev)] + 1, 0xFFFF));
    // A code equal to next names the entry being made right now: the previous string plus its own
    // first byte. After 65, for instance, code 258 means 65 65. The entry must therefore be
    // complete before emit walks it.
    suffix[size_t(next)] = code < next ? first[size_t(code)] : first[size_t(prev)];
    ++next;
    emit(code);
    prev = code;
    // Once entry 510 is filled, next is 511 and the following code already has 10 bits, although
    // 511 would fit in 9. The encoder switches at the same code, so this must follow ++next.
    width = next >= 2047 ? 12 : next >= 1023 ? 11 : next >= 511 ? 10 : 9;
  }
  return true;
}

namespace {
// The size is prime, so any probe step reaches every slot. At most 3836 strings are added between
// two clears, which leaves free slots to end each search.
constexpr int kHashSize = 5003;
constexpr int kMaxCode = 4095;
}  // namespace

TTIFFLzwEncoder::TTIFFLzwEncoder(std::vector<uint8_t>& Out)
    : fOut(Out), fHashKey(kHashSize, -1), fHashCode(kHashSize, 0) {
  // The decoder expects the strip to open with a clear code. It is written only here, so each
  // strip needs its own encoder.
  PutCode(kClear);
}

void TTIFFLzwEncoder::PutCode(int Code) {
  // At most 7 bits are left from earlier codes, so with 12 new ones fBits never holds more than
  // 19.
  fBits = (fBits << fWidth) | uint32_t(Code);
  fBitCount += fWidth;
  while (fBitCount >= 8) {
    fBitCount -= 8;
    fOut.push_back(uint8_t(fBits >> fBitCount));
  }
  fBits &= (1u << fBitCount) - 1;
}

void TTIFFLzwEncoder::ClearTable() {
  std::fill(fHashKey.begin(), fHashKey.end(), -1);
  fNextCode = kFirstFree;
}

// fPrefix is the code of the longest known string matched so far. It survives between calls, so
// strings run on across rows and the output does not depend on how the data is split.
void TTIFFLzwEncoder::Add(const uint8_t* Data, size_t Size) {
  for (size_t i = 0; i < Size; ++i) {
    const int c = Data[i];
    if (fPrefix < 0) {
      fPrefix = c;
      continue;
    }
    // The key joins the prefix code and the new byte; -1 marks a free slot. The search leaves h at
    // the matching key or at the free slot that takes the new string.
    const int32_t key = (fPrefix << 8) | c;
    int h = int((uint32_t(c) << 4 ^ uint32_t(fPrefix)) % kHashSize);
    const int step = h == 0 ? 1 : kHashSize - h;
    bool found = false;
    while (fHashKey[size_t(h)] >= 0) {
      if (fHashKey[size_t(h)] == key) {
        found = true;
        break;
      }
      h -= step;
      if (h < 0) h += kHashSize;
    }
    if (found) {
      fPrefix = fHashCode[size_t(h)];
      continue;
    }
    PutCode(fPrefix);
    fPrefix = c;
    fHashKey[size_t(h)] = key;
    fHashCode[size_t(h)] = int16_t(fNextCode++);
    if (fNextCode == kMaxCode - 1) {
      // The table is full: start over rather than add codes the decoder could not follow.
      PutCode(kClear);
      // The clear code still went out at the old width; 9 bits apply from the next code on.
      // fPrefix is kept and becomes the first code of the new table.
      ClearTable();
      fWidth = 9;
    } else if (fNextCode > (1 << fWidth) - 1) {
      // fNextCode runs one ahead of the decoder, which adds no entry for the first code after a
      // clear. Reaching 512 here matches 511 there.
      ++fWidth;
    }
  }
}

void TTIFFLzwEncoder::Finish() {
  if (fPrefix >= 0) {
    PutCode(fPrefix);
    fPrefix = -1;
    // The decoder adds an entry for this last code too, so the count moves on to give the end code
    // the width it will be read with. From 511 it goes to 512, and the end code takes 10 bits.
    ++fNextCode;
    if (fNextCode == kMaxCode - 1) {
      PutCode(kClear);
      fWidth = 9;
    } else if (fNextCode > (1 << fWidth) - 1 && fWidth < 12) {
      ++fWidth;
    }
  }
  PutCode(kEnd);
  if (fBitCount > 0) fOut.push_back(uint8_t(fBits << (8 - fBitCount)));
  fBits = 0;
  fBitCount = 0;
}

// ---------------------------------------------------------------------------------------------
// Deflate

bool TIFFInflate(const uint8_t* In, size_t InSize, uint8_t* Out, size_t OutSize, size_t& Produced) {
  Produced = 0;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  bool ok = true;
  size_t inPos = 0;
  while (Produced < OutSize) {
    // zlib counts in uInt, which can be narrower than size_t, so large buffers are passed in
    // pieces and both positions advance by what was really used.
    const uInt inChunk = uInt(std::min<size_t>(InSize - inPos, std::numeric_limits<uInt>::max()));
    const uInt outChunk = uInt(std::min<size_t>(OutSize - Produced, std::numeric_limits<uInt>::max()));
    z.next_in = const_cast<Bytef*>(In + inPos);
    z.avail_in = inChunk;
    z.next_out = Out + Produced;
    z.avail_out = outChunk;
    const int r = inflate(&z, Z_NO_FLUSH);
    inPos += inChunk - z.avail_in;
    Produced += outChunk - z.avail_out;
    if (r == Z_STREAM_END) break;
    if (r == Z_BUF_ERROR && inPos >= InSize) break;  // data ran out: keep what came
    if (r != Z_OK && r != Z_BUF_ERROR) {
      ok = false;
      break;
    }
  }
  inflateEnd(&z);
  return ok || Produced == OutSize;
}

namespace {

// Pages above this size are deflated in slices of this many bytes on several threads. Each slice
// after the first is primed with the 32 KiB before it and ends on a byte boundary (sync flush), so
// the slices join into one ordinary zlib stream; the slice size is fixed, so the output does not
// depend on the number of threads.
constexpr size_t kDeflateSlice = size_t(1) << 20;
constexpr size_t kDeflateWindow = 32768;

int DeflateLevel(int Level) {
  return Level <= 0 ? Z_BEST_SPEED : Level >= 2 ? Z_BEST_COMPRESSION : Z_DEFAULT_COMPRESSION;
}

// Raw deflate of one slice; the last slice closes the stream.
bool DeflateSlice(const uint8_t* Data, size_t Begin, size_t End, bool Last, int Level, std::vector<uint8_t>& Out) {
  z_stream z{};
  // Negative window bits give raw deflate without header or checksum; DeflateParallel writes those
  // once around all the slices.
  if (deflateInit2(&z, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  bool ok = true;
  if (Begin > 0) {
    // The dictionary has to be the data just before Begin, because that is what the decoder's
    // window holds when it reaches this slice.
    const size_t dict = std::min(Begin, kDeflateWindow);
    ok = deflateSetDictionary(&z, Data + Begin - dict, uInt(dict)) == Z_OK;
  }
  Out.resize(deflateBound(&z, uLong(End - Begin)) + 16);
  z.next_in = const_cast<Bytef*>(Data + Begin);
  z.avail_in = uInt(End - Begin);
  z.next_out = Out.data();
  z.avail_out = uInt(Out.size());
  const int flush = Last ? Z_FINISH : Z_SYNC_FLUSH;
  int r = Z_OK;
  while (ok) {
    r = deflate(&z, flush);
    // A sync flush is complete only when output room is left over; a full buffer may mean that
    // zlib still holds bytes.
    if (Last ? r == Z_STREAM_END : (r == Z_OK && z.avail_in == 0 && z.avail_out > 0)) break;
    if ((r != Z_OK && r != Z_BUF_ERROR) || z.avail_out != 0) ok = false;  // no progress possible
    else {  // the bound was short: grow and go on
      const size_t have = Out.size();
      Out.resize(have + 65536);
      z.next_out = Out.data() + have;
      z.avail_out = 65536;
    }
  }
  Out.resize(Out.size() - z.avail_out);
  deflateEnd(&z);
  return ok;
}

bool DeflateParallel(const uint8_t* Data, size_t Size, int Level, std::vector<uint8_t>& Out) {
  const size_t slices = (Size + kDeflateSlice - 1) / kDeflateSlice;
  std::vector<std::vector<uint8_t>> parts(slices);
  std::vector<uLong> sums(slices);
  // Elements of char can be written by different threads at once; vector<bool> would pack
  // neighbouring flags into shared bytes.
  std::vector<char> done(slices, 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each thread draws slice numbers from the counter and writes only the elements of that
    // number, so no lock is needed.
    for (size_t i; (i = next.fetch_add(1)) < slices;) {
      const size_t b = i * kDeflateSlice, e = std::min(Size, b + kDeflateSlice);
      sums[i] = adler32(adler32(0, nullptr, 0), Data + b, uInt(e - b));
      done[i] = DeflateSlice(Data, b, e, i + 1 == slices, Level, parts[i]);
    }
  };
  const size_t threads = std::min<size_t>({slices, std::max(1u, std::thread::hardware_concurrency()), 8});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running (and this one) do the rest
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  // Out has not been touched yet, so a failed slice leaves it as it was.
  if (std::find(done.begin(), done.end(), 0) != done.end()) return false;

  // zlib header for the level, as deflate writes it, then the slices and the checksum of the whole.
  const int flevel = Level == Z_BEST_SPEED ? 0 : Level == Z_BEST_COMPRESSION ? 3 : 2;
  unsigned header = (0x78u << 8) | unsigned(flevel << 6);
  // The two header bytes, read as one number, must be a multiple of 31. For the default level
  // 0x7880 leaves 3, so 28 is added, giving 0x789C.
  header += 31 - header % 31;
  uLong sum = sums[0];
  // Two header bytes and four checksum bytes.
  size_t total = 6;
  for (size_t i = 0; i < slices; ++i) {
    total += parts[i].size();
    if (i > 0) sum = adler32_combine(sum, sums[i], z_off_t(std::min(Size, (i + 1) * kDeflateSlice) - i * kDeflateSlice));
  }
  Out.reserve(Out.size() + total);
  Out.push_back(uint8_t(header >> 8));
  Out.push_back(uint8_t(header));
  for (const std::vector<uint8_t>& p : parts) Out.insert(Out.end(), p.begin(), p.end());
  for (int s = 24; s >= 0; s -= 8) Out.push_back(uint8_t(sum >> s));
  return true;
}

}  // namespace

bool TIFFDeflate(const uint8_t* Data, size_t Size, int Level, std::vector<uint8_t>& Out) {
  const int level = DeflateLevel(Level);
  if (Size > kDeflateSlice) return DeflateParallel(Data, Size, level, Out);
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const size_t start = Out.size();
  z.next_in = const_cast<Bytef*>(Data);
  size_t remaining = Size;
  int r = Z_OK;
  do {
    const uInt chunk = uInt(std::min<size_t>(remaining, 1u << 30));
    z.avail_in = chunk;
    remaining -= chunk;
    const int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      const size_t have = Out.size();
      Out.resize(have + 65536);
      z.next_out = Out.data() + have;
      z.avail_out = 65536;
      r = deflate(&z, flush);
      Out.resize(have + 65536 - z.avail_out);
    } while (z.avail_out == 0 && r >= 0);
  } while (remaining > 0 && r >= 0);
  deflateEnd(&z);
  // Anything but a finished stream is taken back, so Out keeps only what it held on entry.
  if (r != Z_STREAM_END) {
    Out.resize(start);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Predictors

void TIFFUndoPredictor2(uint8_t* Row, int Pixels, int Samples, int Bits) {
  const int64_t n = int64_t(Pixels) * Samples;
  if (Bits == 8) {
    // Going forward matters: the left neighbour must already be restored. With 3 samples, 10 20 30
    // 5 5 5 becomes 10 20 30 15 25 35. Sums wrap around, and other bit depths leave the row
    // unchanged.
    for (int64_t i = Samples; i < n; ++i) Row[i] = uint8_t(Row[i] + Row[i - Samples]);
  } else if (Bits == 16) {
    for (int64_t i = Samples; i < n; ++i) {
      uint16_t a, b;
      std::memcpy(&a, Row + 2 * i, 2);
      std::memcpy(&b, Row + 2 * (i - Samples), 2);
      a = uint16_t(a + b);
      std::memcpy(Row + 2 * i, &a, 2);
    }
  } else if (Bits == 32) {
    for (int64_t i = Samples; i < n; ++i) {
      uint32_t a, b;
      std::memcpy(&a, Row + 4 * i, 4);
      std::memcpy(&b, Row + 4 * (i - Samples), 4);
      a += b;
      std::memcpy(Row + 4 * i, &a, 4);
    }
  }
}

void TIFFApplyPredictor2(uint8_t* Row, int Pixels, int Samples) {
  // This goes from the end so that each left neighbour still has its original value: 10 12 15 with
  // one sample becomes 10 2 3.
  for (int64_t i = int64_t(Pixels) * Samples - 1; i >= Samples; --i) Row[i] = uint8_t(Row[i] - Row[i - Samples]);
}

void TIFFUndoPredictor3(uint8_t* Row, int Pixels, int Samples, int BytesPerSample) {
  const int64_t values = int64_t(Pixels) * Samples;
  const int64_t n = values * BytesPerSample;
  // The differences run over the whole row as bytes, across the plane borders, and must be undone
  // before the planes are taken apart.
  for (int64_t i = Samples; i < n; ++i) Row[i] = uint8_t(Row[i] + Row[i - Samples]);
  // The copy is needed because the values are written over the planes they come from. With 4-byte
  // values on a little-endian host, the first byte of plane 0 goes to Row[3].
  std::vector<uint8_t> planes(Row, Row + n);
  const bool little = std::endian::native == std::endian::little;
  for (int64_t j = 0; j < values; ++j)
    for (int k = 0; k < BytesPerSample; ++k)
      Row[j * BytesPerSample + (little ? BytesPerSample - 1 - k : k)] = planes[size_t(k * values + j)];
}

}  // namespace varnix
