#pragma once
// Colour quantizer: chooses a palette of at most N colours for an image and maps colours to
// indexes of that palette. Four strategies: exact colours, a gray ramp, the NeuQuant neural
// network and a variance-driven box split on a 5-bit-per-channel histogram.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image/VNDefs.h"

namespace varnix {

class TVNBitmap;

// NeuQuant (Kohonen self-organising map for colour quantization) with a network of NetSize
// neurons. Works on a vn24RGB source.
class TVNNeuQuant {
 public:
  TVNNeuQuant(int NetSize, int SamplingFactor);

  // Trains the network on Source (vn24RGB), then unbiases it, stores the palette (neuron order)
  // and builds the green index used by Search.
  void Build(TVNBitmap& Source);

  // Palette entry i = neuron i after training (before sorting).
  const std::vector<TRGB>& Palette() const { return fPalette; }
  // Index of the neuron nearest to the colour.
  int Search(int b, int g, int r) const;

  int NetSize() const { return fNetSize; }
  int SamplingFactor() const { return fSampleFac; }

  // Sampling factor for a picture of Pixels pixels and a quality setting (-1 automatic, 0..100).
  static int SamplingFactorFor(int64_t Pixels, int Quality);
  // Distance between sampled pixels for a picture of Pixels pixels.
  static int SampleStep(int64_t Pixels);

 private:
  void Learn(TVNBitmap& Source);
  void Unbias();
  void BuildIndex();
  int Contest(int b, int g, int r);
  void AlterSingle(int alpha, int i, int b, int g, int r);
  void AlterNeigh(int rad, int i, int b, int g, int r);
  void ComputeRadPower(int rad, int alpha);

  int fNetSize;
  int fSampleFac;
  std::vector<std::array<int, 4>> fNetwork;  // b, g, r, original index
  std::vector<int> fBias, fFreq, fRadPower;
  std::array<int, 256> fNetIndex{};
  std::vector<TRGB> fPalette;
};

// Box split on a 32 x 32 x 32 histogram: repeatedly splits the box of largest variance along the
// channel whose split leaves the least variance.
class TVNBoxSplit {
 public:
  struct TBox {
    double Variance = 0;
    double Mean[3] = {0, 0, 0};  // red, green, blue, in 5-bit units
    int64_t Count = 0;
    int64_t Hist[3][32] = {};
    int Lower[3] = {0, 0, 0};
    int Upper[3] = {32, 32, 32};  // exclusive
  };

  // Counts Source (vn24RGB) into the histogram and splits into at most NCol boxes.
  TVNBoxSplit(TVNBitmap& Source, int NCol);
  // Same on a ready histogram (index = r * 1024 + g * 32 + b of the 5-bit channel values).
  TVNBoxSplit(const std::vector<int64_t>& Histogram, int NCol);

  int BoxCount() const { return int(fBoxes.size()); }
  const TBox& Box(int i) const { return fBoxes[size_t(i)]; }
  // Palette entry of box i: the rounded channel means times 8.
  TRGB BoxColor(int i) const;
  // Box holding the colour's cell, 0 where no box lies.
  int Index(const TRGB& c) const {
    return fCellBox[size_t((c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3))];
  }

 private:
  void Run(int NCol);
  void Rebuild(TBox& box) const;
  bool TrySplit(const TBox& box, int channel, TBox& first, TBox& second) const;

  std::vector<int64_t> fHist;  // 32768 cells
  int64_t fTotal = 0;
  std::vector<TBox> fBoxes;
  std::vector<uint8_t> fCellBox;
};

// The quantizer. The palette is written into the caller's ColorMap (normally 256 entries); the
// source is not owned and must outlive the quantizer when GetRGBIndex needs it (vn8p sources).
class TVNQuantizer : public TObject {
 public:
  TVNQuantizer(TVNBitmap* SrcBitmap, std::span<TRGB> ColorMap, int NCol, bool AlwaysSubSample = false);
  ~TVNQuantizer() override;
  TVNQuantizer(const TVNQuantizer&) = delete;
  TVNQuantizer& operator=(const TVNQuantizer&) = delete;

  int GetRGBIndex(const TRGB& Color) const;
  int RGBIndex(const TRGB& Color) const { return GetRGBIndex(Color); }
  bool GrayScale() const { return fGrayScale; }
  int FoundColors() const { return fFoundColors; }
  // 0 = neural network, 1 = box split, -1 when neither is in use.
  int Method() const { return fQTNeu || fQTBox ? fMethod : -1; }
  // The exact-colour table is in use.
  bool ExactColors() const { return fSQ != nullptr; }

 private:
  struct TExactTable;
  bool TryExactColors(std::span<TRGB> ColorMap);
  void SetEntry(std::span<TRGB> ColorMap, int i, const TRGB& c);

  int fMethod = 0;
  std::unique_ptr<TVNNeuQuant> fQTNeu;
  std::unique_ptr<TVNBoxSplit> fQTBox;
  bool fGrayScale = false;
  std::unique_ptr<TExactTable> fSQ;
  int fNCol = 0;
  int fFoundColors = 0;
  TVNBitmap* fSrcBmp = nullptr;
};

}  // namespace varnix
