// libFuzzer target: a condition as korvidctl takes it on its command line,
// in the rule-file notation and in the JSON form, through the readers, the
// wire encoding and an evaluation with a client's pattern budget.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/request.hpp"
#include "rule/engine.hpp"
#include "rule/notation.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const rule::Environment& device() {
  static rule::Environment env;
  static const bool filled = [] {
    rule::Environment& e = env;
    e.set("ACTION", "add");
    e.set("DEVPATH", "/devices/pci0000:00/0000:00:04.0/virtio2/block/vda");
    e.set("SUBSYSTEM", "block");
    e.set("DEVNAME", "vda");
    e.set("MAJOR", "254");
    e.set("MINOR", "0");
    e.add("SYMLINKS", "disk/by-path/virtio-pci-0000:00:04.0");
    return true;
  }();
  (void)filled;
  return env;
}

// What a condition that reached the daemon goes through: the wire form must
// carry it unchanged, and evaluating it must not fail in any other way than
// by a result.
void check(rule::When condition) {
  const auto decoded = korvid::ipc::decode_condition(korvid::ipc::encode_condition(condition));
  require(decoded && *decoded == condition);
  korvid::ipc::ListDevices request{condition};
  const auto round = korvid::ipc::decode_request(korvid::ipc::encode_request(request));
  require(round && *round == korvid::ipc::Request(request));

  rule::ClientPatterns patterns;
  rule::precompile(condition, patterns);
  (void)rule::evaluate(condition, device(), patterns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = rule::parse_condition(text)) check(std::move(*parsed));
  if (auto decoded = korvid::ipc::decode_condition(text)) check(std::move(*decoded));
  return 0;
}
