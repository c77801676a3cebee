// The command-line flags of the tools: "--name value" or "--name=value", each name one of a known set.
#pragma once

#include <map>
#include <string>

namespace tools {

// Fills `flags` (its keys are the known names, its values their defaults) from argv. Returns "" on
// success, "help" for -h or --help, else the text of what is wrong: "unexpected argument x", "missing
// value for --x", "unknown flag --x".
inline std::string ParseFlags(int argc, char** argv, std::map<std::string, std::string>& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return "help";
    if (a.rfind("--", 0) != 0) return "unexpected argument " + a;
    a = a.substr(2);
    std::string value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return "missing value for --" + a;
    }
    if (!flags.count(a)) return "unknown flag --" + a;
    flags[a] = value;
  }
  return "";
}

}  // namespace tools
