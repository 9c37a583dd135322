#pragma once
// What the soak reads from and writes to the machine: the daemon's figures
// in /proc, the kernel's uevent counter, uevent files, and whole files of
// its work directory (rule files written beside and renamed, so a reload
// never reads half a file). All of it may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace korvid::soak {

std::optional<long> descriptor_count(pid_t pid);
// A field of /proc/<pid>/status, e.g. "VmRSS" (in KiB) or "Threads".
std::optional<long> status_field_kib(pid_t pid, const std::string& field);
std::optional<std::uint64_t> kernel_seqnum();

bool write_uevent(const std::filesystem::path& device_dir, const std::string& action);
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// Sleeps up to `d`, in steps, returning early when `stop` holds.
void nap(std::chrono::steady_clock::duration d, const std::function<bool()>& stop);

}  // namespace korvid::soak
