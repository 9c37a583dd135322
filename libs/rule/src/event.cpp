#include "rule/event.hpp"

#include <fmt/format.h>

namespace rule {

void set_device_root(Environment& env, std::string_view dev_root) { env.set("DEVROOT", std::string(dev_root)); }

void set_devnode(Environment& env, std::string_view dev_root) {
  if (const auto devname = env.get("DEVNAME")) env.set("DEVNODE", fmt::format("{}/{}", dev_root, *devname));
}

}  // namespace rule
