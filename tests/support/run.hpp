// Running a program to the end from a test: its output, and how it ended.
#pragma once

#include <string>
#include <vector>

namespace agent::testing {

struct RunResult {
  int exitCode = -1;  // -1 when ended by a signal or not started
  std::string out;
  std::string err;
};

// Runs program with args in dir (when not empty) and waits for it.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "");

// Runs a shell command line (bash -c) and returns its result.
RunResult Shell(const std::string& commandLine, const std::string& dir = "");

}  // namespace agent::testing
