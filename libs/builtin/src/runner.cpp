#include "builtin/runner.hpp"

#include <fmt/format.h>

#include "builtin/blkid.hpp"
#include "builtin/device_ids.hpp"
#include "builtin/sysfs.hpp"

namespace builtin {

boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> Runner::probe_node(std::string devnode) {
  co_return probe(devnode);
}

boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> Runner::run(std::vector<std::string> words,
                                                                       const rule::Environment& env) {
  const std::string text = fmt::format("{}", fmt::join(words, " "));
  if (auto problem = rule::builtin_usage_problem(words)) co_return rule::RuleError::builtin_failed(text, *problem);
  const std::string& name = words.front();

  if (name == "blkid") {
    auto devnode = env.get("DEVNODE");
    if (!devnode) co_return rule::BuiltinOutcome{};
    co_return co_await probe_node(std::move(*devnode));
  }
  if (name == "kmod") {
    if (!options_.modules) co_return rule::BuiltinOutcome{};
    const std::vector<std::string> aliases(words.begin() + 2, words.end());
    co_return options_.modules->load(aliases, options_.dry_run);
  }
  if (name == "links") {
    links_requested_ = true;
    rule::BuiltinOutcome outcome;
    if (options_.dry_run) outcome.notes.push_back("would bring the links up to date after the rules");
    co_return outcome;
  }

  const auto devpath = env.get("DEVPATH");
  if (!devpath) co_return rule::BuiltinOutcome{};
  const SysfsTree tree(options_.sysfs_root);
  if (name == "path-id") co_return path_id(tree, *devpath);
  if (name == "usb-id") co_return usb_id(tree, *devpath);
  if (name == "disk-id") co_return disk_id(tree, *devpath);
  co_return attr(tree, *devpath, words[1], words[2]);
}

}  // namespace builtin
