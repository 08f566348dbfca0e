// `varnix sheet FOLDER|FILE... [-o FILE] [options]`: contact sheets of the pictures in folders and files, with the main
// window's layout by default (4 x 4 cells, spacing 6, margins 12, captions, shadow, white page,
// JPEG quality 80) on a 1920 x 1080 page. The composition itself is VNComposeFolderSheets
// (sheet/VNFolderSheet.h): the pictures load at their drawn size over all cores ahead of the
// composer, with bounded memory, and the pages are the window's for the same folder and layout.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <filesystem>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/load_report.h"
#include "codecs/pdf/vnpdf.h"
#include "codecs/ps/ps.h"
#include "image/VNParams.h"
#include "io/VNFileReplace.h"
#include "io/VNFormats.h"
#include "platform/VNSignals.h"
#include "sheet/VNFolderSheet.h"

namespace varnix::cli {
namespace {

// Turns the command line into a folder sheet job, runs it and reports the outcome. SetupSheet
// binds the options to one TSheetOptions, which its callback shares; RunSheet then checks the name
// list, page range, colours and paper before anything is composed, so a bad value ends the run
// without output. Pages either go to files written by the composer or, for a document, pass
// through PageSink into a PDF builder or a PostScript stream. The index, the list of unreadable
// pictures and the summary come last, because they are made from the composer's result.
struct TSheetOptions {
  std::vector<std::string> Inputs;
  // "-" reads the names from standard input; they are added after Inputs.
  std::string FilesFrom;
  bool Recursive = false;
  std::string Sort = "name";
  bool Reverse = false;
  // A range as text, parsed by ParsePages; when given it takes the place of Page.
  std::string Pages;
  std::string Caption, CaptionCut = "end";
  std::string Index;
  bool Frames = false;
  std::string Output = "ContactSheet.jpg";
  int Quality = 80;
  // Replaced by the paper's size in pixels when Paper or Document is set.
  int Width = 1920, Height = 1080;
  int Columns = 4, Rows = 4;
  int HorzSpace = 6, VertSpace = 6;
  int HorzMargin = 12, VertMargin = 12;
  bool CellBorder = false, ImageBorder = false, NoCaptions = false, NoShadow = false;
  std::string Background = "white", BorderColor = "black", HeadingColor = "black";
  std::string Heading;
  int HeadingHeight = 5;
  int Page = 0;  // 1-based; 0 = every page
  std::vector<std::string> Select;
  bool AllFiles = false, NoAutoOrient = false, Unsorted = false, Quiet = false, Force = false;
  // 0 stands for the default, since the option itself accepts 1 to 256.
  int Jobs = 0;
  bool Document = false;  // one PDF or PostScript document with a page per sheet
  std::string Paper;      // lays the page out on this paper at Dpi (a document's default: A4)
  bool Landscape = false;
  // Used only when the pages are laid out on paper.
  int Dpi = 300;
};

// Paper sizes in points (Ledger is Tabloid turned sideways).
struct TPaper {
  const char* Name;
  int W, H;
};
// One point is 1/72 inch. A4 has to stay in the table, because RunSheet falls back on that name
// when a document is given no paper.
constexpr TPaper kPapers[] = {{"A0", 2380, 3368}, {"A1", 1684, 2380},    {"A2", 1190, 1684},   {"A3", 842, 1190},
                              {"A4", 595, 842},   {"A5", 421, 595},      {"A6", 297, 421},     {"B5", 501, 709},
                              {"Letter", 612, 792}, {"Legal", 612, 1008}, {"Ledger", 1224, 792}, {"Tabloid", 792, 1224}};

// Compares the whole name without regard to case: "a4" finds A4, while "A" finds nothing because
// the lengths differ. The result points into the constant table, so nobody frees it; an unknown
// name gives null.
const TPaper* FindPaper(const std::string& Name) {
  for (const TPaper& p : kPapers) {
    const std::string n = p.Name;
    if (n.size() == Name.size() &&
        std::equal(n.begin(), n.end(), Name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &p;
  }
  return nullptr;
}

// The document's title: the name of the first input's folder (the input itself when it is one).
std::string FolderTitle(const std::vector<std::string>& Inputs) {
  // Inputs can be empty when all names come from --files-from; the document then has an empty
  // title.
  if (Inputs.empty()) return std::string();
  std::filesystem::path p = std::filesystem::path(Inputs.front()).lexically_normal();
  std::error_code ec;
  // With the error code the test does not throw: a path that is no directory, or cannot be
  // examined, gives way to its parent.
  if (!std::filesystem::is_directory(p, ec)) p = p.parent_path();
  // A normalised path that ends in a slash has an empty last component: "pics/" becomes "pics"
  // here.
  if (p.filename().empty()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || name == ".") name = std::filesystem::absolute(p).lexically_normal().filename().string();
  return name;
}

// A colour by name or as #RRGGBB, into the toolkit's 0x00BBGGRR.
bool ParseColor(const std::string& Text, TColor& Out) {
  struct Named {
    const char* Name;
    TColor Color;
  };
  // The values are already in the toolkit's order with blue in the high byte, which is why red is
  // 0x0000FF.
  static const Named names[] = {{"white", 0xFFFFFF}, {"black", 0x000000}, {"gray", 0x808080}, {"grey", 0x808080},
                                {"silver", 0xC0C0C0}, {"red", 0x0000FF},   {"green", 0x008000}, {"blue", 0xFF0000},
                                {"maroon", 0x000080}, {"navy", 0x800000}};
  std::string t;
  for (char c : Text) t += char(std::tolower(static_cast<unsigned char>(c)));
  for (const Named& n : names)
    if (t == n.Name) {
      Out = n.Color;
      return true;
    }
  // The # is optional, so "ff8000" and "#FF8000" mean the same.
  if (!t.empty() && t[0] == '#') t.erase(0, 1);
  // Exactly six hexadecimal digits get through, so stoul below can neither throw nor overflow. Out
  // is left untouched on failure. Capitals were already lowered, hence the short digit list.
  if (t.size() != 6 || t.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  const unsigned long rgb = std::stoul(t, nullptr, 16);
  // Swaps red and blue and leaves green in place: #FF8000 gives 0x0000FF | 0x008000 | 0x000000,
  // that is 0x0080FF.
  Out = TColor(((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16));
  return true;
}

// A one-line progress bar on a terminal.
class TProgressBar {
 public:
  explicit TProgressBar(bool Enabled) : fEnabled(Enabled) {}
  void Show(int Done, int Total, int Page, int Pages) {
    // A total of 0 would otherwise divide by zero below.
    if (!fEnabled || Total <= 0) return;
    constexpr int kWidth = 30;
    // Integer division rounds the bar down: 7 of 20 pictures give 7 * 30 / 20 = 10 marks, and
    // resize fills the other 20 places with dots.
    std::string bar(size_t(Done * kWidth / Total), '#');
    bar.resize(kWidth, '.');
    // The carriage return without a line feed makes each call draw over the line before it.
    std::fprintf(stderr, "\rvarnix sheet: [%s] %d/%d pictures, page %d/%d", bar.c_str(), Done, Total, Page, Pages);
    std::fflush(stderr);
    fShown = true;
  }
  void Close() {
    // Goes back to the start of the line and erases it, so that the next message does not run into
    // the bar. Nothing is sent if no bar was drawn, which keeps escape codes out of redirected
    // output.
    if (fShown) std::fprintf(stderr, "\r\033[K");
    fShown = false;
  }

 private:
  bool fEnabled;
  bool fShown = false;
};

// Why a picture could not be read when the file itself is the cause (a dangling link, a link
// loop, no read permission, gone): " (cause)", or nothing when it opens and its content failed.
std::string OpenFailure(const std::string& Name) {
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer, and O_NOCTTY keeps
  // a terminal device from becoming the controlling terminal.
  const int fd = ::open(Name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Taken at once, before another library call can change errno.
    const int err = errno;
    return fmt::format(" ({})", std::strerror(err));
  }
  struct stat st {};
  // A directory or a device can be opened too, so the type has to be checked on the open
  // descriptor.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? std::string() : std::string(" (not a regular file)");
}

// "A-B", "A-" (to the last page) or "A", 1-based, into 0-based First and Last.
bool ParsePages(const std::string& Text, int& First, int& Last) {
  const auto number = [](const std::string& t, int& out) {
    // At most eight digits, so stoi stays within an int (99999999 at most) and cannot throw. Zero
    // is refused because pages count from 1.
    if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoi(t);
    return out >= 1;
  };
  const size_t dash = Text.find('-');
  int a = 0, b = 0;
  if (dash == std::string::npos) {
    if (!number(Text, a)) return false;
    b = a;
  } else {
    if (!number(Text.substr(0, dash), a)) return false;
    const std::string rest = Text.substr(dash + 1);
    // The open end is a number above the highest page that a real run reaches; RunSheet cuts it to
    // the actual page count when it counts the pages.
    if (rest.empty()) b = 1 << 30;
    else if (!number(rest, b) || b < a) return false;
  }
  // Assigned only after the whole text has passed, so a refused range leaves both values alone.
  // "3-7" gives 2 and 6, "5" gives 4 and 4, and "7-3" or "-5" is refused.
  First = a - 1;
  Last = b - 1;
  return true;
}

// Reads one name a line ("-" = standard input); blank lines are skipped, a trailing CR dropped.
bool ReadNameList(const std::string& From, std::vector<std::string>& Names) {
  // Names are appended to what the caller already has, so the command line's inputs keep their
  // place in front.
  std::FILE* f = From == "-" ? stdin : std::fopen(From.c_str(), "rb");
  if (!f) return false;
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) Names.push_back(line);
    line.clear();
  }
  // The last line may lack its line feed; without this step its name would be lost.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.empty()) Names.push_back(line);
  // End of file and a read error both end the loop, so the error flag tells them apart; it has to
  // be read before the stream is closed.
  const bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

// A JSON string: quotes, backslashes and control characters escaped, bytes that are not UTF-8
// replaced by U+FFFD so that the output stays valid JSON.
std::string JsonText(const std::string& Text) {
  std::string out = "\"";
  for (size_t i = 0; i < Text.size();) {
    const unsigned char c = static_cast<unsigned char>(Text[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4 : 0;
    // A missing or wrong continuation byte sets the length to 0, which also ends this loop.
    for (size_t k = 1; k < len; ++k)
      if (i + k >= Text.size() || (static_cast<unsigned char>(Text[i + k]) & 0xC0) != 0x80) len = 0;
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Adds just the backslash; the quote or backslash itself follows through the else branch
    // below.
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20) out += fmt::format("\\u{:04x}", c);
    else out.append(Text, i, len);
    i += len;
  }
  return out + "\"";
}

// A field is quoted only if it holds a comma, a quote or a line break, and quotes inside it are
// doubled: a"b,c becomes "a""b,c", while a plain name stays as it is.
std::string CsvText(const std::string& Text) {
  if (Text.find_first_of(",\"\r\n") == std::string::npos) return Text;
  std::string out = "\"";
  for (char c : Text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Writes the index of the cells written: CSV or JSON by the name's extension.
bool WriteIndex(const std::string& Name, const std::vector<TVNSheetCell>& Cells, std::string& Error) {
  // The comparison respects case, so a name ending in .JSON gets CSV.
  const bool json = Name.size() >= 5 && Name.compare(Name.size() - 5, 5, ".json") == 0;
  std::string text = json ? "[\n" : "page,page_file,x,y,width,height,file\n";
  for (size_t i = 0; i < Cells.size(); ++i) {
    const TVNSheetCell& c = Cells[i];
    // Both edges are truncated and the size is their difference, so cells that touch on the page
    // still touch in the index. With X 10.5 and Width 100.7 the edges are 10 and 111, giving a
    // width of 101 rather than 100.
    const int x = int(c.X), y = int(c.Y), w = int(c.X + c.Width) - x, h = int(c.Y + c.Height) - y;
    if (json)
      text += fmt::format("  {{\"page\": {}, \"page_file\": {}, \"x\": {}, \"y\": {}, \"width\": {}, \"height\": {}, "
                          "\"file\": {}}}{}\n",
                          c.Page + 1, JsonText(c.PageFile), x, y, w, h, JsonText(c.File), i + 1 < Cells.size() ? "," : "");
    else
      text += fmt::format("{},{},{},{},{},{},{}\n", c.Page + 1, CsvText(c.PageFile), x, y, w, h, CsvText(c.File));
  }
  if (json) text += "]\n";
  std::FILE* f = std::fopen(Name.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    Error = std::strerror(errno);
    return false;
  }
  return true;
}

// Returns 0 when the run completes, 1 for a bad option or a failed write, and a status derived
// from the signal when it was stopped. Pictures that could not be read are reported but do not
// change the status.
int RunSheet(const TSheetOptions& O) {
  // Pictures, pages and work buffers come and go in the same few sizes: keeping them in the heap
  // rather than mapping and unmapping each spares every loading thread the TLB flushes.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  TVNFolderSheetOptions f;
  // A copy, so the names from the list join f.Inputs while O.Inputs keeps just the command line's,
  // from which the title is taken.
  f.Inputs = O.Inputs;
  if (!O.FilesFrom.empty() && !ReadNameList(O.FilesFrom, f.Inputs)) {
    PrintError(fmt::format("{}: cannot read the list of names", O.FilesFrom));
    return 1;
  }
  // Tested after the list has been read, since the inputs may come from there alone; the parser
  // does not require them.
  if (f.Inputs.empty()) {
    PrintError("no folders or files to compose");
    return 1;
  }
  f.Recursive = O.Recursive;
  // The parser admits five words; "name" is the one that reaches the last branch. A word added
  // there needs a branch here too, or it would sort by name.
  f.Sort = O.Sort == "natural" ? TVNSheetSort::Natural
           : O.Sort == "date"  ? TVNSheetSort::Date
           : O.Sort == "taken" ? TVNSheetSort::Taken
           : O.Sort == "size"  ? TVNSheetSort::Size
                               : TVNSheetSort::Name;
  f.Reverse = O.Reverse;
  f.Caption = O.Caption;
  f.Frames = O.Frames;
  f.CaptionCutMiddle = O.CaptionCut == "middle";
  f.AllFiles = O.AllFiles;
  f.AutoOrient = !O.NoAutoOrient;
  f.SortByName = !O.Unsorted;
  f.Jobs = O.Jobs;
  f.Select = O.Select;
  f.OverwritePictures = O.Force;
  TVNSheetFileArgs& a = f.Sheet;
  a.sFilename = O.Output;
  a.iJpegQuality = O.Quality;
  a.iImageWidth = O.Width;
  a.iImageHeight = O.Height;
  a.iColumns = O.Columns;
  a.iRows = O.Rows;
  a.iHorzSpace = O.HorzSpace;
  a.iVertSpace = O.VertSpace;
  a.iHorzMargin = O.HorzMargin;
  a.iVertMargin = O.VertMargin;
  a.CellBorder = O.CellBorder;
  a.ShowText = !O.NoCaptions;
  a.DropShadow = !O.NoShadow;
  a.Heading = O.Heading;
  a.HeadingHeight = O.HeadingHeight;
  // From 1-based to 0-based: page 3 becomes 2, and the default 0 becomes -1, which stands for all
  // pages.
  a.iPageNo = O.Page - 1;
  // A range overwrites the start page set above and fills LastPage. The parser refuses --pages
  // together with --page, so the two cannot compete.
  if (!O.Pages.empty() && !ParsePages(O.Pages, a.iPageNo, f.LastPage)) {
    PrintError(fmt::format("{}: not a page range (use A-B, A- or A; 1 = first page)", O.Pages));
    return 1;
  }
  a.ImageBorder = O.ImageBorder;
  // Pairs each option's text with the field it fills, so the three colours share one check and one
  // message.
  for (auto [text, color] : {std::pair{&O.Background, &a.BackgroundColor}, std::pair{&O.BorderColor, &a.BorderColor},
                             std::pair{&O.HeadingColor, &a.HeadingColor}})
    if (!ParseColor(*text, *color)) {
      PrintError(fmt::format("{}: not a colour (use a name such as white, or #RRGGBB)", *text));
      return 1;
    }

  // Paper: the page in pixels follows from the paper's size in points and the resolution.
  // The extension map of saves leaves PDF out without a reading engine; the writers here take it.
  const TVNFileFormatInfo* outInfo = VNFormatInfoByExtension(VNExtractFileExt(a.sFilename));
  const TIOFileType outType = outInfo ? outInfo->FileType : ioUnknown;
  // Checked before composing, because the extension alone decides which document writer is used.
  if (O.Document && outType != ioPDF && outType != ioPS) {
    PrintError(fmt::format("{}: --document writes PDF or PostScript; name the output .pdf, .ps or .eps", a.sFilename));
    return 1;
  }
  int paperW = 0, paperH = 0;
  // Without paper or a document, --landscape and --dpi have no effect and the page keeps the width
  // and height given in pixels.
  if (!O.Paper.empty() || O.Document) {
    const TPaper* paper = FindPaper(O.Paper.empty() ? "A4" : O.Paper);
    if (!paper) {
      std::string names;
      for (const TPaper& p : kPapers) names += std::string(names.empty() ? "" : ", ") + p.Name;
      PrintError(fmt::format("{}: unknown paper (one of {})", O.Paper, names));
      return 1;
    }
    paperW = paper->W;
    paperH = paper->H;
    // Turned while still in points, so the pixel size below and the document's page size agree.
    if (O.Landscape) std::swap(paperW, paperH);
    // A4 at 300 dpi: 595 * 300 / 72 = 2479.2 gives 2479 pixels, and 842 * 300 / 72 = 3508.3 gives
    // 3508. This overrides --width and --height.
    a.iImageWidth = std::max(1, int(std::lround(paperW * double(O.Dpi) / 72)));
    a.iImageHeight = std::max(1, int(std::lround(paperH * double(O.Dpi) / 72)));
  }

  // A document collects the pages: PDF pages wait in the builder (their JPEG data in temporary
  // files), PostScript pages go straight to the document's stream.
  std::unique_ptr<TVNPDFBuilder> pdf;
  // Set inside the VNReplaceFile callback before composing starts; the sink uses it only on the
  // PostScript path, so it is never followed while null.
  TStream* psStream = nullptr;
  TVNPSDocument psDoc;
  TIOParams pageParams;
  pageParams.SetJPEG_Quality(O.Quality);
  pageParams.SetPDF_Compression(ioPDF_JPEG);
  pageParams.SetPS_Compression(ioPS_JPEG);
  pageParams.SetPS_PaperWidth(paperW);
  pageParams.SetPS_PaperHeight(paperH);
  pageParams.SetPS_Title(FolderTitle(O.Inputs));
  if (O.Document) {
    // Whether pdf is set is also what the sink and the save step test to tell the two kinds of
    // document apart.
    if (outType == ioPDF) pdf = std::make_unique<TVNPDFBuilder>();
    // Captures locals by reference, which holds because composing runs and ends inside this
    // function.
    a.PageSink = [&](TVNBitmap& Page, int) {
      if (pdf) {
        // The page is sized in points and the picture is stretched over all of it, so the pixel
        // count sets the resolution and not the size on paper.
        pdf->AddPage(paperW, paperH);
        pdf->AddImage(0, 0, paperW, paperH, Page, 0, 1, pageParams, nullptr);
      } else {
        TProgressRec progress;
        WritePSPage(*psStream, psDoc, Page, pageParams, progress);
        // The flag is a pointer that may be null, so it is tested before it is read.
        if (progress.Aborting && progress.Aborting->load()) return false;
      }
      return true;
    };
  }

  // Ctrl-C or SIGTERM: the page being composed is finished and written, then the run ends.
  VNInstallStopSignals();

  // A page written to standard output (-o /dev/stdout) keeps the output to itself: the summary
  // goes to standard error then. Asked before saving, which may replace a redirected file.
  struct stat out {}, so {};
  const bool outputIsStdout = ::stat(a.sFilename.c_str(), &out) == 0 && ::fstat(STDOUT_FILENO, &so) == 0 &&
                              out.st_dev == so.st_dev && out.st_ino == so.st_ino;
  // Otherwise the summary line would end up among the bytes of the page.
  std::FILE* summary = outputIsStdout ? stderr : stdout;

  // Drawn only on a terminal, so a log file gets no carriage returns or escape codes.
  TProgressBar bar(!O.Quiet && isatty(STDERR_FILENO));
  const auto start = std::chrono::steady_clock::now();
  TVNFolderSheetResult r;
  // Kept as a lambda because the three ways of writing need it at different moments. It assigns
  // the whole of r, so changes to r have to come after it.
  auto compose = [&] {
    r = VNComposeFolderSheets(f, [&](int Done, int Total, int Page, int Pages) {
      bar.Show(Done, Total, Page + 1, Pages);
      // Answers false once a stop signal has arrived, and the bar is updated first. This is how
      // the signal reaches the composer.
      return VNStopSignal() == 0;
    });
  };
  try {
    if (O.Document) {
      // Written beside the target and put in its place only when complete.
      VNReplaceFile(a.sFilename, [&](TStream& Stream) {
        // The order differs by format: PDF is saved once the builder holds the pages, while
        // PostScript needs its header in the stream before the first page and its trailer after
        // the last.
        if (pdf) {
          compose();
          pdf->SaveToStream(Stream, FolderTitle(O.Inputs), "", "", "", "Varnix", "Varnix");
        } else {
          psStream = &Stream;
          psDoc = WritePSHeader(Stream, pageParams);
          compose();
          WritePSTrailer(Stream, psDoc);
        }
        return true;
      });
      // A document is a single file, so its name replaces the list that composing left in r.
      r.Files = {a.sFilename};
    } else {
      compose();
    }
  } catch (const std::exception& e) {
    // The bar is erased first, so that the error starts on a clean line.
    bar.Close();
    PrintError(LoadErrorText(e));
    // An exception that follows a stop signal is reported with the signal's status, so a calling
    // script sees an interrupted run.
    return VNStopSignal() ? VNStopExitStatus(VNStopSignal()) : 1;
  }
  bar.Close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Comes after composing, because the cells and their page files are known only then; a stopped
  // run writes it too.
  if (!O.Index.empty()) {
    std::string error;
    if (!WriteIndex(O.Index, r.Cells, error)) {
      PrintError(fmt::format("{}: cannot write the index: {}", O.Index, error));
      return 1;
    }
  }
  for (const std::string& name : r.Unreadable)
    PrintError(fmt::format("{}: could not be read{}; its cell shows the failure picture", name, OpenFailure(name)));
  // Up to three names are given in full, and an empty list gives empty text. Longer lists show the
  // first and the last.
  const std::string files = r.Files.size() <= 3 ? fmt::format("{}", fmt::join(r.Files, ", "))
                                                : fmt::format("{} ... {}", r.Files.front(), r.Files.back());
  // Only the name in the summary depends on this; the files have already been written.
  TIOFileType type = VNExtToFileType(a.sFilename, false, true);
  if (type == ioUnknown) type = outType == ioPDF ? ioPDF : ioJPEG;
  // The number of pages asked for: all of them without a start page, one for --page, else the
  // range cut to the pages that exist. With 5 pages, "3-7" has start 2 and LastPage 6, so min(6,
  // 4) - 2 + 1 = 3.
  const int pages =
      a.iPageNo < 0 ? r.Pages : f.LastPage >= a.iPageNo ? std::min(f.LastPage, r.Pages - 1) - a.iPageNo + 1 : 1;
  if (r.Stopped) {
    fmt::print(summary, "stopped after {} of {} page{} ({} of {} pictures drawn): {}\n", r.Files.size(), pages,
               pages == 1 ? "" : "s", r.Drawn, r.Pictures, files);
    // A run can be marked as stopped without a signal on record; it then ends with the status of
    // an interrupt.
    return VNStopExitStatus(VNStopSignal() ? VNStopSignal() : SIGINT);
  }
  if (O.Document) {
    // The count cannot come from r.Files, which holds one name however many pages the document
    // has.
    const int written = pages;
    fmt::print(summary, "wrote {} page{} of {} pictures ({} x {} at {} dpi, {} document) in {:.2f} s: {}\n", written,
               written == 1 ? "" : "s", r.Drawn, a.iImageWidth, a.iImageHeight, O.Dpi, FormatName(type), seconds, files);
    return 0;
  }
  fmt::print(summary, "wrote {} page{} of {} pictures ({} x {}, {}) in {:.2f} s: {}\n", r.Files.size(),
             r.Files.size() == 1 ? "" : "s", r.Drawn, a.iImageWidth, a.iImageHeight, FormatName(type), seconds, files);
  return 0;
}

// The options live in a shared object because the parser fills them after this function has
// returned. Defaults are the member initialisers of TSheetOptions, which capture_default_str shows
// in the help, and the range checks here are what RunSheet relies on.
std::function<int()> SetupSheet(CLI::App& Parent) {
  CLI::App* sub = Parent.add_subcommand("sheet", "Compose contact sheets of the pictures in a folder");
  auto o = std::make_shared<TSheetOptions>();
  // Not marked as required, since --files-from can supply the names instead; RunSheet reports an
  // empty list. The check for existing paths covers these inputs and not the names in the list.
  sub->add_option("inputs", o->Inputs, "Folders of pictures and picture files, in this order")
      ->check(CLI::ExistingPath);
  sub->add_option("--files-from", o->FilesFrom, "Also the folders and files named in FILE, one a line (- = standard input)");
  sub->add_flag("-r,--recursive", o->Recursive, "Take the folders' subfolders too; captions give the path below the folder");
  sub->add_option("--sort", o->Sort,
                  "Order of the cells: name, natural (IMG_2 before IMG_10), date (last write), taken (EXIF date, "
                  "else last write) or size")
      ->check(CLI::IsMember({"name", "natural", "date", "taken", "size"}))
      ->capture_default_str();
  sub->add_flag("--reverse", o->Reverse, "Turn the order round");
  sub->add_flag("--frames", o->Frames,
                "Every page or frame of multi-frame files (TIFF, GIF, DCX, icons...) as a cell of its own, "
                "captioned \"name [i/n]\"");
  sub->add_option("-o,--output", o->Output,
                  "First page's file; later pages get _2, _3 ... before the extension, which chooses the format")
      ->capture_default_str();
  sub->add_option("--quality", o->Quality, "JPEG quality")->check(CLI::Range(1, 100))->capture_default_str();
  sub->add_option("--width", o->Width, "Page width in pixels")->check(CLI::Range(1, 65535))->capture_default_str();
  sub->add_option("--height", o->Height, "Page height in pixels")->check(CLI::Range(1, 65535))->capture_default_str();
  sub->add_option("--columns", o->Columns, "Cells per row")->check(CLI::Range(1, 1000))->capture_default_str();
  sub->add_option("--rows", o->Rows, "Rows per page")->check(CLI::Range(1, 1000))->capture_default_str();
  sub->add_option("--hspace", o->HorzSpace, "Gap between columns")->check(CLI::Range(0, 10000))->capture_default_str();
  sub->add_option("--vspace", o->VertSpace, "Gap between rows")->check(CLI::Range(0, 10000))->capture_default_str();
  sub->add_option("--hmargin", o->HorzMargin, "Left and right margin")
      ->check(CLI::Range(0, 10000))
      ->capture_default_str();
  sub->add_option("--vmargin", o->VertMargin, "Top and bottom margin")
      ->check(CLI::Range(0, 10000))
      ->capture_default_str();
  sub->add_flag("--cell-border", o->CellBorder, "Frame each cell");
  sub->add_flag("--image-border", o->ImageBorder, "Frame each picture");
  sub->add_flag("--no-captions", o->NoCaptions, "Leave out the file names");
  sub->add_flag("--no-shadow", o->NoShadow, "Leave out the soft shadow");
  sub->add_option("--background", o->Background, "Page colour (name or #RRGGBB)")->capture_default_str();
  sub->add_option("--border-color", o->BorderColor, "Frame colour")->capture_default_str();
  sub->add_option("--index", o->Index,
                  "Also write an index of every cell (page, cell rectangle, file): CSV, or JSON for a .json name");
  sub->add_option("--caption", o->Caption,
                  "Caption template: {name} {stem} {ext} {folder} {index} {w} {h} {size} {date} {taken} {camera} "
                  "{exposure}; \\n starts a second line");
  sub->add_option("--caption-cut", o->CaptionCut,
                  "How a caption too long for its cell is shortened: end, or middle (keeps the extension and "
                  "trailing digits)")
      ->check(CLI::IsMember({"end", "middle"}))
      ->capture_default_str();
  sub->add_option("--heading", o->Heading,
                  "Heading above the cells; ### stands for the page number, and {page} {pages} {folder} {count} "
                  "{date} (the newest picture's) are replaced");
  sub->add_option("--heading-height", o->HeadingHeight, "Heading height in percent of the page height")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  sub->add_option("--heading-color", o->HeadingColor, "Heading colour")->capture_default_str();
  // Starts at 1, so an explicit 0 is refused and the value stays free to mean every page.
  sub->add_option("--page", o->Page, "Write only this page (1 = first) to the output file")
      ->check(CLI::Range(1, 1 << 24));
  // The parser looks up --page by name when excludes is called, so that option has to be added
  // first.
  sub->add_option("--pages", o->Pages,
                  "Write only pages A-B (or A-, or A), each under its name in a run of every page; the bytes do not "
                  "depend on the machine or the number of jobs")
      ->excludes("--page");
  // The comma splits one argument into several names: a.jpg,b.jpg selects two files.
  sub->add_option("--select", o->Select, "Only these files (names in the folder), in this order")->delimiter(',');
  sub->add_flag("--all-files", o->AllFiles, "Take every file of the folder, not only known picture formats");
  sub->add_flag("--no-auto-orient", o->NoAutoOrient, "Keep pictures as stored, ignoring their EXIF orientation");
  sub->add_flag("--unsorted", o->Unsorted, "Keep the order of the folders and files given, each folder in its own order");
  sub->add_option("--jobs", o->Jobs, "Pictures loaded at once (default: one per core)")->check(CLI::Range(1, 256));
  sub->add_flag("-q,--quiet", o->Quiet, "No progress bar");
  sub->add_flag("--force", o->Force, "Write a page even over one of the pictures of the folder");
  sub->add_flag("--document", o->Document, "Write one PDF or PostScript document (by the output's extension) with a page per sheet");
  sub->add_option("--paper", o->Paper, "Lay the pages out on this paper: A0-A6, B5, Letter, Legal, Ledger, Tabloid (a document's default: A4)");
  sub->add_flag("--landscape", o->Landscape, "Turn the paper sideways");
  sub->add_option("--dpi", o->Dpi, "Resolution of the pages on paper")->check(CLI::Range(10, 1200))->capture_default_str();
  return [o] { return RunSheet(*o); };
}

}  // namespace

// The name matches the subcommand that SetupSheet adds; change the two together.
VARNIX_COMMAND("sheet", SetupSheet);

}  // namespace varnix::cli
