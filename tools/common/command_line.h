// Command-line rules shared by the node program and the air medium: a bad
// command line is one line on standard error and status 2; a set-up failure
// at run time (cannot bind, open or resolve) is one line and status 1.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cli {

constexpr int kUsageStatus = 2;
constexpr int kSetupStatus = 1;

[[noreturn]] inline void usageError(const char* program, const std::string& message) {
  fprintf(stderr, "%s: %s (see --help)\n", program, message.c_str());
  exit(kUsageStatus);
}

[[noreturn]] inline void setupError(const char* program, const std::string& message) {
  fprintf(stderr, "%s: %s\n", program, message.c_str());
  exit(kSetupStatus);
}

// CLI11's message for a parse error, in words a user reads at once.
inline std::string parseErrorText(const CLI::ParseError& e) {
  std::string what = e.what();
  if (what.empty())
    return "bad command line";
  // "--node: At Most 1 required but received 2"
  const std::string repeated = ": At Most 1 required but received ";
  size_t at = what.find(repeated);
  if (at != std::string::npos) {
    return what.substr(0, at) + " was given " + what.substr(at + repeated.size()) +
           " times; give it once";
  }
  return what;
}

// Parses, prints help or exits with a usage error; returns only on success.
inline void parse(CLI::App& app, const char* program, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    exit(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    exit(app.exit(e));
  } catch (const CLI::ParseError& e) {
    usageError(program, parseErrorText(e));
  }
}

}  // namespace cli
