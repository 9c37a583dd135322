#pragma once
// Test support: a file's contents as text, read whole. A file that cannot
// be read comes back empty rather than as an error: tests compare the text
// with what they expect, and that comparison then fails and shows why.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvid::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of the file, without their line ends.
inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace korvid::testing
