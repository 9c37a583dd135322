#pragma once
// One run of the coldplug benchmark: checks that it can run, makes the
// loop devices size by size, runs the phases for each size and round, and
// prints the table. Everything it made on the machine (loop devices, image
// attachments, the tmpfs device root, the work directory, a daemon) is
// undone by cleanup(), also after an error or a signal. Main thread only.

#include <optional>
#include <string>
#include <utility>

#include "daemon.hpp"
#include "loops.hpp"
#include "options.hpp"

namespace korvid::coldplug {

class Bench {
 public:
  explicit Bench(Options options) : options_(std::move(options)) {}

  // Throws Interrupted on a signal, std::runtime_error on a failure.
  void run();
  void cleanup();

 private:
  // The storage rules' variants and the image for phases (d) and (e).
  struct ImageRules {
    std::string builtin_dir, exec_dir, image;
  };

  void print_header();
  void prepare_workdir();
  ImageRules prepare_image_rules(const std::string& storage_rules);

  Options options_;
  std::optional<Loops> loops_;
  std::string workdir_, rule_dir_, devroot_mount_;
  bool mounted_ = false;
  std::optional<Daemon> daemon_;
};

}  // namespace korvid::coldplug
