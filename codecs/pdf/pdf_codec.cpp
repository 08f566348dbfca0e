// How the load/save component calls the PDF writer: a one-page document per save.
#include "codecs/pdf/vnpdf.h"
#include "image/VNBitmap.h"
#include "image/VNConvert.h"
#include "image/VNParams.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"

namespace varnix {

namespace {

void Abort(TVNCodecCall& Call) {
  if (Call.Progress.Aborting) Call.Progress.Aborting->store(true);
}

// Pages take vn1g or vn24RGB; other formats are written from a vn24RGB copy so that the caller's
// bitmap is left alone.
void WritePdf(TVNCodecCall& Call) {
  TVNBitmap& bmp = Call.Bitmap;
  TIOParams& p = Call.Params;
  std::unique_ptr<TVNBitmap> copy;
  TVNBitmap* page = &bmp;
  const TVNPixelFormat pf = bmp.PixelFormat();
  if (pf != vn1g && pf != vn24RGB) {
    copy = std::make_unique<TVNBitmap>(&bmp);
    if (!VNConvertPixelFormat(*copy, vn24RGB)) return Abort(Call);
    if (VNGlobalSettings().AutoSetBitDepth()) p.UpdateBitDepth(vn24RGB, ioPDF);
    page = copy.get();
  }
  TVNPDFBuilder builder;
  builder.AddPageWithImage(*page, p, -1, &Call.Progress);
  if (Call.Progress.Aborting && Call.Progress.Aborting->load()) return;
  builder.SaveToStream(Call.Stream, p.PDF_Title(), p.PDF_Author(), p.PDF_Subject(), p.PDF_Keywords(),
                       p.PDF_Creator(), p.PDF_Producer(), 0);
}

}  // namespace

VN_CODEC_REGISTRATION(pdf) { Registry.Add(TVNCodecEntry{.FileType = ioPDF, .Write = &WritePdf}); }

}  // namespace varnix
