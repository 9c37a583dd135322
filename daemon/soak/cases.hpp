#pragma once
// The requests the soak's clients send, as weighted cases: every method of
// the daemon in valid and invalid forms (root's clients), and what a user
// other than root may and may not ask. Each case names the reply its method
// promises; fits() tells whether a reply is that one. The daemon's socket
// and method names and the request builders of tests/support are taken into
// this namespace here, for every part of the soak.

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_requests.hpp"

namespace korvid::soak {

using korvid::testing::kGetDevice;
using korvid::testing::kIdle;
using korvid::testing::kList;
using korvid::testing::kMonitor;
using korvid::testing::kReload;
using korvid::testing::kSetLogFilter;
using korvid::testing::kSettle;
using korvid::testing::kSocket;
using korvid::testing::kTrigger;
using korvid::testing::quoted;
using korvid::testing::request;

enum class Expect { Null, List, Object, BadRequest, ObjectOrBadRequest, PermissionDenied };

struct Case {
  std::string kind;  // a tally name
  std::string body;
  Expect expect;
  int weight;
};

bool fits(Expect expect, const std::string& reply);

// `text` cut to 160 bytes, with the bytes outside printable ASCII escaped.
std::string printable(const std::string& text);

// Root's cases. Trigger walks only the fake sysfs tree (KORVID_SYSFS_ROOT).
std::vector<Case> request_cases(const std::filesystem::path& dev_root);
std::vector<Case> user_cases();

}  // namespace korvid::soak
