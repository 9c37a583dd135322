// Environment's compact storage against a plain sorted map: well-known and
// inline keys side by side, values that shrink and grow, lists built with
// add, copies and compaction, and values taken from the environment itself.
#include "rule/engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace rule {
namespace {

using Model = std::map<std::string, std::string>;

// Every way of reading the environment agrees with the model.
void expect_same(const Environment& env, const Model& model, const std::string& step) {
  SCOPED_TRACE(step);
  ASSERT_EQ(env.size(), model.size());
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& [key, value] : env.properties()) listed.emplace_back(key, value);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>(model.begin(), model.end())));
  for (const auto& [key, value] : model) {
    EXPECT_EQ(env.get(key), value) << key;
    EXPECT_EQ(env.view(key), std::string_view(value)) << key;
    EXPECT_TRUE(env.contains(key)) << key;
  }
  EXPECT_EQ(env.snapshot(), (std::unordered_map<std::string, std::string>(model.begin(), model.end())));
}

// Keys from the table of well-known ones, keys stored as text (some of them
// sorting between well-known ones), and edge cases.
const std::vector<std::string> kKeys = {
    "ACTION", "DEVPATH", "SUBSYSTEM", "DEVNAME", "SYMLINKS", "TAGS", "MODE", "USEC_INITIALIZED",
    "ACTIONS", "DEVPATH_", "A", "Z_LAST", "ID_FS_TYPE", "ID_FS_TYPF", "", std::string("K\0EY", 4),
    "devname", "SYNTH_ARG_X", "MINOR", "MAJOR"};

TEST(EnvironmentStorage, TableOfChangesReadsBackInKeyOrder) {
  struct Step {
    enum { Set, Add, Unset } op;
    std::string key, value;
  };
  const std::string long_value(300, 'x');
  const std::vector<Step> steps = {
      {Step::Set, "DEVPATH", "/devices/virtual/block/loop0"},
      {Step::Set, "SYNTH_ARG_A", "inline key"},
      {Step::Set, "ACTION", "add"},
      {Step::Set, "DEVPATH", "/short"},             // shrinks in place
      {Step::Set, "DEVPATH", long_value},           // grows beyond the first block
      {Step::Add, "SYMLINKS", "/dev/a"},
      {Step::Set, "ACTIONS", "inline next to a well-known key"},
      {Step::Add, "SYMLINKS", ""},
      {Step::Add, "SYMLINKS", "/dev/c"},
      {Step::Set, "", "empty key"},
      {Step::Set, "EMPTY", ""},
      {Step::Unset, "SYNTH_ARG_A", ""},
      {Step::Set, "SYNTH_ARG_A", "back"},
      {Step::Set, std::string("NUL\0KEY", 7), std::string("v\0w", 3)},
      {Step::Unset, "ACTION", ""},
      {Step::Unset, "NOT_THERE", ""},
      {Step::Add, "TAGS", "seat"},
      {Step::Set, "DEVPATH", ""},
  };
  Environment env;
  Model model;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.op == Step::Set) {
      env.set(step.key, step.value);
      model[step.key] = step.value;
    } else if (step.op == Step::Add) {
      env.add(step.key, step.value);
      model[step.key] += step.value + '\0';
    } else {
      env.unset(step.key);
      model.erase(step.key);
    }
    expect_same(env, model, "step " + std::to_string(i));
  }
  EXPECT_EQ(env.get("SYMLINKS"), std::string("/dev/a\0\0/dev/c\0", 15));
}

// A value or key read from the environment may be written back into it,
// also when the write moves the storage.
TEST(EnvironmentStorage, ValuesTakenFromTheEnvironmentItselfSurviveAMove) {
  Environment env;
  env.set("DEVNAME", "loop0");
  env.set("SOURCE_KEY", "NEW_KEY");
  Model model{{"DEVNAME", "loop0"}, {"SOURCE_KEY", "NEW_KEY"}};
  for (int i = 0; i < 40; ++i) {
    // Each round adds keys, so the block is rebuilt now and then mid-call.
    const std::string key = "COPY" + std::to_string(i);
    env.set(key, *env.view("DEVNAME"));
    model[key] = model["DEVNAME"];
    env.add("SYMLINKS", *env.view("DEVNAME"));
    model["SYMLINKS"] += model["DEVNAME"] + '\0';
    env.add("SYMLINKS", env.view("SYMLINKS")->substr(0, 3));
    model["SYMLINKS"] += model["SYMLINKS"].substr(0, 3) + '\0';
    env.set(*env.view("SOURCE_KEY"), *env.view(key));
    model[model["SOURCE_KEY"]] = model[key];
    expect_same(env, model, "round " + std::to_string(i));
  }
}

// Random changes, copies and compactions: the environment stays the model.
TEST(EnvironmentStorage, RandomChangesCopiesAndCompactionsMatchAMap) {
  std::mt19937 random(20240611);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  Environment env;
  Model model;
  for (int i = 0; i < 3000; ++i) {
    const std::string& key = kKeys[pick(kKeys.size())];
    const std::string value(pick(40), static_cast<char>('a' + pick(26)));
    switch (pick(7)) {
      case 0:
      case 1:
        env.set(key, value);
        model[key] = value;
        break;
      case 2:
        env.add(key, value);
        model[key] += value + '\0';
        break;
      case 3:
        env.unset(key);
        model.erase(key);
        break;
      case 4: {
        Environment copy = env;
        env.set("ONLY_IN_ORIGINAL", "x");  // the copy is independent
        expect_same(copy, model, "copy at " + std::to_string(i));
        env = std::move(copy);
        break;
      }
      case 5:
        env.compact();
        break;
      case 6: {
        Environment assigned;
        assigned.set("OVERWRITTEN", "y");
        assigned = env;
        env = assigned;
        break;
      }
    }
    if (i % 50 == 0 || model.size() < 3) expect_same(env, model, "change " + std::to_string(i));
  }
  expect_same(env, model, "end");
}

TEST(EnvironmentStorage, CopyAndCompactKeepSettingsAndEmptiness) {
  EngineSettings settings;
  settings.timeout = std::chrono::seconds(7);
  Environment env(settings);
  env.set("A", "1");
  env.unset("A");
  env.compact();
  expect_same(env, {}, "emptied");
  Environment copy = env;
  EXPECT_EQ(copy.settings().timeout, std::chrono::seconds(7));
  copy.set("B", "2");
  expect_same(copy, {{"B", "2"}}, "copy");
  expect_same(env, {}, "original");
}

}  // namespace
}  // namespace rule
