// PDF writing: the written forms of the objects, page layout and fitting, every compression of
// colour and 1-bit pages rendered back by poppler and Ghostscript, soft masks, the information
// dictionary, multi-page documents and saves that fail without leaving a document behind.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>

#include "PrintCheck.h"
#include "codecs/pdf/vnpdf.h"
#include "image/VNBitmap.h"
#include "image/VNParams.h"
#include "io/VNVarnixIO.h"
#include "platform/VNBase.h"
#include "platform/VNStreams.h"

namespace {

using namespace varnix;
using namespace printcheck;

std::string Written(TVNPDFObject& O) {
  TMemoryStream ms;
  O.Write(ms);
  return std::string(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size()));
}

std::string DocText(TVNPDFBuilder& B) {
  TMemoryStream ms;
  B.SaveToStream(ms, "", "", "", "", "", "");
  return std::string(reinterpret_cast<const char*>(ms.Memory()), size_t(ms.Size()));
}

TEST(PdfObjects, WrittenForms) {
  struct TCase {
    std::unique_ptr<TVNPDFObject> Obj;
    std::string Want;
  };
  auto arr = std::make_unique<TVNPDFArrayObject>();
  arr->Add(std::make_unique<TVNPDFIntegerObject>(0));
  arr->Add(std::make_unique<TVNPDFRealObject>(612.5));
  auto dict = std::make_unique<TVNPDFDictionaryObject>();
  dict->Set("Type", std::make_unique<TVNPDFNameObject>("Page"));
  dict->Set("Count", std::make_unique<TVNPDFIntegerObject>(3));
  dict->Set("First", std::make_unique<TVNPDFBooleanObject>(true), 0);
  std::vector<TCase> cases;
  cases.push_back({std::make_unique<TVNPDFRealObject>(1), "1"});
  cases.push_back({std::make_unique<TVNPDFRealObject>(0.5), "0.50"});
  cases.push_back({std::make_unique<TVNPDFRealObject>(-297.25), "-297.25"});
  cases.push_back({std::make_unique<TVNPDFNameObject>("a b#c\x80"), "/a#20b#23c#80"});
  cases.push_back({std::make_unique<TVNPDFStringObject>("a(b)\\c\n\t\r\b\f"), "(a\\(b\\)\\\\c\\n\\t\\r\\b\\f)"});
  cases.push_back({std::make_unique<TVNPDFTextObject>("plain"), "(plain)"});
  cases.push_back({std::make_unique<TVNPDFTextObject>("K\xC3\xB6ln \xF0\x9F\x98\x80"), "<FEFF004B00F6006C006E0020D83DDE00>"});
  cases.push_back({std::make_unique<TVNPDFRefObject>(12, 0), "12 0 R"});
  cases.push_back({std::make_unique<TVNPDFBooleanObject>(false), "false"});
  cases.push_back({std::move(arr), "[0 612.50 ]"});
  cases.push_back({std::move(dict), "<< /First true\n/Type /Page\n/Count 3\n>>"});
  for (auto& c : cases) EXPECT_EQ(Written(*c.Obj), c.Want);

  TVNPDFStreamObject s;
  const std::string data = "BT ET";
  s.databuf.assign(data.begin(), data.end());
  EXPECT_EQ(Written(s), "<< /Length 5\n>>\nstream\nBT ET\nendstream");
  s.MoveToCache();  // the data now comes back from the temporary file
  EXPECT_TRUE(s.databuf.empty());
  EXPECT_EQ(Written(s), "<< /Length 5\n>>\nstream\nBT ET\nendstream");
}

// Numbers keep '.' as the decimal separator under a locale that writes commas.
TEST(PdfObjects, PointUnderCommaLocale) {
  const std::string old = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with decimal commas installed";
  TVNPDFRealObject r(297.5);
  const std::string got = Written(r);
  std::setlocale(LC_ALL, old.c_str());
  EXPECT_EQ(got, "297.50");
}

