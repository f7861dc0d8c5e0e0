#pragma once
// The command line of brem-vpn: which words make a command for the running instance, and the
// help text (written as the man page's sections, so packaging can turn it into one).

#include <optional>
#include <string>
#include <vector>

namespace brem {

struct CommandLine {
  enum class Mode { run, help, version, command, usageError };
  Mode mode = Mode::run;
  std::string url;                 // run: a URL to hand over (may be empty)
  std::vector<std::string> words;  // command: the command and its operands
  bool json = false;
  std::string error;  // usageError
};

CommandLine parseCommandLine(int argc, char** argv);
std::string helpText();

}  // namespace brem
