// libFuzzer target: one netlink datagram as the kernel (or anybody who can
// send to the uevent group) delivers it, through the parser, the accessors
// and the printed form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kobject_uevent/kobject_uevent.hpp"
#include "korvid/utf8.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kobject_uevent::KobjectUevent;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const KobjectUevent uevent = KobjectUevent::parse(payload);

  // Whatever arrived, what korvid keeps is UTF-8 without NUL in keys, and
  // writing it out as KEY=VALUE records and reading it back changes nothing.
  std::string records;
  for (const auto& [key, value] : uevent.properties()) {
    require(korvid::is_valid_utf8(key) && korvid::is_valid_utf8(value));
    require(key.find('\0') == std::string::npos && key.find('=') == std::string::npos);
    require(value.find('\0') == std::string::npos);
    records += key;
    records += '=';
    records += value;
    records += '\0';
  }
  require(KobjectUevent::parse(records).properties() == uevent.properties());

  (void)uevent.action();
  (void)uevent.devpath();
  (void)uevent.major();
  (void)uevent.minor();
  (void)uevent.devmode();

  // The printed form goes into log lines: UTF-8, no raw control characters.
  const std::string printed = kobject_uevent::to_string(uevent);
  require(korvid::is_valid_utf8(printed));
  for (const char c : printed) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  return 0;
}