TEST(PdfBuilder, EmptyDocumentAndPageIndex) {
  TVNPDFBuilder b;
  EXPECT_EQ(b.ObjectCount(), 3);  // catalog, resources, information
  EXPECT_THROW(b.SetCurrentPageIndex(0), EVNException);
  const std::string t = DocText(b);
  EXPECT_NE(t.find("/Kids []"), std::string::npos);
  EXPECT_NE(t.find("/Count 0"), std::string::npos);
  EXPECT_EQ(t.rfind("%PDF-1.4\n", 0), 0u);
  EXPECT_EQ(t.substr(t.size() - 6), "%%EOF\n");
  // The page tree made by the save is gone again: a second save writes the same objects.
  EXPECT_EQ(b.ObjectCount(), 3);
  b.AddPage(vnpLetter, vnlLandscape);
  b.AddPage(vnpA5, vnlPortrait, 0);
  EXPECT_EQ(b.PageCount(), 2);
  EXPECT_EQ(b.CurrentPageIndex(), 0);
  EXPECT_THROW(b.SetCurrentPageIndex(2), EVNException);
  const std::string t2 = DocText(b);
  EXPECT_NE(t2.find("/MediaBox [0 0 792 612 ]"), std::string::npos);
  EXPECT_NE(t2.find("/MediaBox [0 0 421 595 ]"), std::string::npos);
  // Kids in page order: the A5 page (inserted first) is objects 6 and 7, the Letter page 4 and 5.
  EXPECT_NE(t2.find("/Kids [7 0 R 5 0 R ]"), std::string::npos);

  // Every offset of the cross-reference table points at its "N 0 obj" line.
  const size_t x = t2.rfind("\nxref\n") + 1;
  ASSERT_NE(x, 0u);
  size_t line = t2.find('\n', t2.find('\n', x + 5) + 1) + 1;  // after "0 N" and the free entry
  for (int n = 1; n <= 8; ++n, line += 20) {
    const size_t off = std::stoul(t2.substr(line, 10));
    EXPECT_EQ(t2.compare(off, std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0) << n;
  }
}

// Fitting and placement: the content stream's matrices carry the fitted size and the position.
TEST(PdfBuilder, FitAndPlacement) {
  struct TCase {
    const char* Name;
    int W, H, PaperW, PaperH, Margin;
    bool ShrinkOnly, Centered;
    std::string MediaBox, Move, Scale;
  };
  const TCase cases[] = {
      {"auto paper with margin", 1100, 550, 0, 0, 10, false, false, "[0 0 740 380 ]", "370.00 190.00", "720.00 0. 0. 360.00"},
      {"shrink only keeps small", 200, 80, 595, 842, 0, true, false, "[0 0 595 842 ]", "100.00 802.00", "200.00 0. 0. 80.00"},
      {"width decides", 200, 80, 595, 842, 0, false, false, "[0 0 595 842 ]", "297.50 723.00", "595.00 0. 0. 238.00"},
      {"centered", 200, 80, 595, 842, 0, true, true, "[0 0 595 842 ]", "297.00 421.00", "200.00 0. 0. 80.00"},
      {"height decides", 50, 100, 595, 842, 0, false, false, "[0 0 595 842 ]", "210.50 421.00", "421.00 0. 0. 842.00"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVNBitmap bmp;
    PaintColour(bmp, c.W, c.H);
    TIOParams p;
    p.SetPDF_PaperWidth(c.PaperW);
    p.SetPDF_PaperHeight(c.PaperH);
    p.SetPDF_PageMargin(c.Margin);
    TIOPDFImageOptions o;
    if (c.ShrinkOnly) o.Include(vnpioShrinkOnly);
    if (c.Centered) o.Include(vnpioCentered);
    p.SetPDF_ImageOptions(o);
    p.SetPDF_Compression(ioPDF_UNCOMPRESSED);
    TVNPDFBuilder b;
    b.AddPageWithImage(bmp, p);
    const std::string t = DocText(b);
    EXPECT_NE(t.find("/MediaBox " + c.MediaBox), std::string::npos);
    EXPECT_NE(t.find("\n1. 0. 0. 1. " + c.Move + " cm\n" + c.Scale + " 0. 0. cm\n1. 0. 0. 1. -0.50 -0.50 cm\n/GSF255 gs\n/lm0 Do\nQ"),
              std::string::npos)
        << t.substr(0, 600);
  }
}

// Every compression of colour and 1-bit pages: a clean file that poppler and Ghostscript render
// back to the pixels (exactly for the lossless codings). The page is the image's size in points, so
// that 72 dpi gives one pixel per sample.
TEST(PdfWrite, EveryCompressionRendersBack) {
  if (!HaveTool("qpdf") || !HaveTool("pdftoppm") || !HaveTool("gs")) GTEST_SKIP() << "qpdf, poppler or ghostscript missing";
  struct TCase {
    TIOPDFCompression Comp;
    bool Mono;
    const char* Filter;  // expected in the image dictionary
    int Tolerance;  // 0: exact; else the largest mean channel difference
  };
  const TCase cases[] = {
      {ioPDF_UNCOMPRESSED, false, "", 0},         {ioPDF_RLE, false, "", 0},  // colour RLE is stored plain
      {ioPDF_G4FAX, false, "", 0},                {ioPDF_LZW, false, "/LZWDecode", 0},
      {ioPDF_JPEG, false, "/DCTDecode", 2},      {ioPDF_UNCOMPRESSED, true, "", 0},
      {ioPDF_RLE, true, "/RunLengthDecode", 0},   {ioPDF_G4FAX, true, "/K -1", 0},
      {ioPDF_G3FAX2D, true, "/K 1", 0},           {ioPDF_LZW, true, "/LZWDecode", 0},
      {ioPDF_JPEG, true, "/K 1", 0},
  };
  const int W = 61, H = 37;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.Comp)) + (c.Mono ? " 1-bit" : " colour"));
    TVNBitmap bmp;
    if (c.Mono) PaintMono(bmp, W, H);
    else PaintColour(bmp, W, H);
    TVNBitmap expected(&bmp);
    expected.SetPixelFormat(vn24RGB);
    if (c.Tolerance) {  // lossy: the pixels that the same JPEG coding gives back
      const std::string jpg = TempPath("ref.jpg");
      TVNBitmap src(&bmp);
      TVarnixIO::CreateFromBitmap(src)->SaveToFileJpeg(jpg);
      auto back = TVarnixIO::CreateFromBitmap(expected);
      ASSERT_TRUE(back->LoadFromFileJpeg(jpg));
    }
    auto io = TVarnixIO::CreateFromBitmap(bmp);
    io->Params().SetPDF_PaperWidth(W);
    io->Params().SetPDF_PaperHeight(H);
    io->Params().SetPDF_Compression(c.Comp);
    const std::string file = TempPath("c" + std::to_string(int(c.Comp)) + (c.Mono ? "m" : "c") + ".pdf");
    io->SaveToFilePDF(file);
    ASSERT_FALSE(io->Aborting());
    if (c.Mono && c.Comp == ioPDF_JPEG) EXPECT_EQ(io->Params().PDF_Compression(), ioPDF_G3FAX2D);
    const std::string text = FileText(file);
    if (*c.Filter) EXPECT_NE(text.find(c.Filter), std::string::npos);
    if (!c.Mono && c.Comp != ioPDF_JPEG && c.Comp != ioPDF_LZW) EXPECT_EQ(text.find("/Filter"), std::string::npos);
    const TRun check = RunCommand("qpdf --check '" + file + "'");
    EXPECT_EQ(check.Status, 0) << check.Out;
    EXPECT_EQ(check.Out.find("WARNING"), std::string::npos) << check.Out;
    TVNBitmap pop, gs;
    ASSERT_TRUE(RenderPdf(file, 1, 72, pop));
    EXPECT_EQ(pop.Width(), W);
    EXPECT_EQ(pop.Height(), H);
    ASSERT_TRUE(RenderGs(file, 1, 72, gs));
    if (c.Tolerance == 0) {
      EXPECT_EQ(MaxDiff(expected, pop), 0);
      EXPECT_EQ(MaxDiff(expected, gs), 0);
    } else {
      EXPECT_LE(MeanDiff(expected, pop), c.Tolerance);
      EXPECT_LE(MeanDiff(expected, gs), c.Tolerance);
    }
  }
}

