#pragma once
// Test support: a minimal ISO 9660 image (a primary volume descriptor and
// the set terminator, no files), written byte by byte so that its fields can
// hold what no mastering tool would write. libblkid reads the volume name as
// LABEL and makes UUID from the modification time field, 16 characters
// "YYYYMMDDhhmmsscc" printed as "YYYY-MM-DD-hh-mm-ss-cc" whatever they are,
// NUL bytes included.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace korvid::testing {

// Writes a 1 MiB image to `path`; false when it cannot be written.
// `volume_name` is cut at 32 bytes, `modified` at 16.
inline bool write_iso9660_image(const std::string& path, std::string_view volume_name, std::string_view modified) {
  constexpr std::size_t kSector = 2048;
  constexpr std::size_t kPrimary = 16 * kSector;  // the descriptors start at sector 16
  constexpr std::size_t kSize = 1 << 20;
  std::string image(kSize, '\0');
  const auto put = [&image](std::size_t at, std::string_view bytes) { image.replace(at, bytes.size(), bytes); };
  const auto put_both_endian = [&image](std::size_t at, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      image[at + i] = static_cast<char>(value >> (8 * i));
      image[at + 2 * width - 1 - i] = static_cast<char>(value >> (8 * i));
    }
  };

  put(kPrimary, std::string_view("\x01" "CD001" "\x01", 7));
  put(kPrimary + 8, std::string(32, ' '));  // system name
  std::string name(volume_name.substr(0, 32));
  name.resize(32, ' ');
  put(kPrimary + 40, name);
  put_both_endian(kPrimary + 80, kSize / kSector, 4);  // volume size in sectors
  put_both_endian(kPrimary + 128, kSector, 2);         // sector size
  put(kPrimary + 813, "2024010203040500");             // creation time (offset byte 0: UTC)
  std::string modification(modified.substr(0, 16));
  modification.resize(16, '0');
  put(kPrimary + 830, modification);
  put(kPrimary + kSector, std::string_view("\xff" "CD001" "\x01", 7));  // set terminator

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace korvid::testing
