// Loads a picture, resamples it to fit a box and saves it in the format of the output's extension.
//   thumbnail in.jpg out.png [size]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <varnix/varnix.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: thumbnail INPUT OUTPUT [SIZE]\n");
    return 2;
  }
  const int box = argc > 3 ? std::atoi(argv[3]) : 256;
  try {
    varnix::TVarnixIO io;
    if (!io.LoadFromFile(argv[1])) {
      std::fprintf(stderr, "thumbnail: cannot read %s\n", argv[1]);
      return 1;
    }
    varnix::TVNBitmap& bitmap = *io.VNBitmap();
    const double scale = double(box) / (bitmap.Width() > bitmap.Height() ? bitmap.Width() : bitmap.Height());
    const int w = scale < 1 ? int(bitmap.Width() * scale + 0.5) : bitmap.Width();
    const int h = scale < 1 ? int(bitmap.Height() * scale + 0.5) : bitmap.Height();
    varnix::VNResampleBitmap(bitmap, w > 0 ? w : 1, h > 0 ? h : 1, varnix::rfLanczos3);
    io.SaveToFile(argv[2]);
    if (io.Aborting()) {
      std::fprintf(stderr, "thumbnail: cannot write %s\n", argv[2]);
      return 1;
    }
    std::printf("%s: %d x %d\n", argv[2], w, h);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thumbnail: %s\n", e.what());
    return 1;
  }
  return 0;
}