TEST(PdfWrite, SoftMaskOnlyForRealTransparency) {
  TVNBitmap bmp;
  PaintColour(bmp, 20, 10);
  bmp.AlphaChannel();  // all 255: no mask, and the channel is dropped
  TIOParams p;
  p.SetPDF_Compression(ioPDF_UNCOMPRESSED);
  {
    TVNPDFBuilder b;
    b.AddPageWithImage(bmp, p);
    const std::string t = DocText(b);
    EXPECT_EQ(t.find("/SMask"), std::string::npos);
    EXPECT_NE(t.find("/lm0 Do"), std::string::npos);
    EXPECT_FALSE(bmp.HasAlphaChannel());
  }
  TVNBitmap* a = bmp.AlphaChannel();
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) a->ScanLine(y)[x] = x < 10 ? 0 : 255;
  TVNPDFBuilder b;
  b.AddPageWithImage(bmp, p);
  const std::string t = DocText(b);
  EXPECT_NE(t.find("/SMask 6 0 R"), std::string::npos);  // the mask is registered before its image
  EXPECT_NE(t.find("/lm1 Do"), std::string::npos);
  EXPECT_NE(t.find("/lm1 7 0 R"), std::string::npos);

  if (!HaveTool("pdftoppm")) GTEST_SKIP() << "poppler missing";
  p.SetPDF_PaperWidth(20);
  p.SetPDF_PaperHeight(10);
  TVNPDFBuilder b2;
  b2.AddPageWithImage(bmp, p);
  const std::string file = TempPath("mask.pdf");
  b2.SaveToFile(file, "", "", "", "", "", "");
  TVNBitmap out;
  ASSERT_TRUE(RenderPdf(file, 1, 72, out));
  EXPECT_EQ(out.Pixels(2, 5), CreateRGB(255, 255, 255));  // transparent half shows the paper
  EXPECT_EQ(out.Pixels(15, 5), bmp.Pixels(15, 5));
}

