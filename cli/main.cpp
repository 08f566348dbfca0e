// The `varnix` command line: global options, then one of the registered subcommands.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "cli/commands.h"
#include "cli/load_report.h"
#include "image/VNSettings.h"
#include "io/VNCodecApi.h"
#include "io/VNFormats.h"

#ifndef VARNIX_VERSION
#define VARNIX_VERSION "0.1.0"
#endif

namespace varnix::cli {

std::vector<TCommandEntry>& Commands() {
  static std::vector<TCommandEntry> commands;
  return commands;
}

TRegisterCommand::TRegisterCommand(std::string Name, TCommandSetup Setup) {
  Commands().push_back({std::move(Name), std::move(Setup)});
}

void PrintError(const std::string& Text) { std::fprintf(stderr, "varnix: %s\n", Text.c_str()); }

// The formats this build reads and writes, from the codec registry.
std::string FormatsFooter() {
  std::string read, write;
  for (const TVNCodecEntry& c : VNRegisteredCodecs()) {
    const TVNFileFormatInfo* e = VNFormatInfoByType(c.FileType);
    std::string name = e ? e->SuitableExtension() : std::string();
    if (name.empty()) continue;
    for (char& ch : name) ch = char(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    if (c.CanRead()) read += (read.empty() ? "" : ", ") + name;
    if (c.CanWrite()) write += (write.empty() ? "" : ", ") + name;
  }
  return "Formats read: " + read + "\nFormats written: " + write;
}

}  // namespace varnix::cli

int main(int argc, char** argv) {
  using namespace varnix::cli;
  CLI::App app{"Varnix imaging: contact sheets, image information and format conversion", "varnix"};
  app.set_version_flag("--version", "varnix " VARNIX_VERSION);
  app.require_subcommand(1);
  app.footer(FormatsFooter());
  // Global options: accepted before or after the subcommand's name.
  int64_t maxPixels = varnix::VNGlobalSettings().MaxPixels();
  app.add_option("--max-pixels", maxPixels,
                 "Largest image (width x height) a file may be read at or a page made at; 0 = no limit")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.fallthrough();

  auto& commands = Commands();
  std::sort(commands.begin(), commands.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<std::pair<CLI::App*, std::function<int()>>> runners;
  for (auto& c : commands) {
    const size_t before = app.get_subcommands({}).size();
    std::function<int()> run = c.Setup(app);
    const auto subs = app.get_subcommands({});
    if (subs.size() > before) runners.emplace_back(subs.back(), std::move(run));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse with status 0 and print what was asked for.
    if (e.get_exit_code() == 0) return app.exit(e);
    // A usage error is one line on standard error and status 2, as scripts expect of a command.
    PrintError(std::string(e.what()) + " (see varnix --help)");
    return 2;
  }
  varnix::VNGlobalSettings().SetMaxPixels(maxPixels);
  try {
    for (auto& [sub, run] : runners)
      if (sub->parsed()) return run();
  } catch (const std::exception& e) {
    PrintError(LoadErrorText(e));
    return 1;
  }
  return 1;
}
