#pragma once
// The coldplug benchmark's command line (parsed in main.cpp).

#include <string>
#include <vector>

namespace korvid::coldplug {

struct Options {
  std::string korvid;
  std::string korvidctl;
  std::vector<int> sizes{1000, 5000};
  int rounds = 1;
  double timeout = 120;
  double stall = 10;
  int loop_threads = 64;
  bool remove_leftovers = false;
  // The shipped persistent-storage rules: with it, every device also gets
  // an ext4 image and two more phases run them (built-in and exec blkid).
  std::string storage_rules;
  // The benchmark's rule also runs UseBuiltin("watch"): every device's node
  // is watched for writes, as the shipped storage rules do.
  bool watch = false;
  // korvid's instructions per event under callgrind, from at most
  // `instruction_events` events per size.
  bool instructions = true;
  int instruction_events = 1000;
};

}  // namespace korvid::coldplug