TEST(PdfWrite, InformationAndPages) {
  if (!HaveTool("pdfinfo") || !HaveTool("qpdf")) GTEST_SKIP() << "poppler or qpdf missing";
  TVNBitmap a, m;
  PaintColour(a, 300, 200);
  PaintMono(m, 90, 120);
  TIOParams p;
  TVNPDFBuilder b;
  p.SetPDF_PaperSize(vnpLetter);
  p.SetPDF_Compression(ioPDF_JPEG);
  b.AddPageWithImage(a, p);
  p.SetPDF_PaperSize(vnpA3);
  p.SetPDF_PaperLayout(vnlLandscape);
  b.AddPageWithImage(m, p);
  const std::string file = TempPath("info.pdf");
  b.SaveToFile(file, "Sheets (2026)", "Anna", "Holiday", "sea, dunes", "Varnix", "Varnix test", 0);
  const TRun info = RunCommand("pdfinfo -f 1 -l 2 '" + file + "'");
  ASSERT_EQ(info.Status, 0) << info.Out;
  for (const char* want : {"Title:           Sheets (2026)", "Author:          Anna", "Subject:         Holiday",
                           "Keywords:        sea, dunes", "Creator:         Varnix", "Producer:        Varnix test",
                           "Pages:           2", "Page    1 size:  612 x 792 pts (letter)",
                           "Page    2 size:  1190 x 842 pts"})
    EXPECT_NE(info.Out.find(want), std::string::npos) << want << "\n" << info.Out;
  EXPECT_NE(info.Out.find("CreationDate:"), std::string::npos);
  const TRun check = RunCommand("qpdf --check '" + file + "'");
  EXPECT_EQ(check.Status, 0) << check.Out;
}

// A save that fails (nothing to save) leaves the file that was there alone.
TEST(PdfWrite, FailedSaveKeepsTarget) {
  const std::string file = TempPath("keep.pdf");
  { std::ofstream(file) << "old"; }
  TVNBitmap empty;
  auto io = TVarnixIO::CreateFromBitmap(empty);
  try {
    io->SaveToFilePDF(file);
  } catch (...) {
  }
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(FileText(file), "old");
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()))
    EXPECT_EQ(e.path().filename(), "keep.pdf");  // no temporary sibling left
}

}  // namespace
