#pragma once
// Subcommands of the `varnix` program. Each lives in its own cli/cmd_*.cpp and registers itself
// with one VARNIX_COMMAND line; main.cpp knows none of them by name.
#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace varnix::cli {

// Adds the subcommand and its options to Parent and answers what runs it (its exit code).
using TCommandSetup = std::function<std::function<int()>(CLI::App& Parent)>;

struct TCommandEntry {
  std::string Name;
  TCommandSetup Setup;
};

// Every registered subcommand, sorted by name.
std::vector<TCommandEntry>& Commands();

struct TRegisterCommand {
  TRegisterCommand(std::string Name, TCommandSetup Setup);
};

// One line on stderr: "varnix: " + Text.
void PrintError(const std::string& Text);

}  // namespace varnix::cli

#define VARNIX_CLI_CONCAT2(a, b) a##b
#define VARNIX_CLI_CONCAT(a, b) VARNIX_CLI_CONCAT2(a, b)
#define VARNIX_COMMAND(Name, Setup) \
  static const ::varnix::cli::TRegisterCommand VARNIX_CLI_CONCAT(gVarnixCommand_, __LINE__){Name, Setup}
