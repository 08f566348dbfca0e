#include "image/VNConvert.h"

#include <algorithm>
#include <cmath>

#include "image/VNSettings.h"

namespace varnix {

namespace {

double Linearize(double v) { return v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92; }
double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
double LabFInv(double f) {
  double f3 = f * f * f;
  return f3 > 0.008856 ? f3 : (f - 16.0 / 116.0) / 7.787;
}
uint8_t GammaByte(double v) {
  v = v > 0.0031308 ? 1.055 * std::pow(v, 1 / 2.4) - 0.055 : 12.92 * v;
  int64_t r = Round(v * 255);
  return uint8_t(std::clamp<int64_t>(r, 0, 255));
}
int8_t ClampS8(double v) { return int8_t(std::clamp<int64_t>(Trunc(v), -128, 127)); }

}  // namespace

uint8_t VNRGB2Gray(const TRGB& c) {
  const TVNGlobalSettings& s = VNGlobalSettings();
  int v = (c.r * s.RedToGrayCoef() + c.g * s.GreenToGrayCoef() + c.b * s.BlueToGrayCoef()) / 100;
  return uint8_t(std::clamp(v, 0, 255));
}

TCMYK VNRGB2CMYK(const TRGB& c) {
  int k = std::max({c.r, c.g, c.b});
  if (k == 0) return TCMYK{255, 255, 255, 0};
  return TCMYK{uint8_t(c.r * 255 / k), uint8_t(c.g * 255 / k), uint8_t(c.b * 255 / k), uint8_t(k)};
}

TRGB VNCMYK2RGB(const TCMYK& c) {
  return CreateRGB(uint8_t(c.k * c.c / 255), uint8_t(c.k * c.m / 255), uint8_t(c.k * c.y / 255));
}

TCIELab VNRGB2CIELab(const TRGB& c) {
  double R = Linearize(c.r / 255.0), G = Linearize(c.g / 255.0), B = Linearize(c.b / 255.0);
  double X = 0.412453 * R + 0.357580 * G + 0.180423 * B;
  double Y = 0.212671 * R + 0.715160 * G + 0.072169 * B;
  double Z = 0.019334 * R + 0.119193 * G + 0.950227 * B;
  double fy = LabF(Y);
  double L = Y <= 0.008856 ? 903.3 * Y : 116 * fy - 16;
  double a = 500 * (LabF(X / 0.95047) - fy);
  double b = 200 * (fy - LabF(Z / 1.08883));
  return TCIELab{uint8_t(std::clamp<int64_t>(Trunc(L * 2.55), 0, 255)), ClampS8(a), ClampS8(b)};
}

TRGB VNCIELab2RGB(const TCIELab& c) {
  double fy = (c.l * 100.0 / 255.0 + 16) / 116;
  double fx = fy + c.a / 500.0, fz = fy - c.b / 200.0;
  double X = 0.95047 * LabFInv(fx), Y = LabFInv(fy), Z = 1.08883 * LabFInv(fz);
  double R = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
  double G = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
  double B = 0.0557 * X - 0.2040 * Y + 1.0570 * Z;
  return CreateRGB(GammaByte(R), GammaByte(G), GammaByte(B));
}

TRGB VNReadPixel(TVNBitmap& bmp, int x, int y) {
  const uint8_t* row = bmp.ScanLine(y);
  if (!row) return TRGB{0, 0, 0};
  switch (bmp.PixelFormat()) {
    case vn1g: {
      uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      return TRGB{v, v, v};
    }
    case vn8p: {
      TRGB c{0, 0, 0};
      if (x >= 0) c = bmp.GetPalette(row[x]);
      return c;
    }
    case vn8g: return TRGB{row[x], row[x], row[x]};
    case vn16g: {
      uint8_t v = row[x * 2 + 1];
      return TRGB{v, v, v};
    }
    case vn24RGB: return reinterpret_cast<const TRGB*>(row)[x];
    case vn32f: {
      float f;
      std::memcpy(&f, row + x * 4, 4);
      uint8_t v = uint8_t(std::clamp<int64_t>(Trunc(double(f) * 255), 0, 255));
      return TRGB{v, v, v};
    }
    case vnCMYK: return VNCMYK2RGB(reinterpret_cast<const TCMYK*>(row)[x]);
    case vn48RGB: {
      TRGB48 p;
      std::memcpy(&p, row + x * 6, 6);
      return CreateRGB(uint8_t(p.r >> 8), uint8_t(p.g >> 8), uint8_t(p.b >> 8));
    }
    case vnCIELab: return VNCIELab2RGB(reinterpret_cast<const TCIELab*>(row)[x]);
    case vn32RGB: {
      const TRGBA& p = reinterpret_cast<const TRGBA*>(row)[x];
      return TRGB{p.b, p.g, p.r};
    }
    default: return TRGB{0, 0, 0};
  }
}

void VNWritePixel(TVNBitmap& bmp, int x, int y, const TRGB& c) {
  uint8_t* row = bmp.ScanLine(y);
  if (!row) return;
  switch (bmp.PixelFormat()) {
    case vn1g:
      if (c.r || c.g || c.b) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      break;
    case vn8g: row[x] = VNRGB2Gray(c); break;
    case vn16g: {
      uint16_t v = uint16_t(VNRGB2Gray(c) * 257);
      row[x * 2] = uint8_t(v);
      row[x * 2 + 1] = uint8_t(v >> 8);
      break;
    }
    case vn24RGB: reinterpret_cast<TRGB*>(row)[x] = c; break;
    case vn32f: {
      float f = float(VNRGB2Gray(c) / 255.0);
      std::memcpy(row + x * 4, &f, 4);
      break;
    }
    case vnCMYK: reinterpret_cast<TCMYK*>(row)[x] = VNRGB2CMYK(c); break;
    case vn48RGB: {
      TRGB48 p{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
      std::memcpy(row + x * 6, &p, 6);
      break;
    }
    case vnCIELab: reinterpret_cast<TCIELab*>(row)[x] = VNRGB2CIELab(c); break;
    case vn32RGB: reinterpret_cast<TRGBA*>(row)[x] = TRGBA{c.b, c.g, c.r, 255}; break;
    default: break;  // vn8p is not written
  }
}

// Plain conversion through the pixel rules; vn8p as a target takes the first 256 colours met.
bool VNConvertPixelFormat(TVNBitmap& Bitmap, TVNPixelFormat NewFormat) {
  TVNPixelFormat old = Bitmap.PixelFormat();
  if (old == NewFormat) return true;
  if (old == vnNull || NewFormat == vnNull || Bitmap.IsEmpty())
    throw EVNException("Cannot convert an empty image");
  const int w = Bitmap.Width(), h = Bitmap.Height();
  TVNBitmap tmp;
  tmp.SetMinFileSize(Bitmap.MinFileSize());
  if (!tmp.Allocate(w, h, NewFormat)) throw EVNException("Bitmap is unavailable");
  if (NewFormat == vn8p) {
    std::vector<TRGB> colors;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        TRGB c = VNReadPixel(Bitmap, x, y);
        size_t i = 0;
        while (i < colors.size() && !(colors[i] == c)) ++i;
        if (i == colors.size() && colors.size() < 256) colors.push_back(c);
        if (i >= colors.size()) i = 0;
        tmp.ScanLine(y)[x] = uint8_t(i);
      }
    for (size_t i = 0; i < colors.size(); ++i) tmp.SetPalette(int(i), colors[i]);
  } else {
    std::vector<TRGB> line(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) line[size_t(x)] = VNReadPixel(Bitmap, x, y);
      for (int x = 0; x < w; ++x) VNWritePixel(tmp, x, y, line[size_t(x)]);
    }
  }
  Bitmap.AdoptImage(tmp);
  return true;
}

}  // namespace varnix
