/*
 * Checks how an explicit config, a single window and the defaults are ranked when the five
 * retention windows are worked out. Each table row goes through both effective_windows and
 * effective_retention, so the report must carry the same windows as the direct call.
 */
#include <gtest/gtest.h>

#include "core/retention/windows.h"

namespace korvel::retention {
namespace {

constexpr int64_t kDay = 86400000;

TEST(RetentionWindowsTest, ExplicitThenSingleThenDefaults) {
  struct Case {
    const char* name;
    std::optional<RetentionConfig> explicit_config;
    std::optional<int64_t> single;
    RetentionConfig expected;
    // True when at least one expected window is set; a window of 0 counts as set, an absent one
    // does not.
    bool enabled;
    // True only when neither input was given: an explicit config with every window absent turns
    // retention off instead of falling back to the defaults.
    bool defaulted;
  };
  const std::optional<int64_t> none;
  // A negative value becomes an absent window: a single -1 clears all five, while -5 inside {1,
  // -5, 3, 4, 5} clears just its own.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, {7 * kDay, 30 * kDay, 3 * kDay, 7 * kDay, 7 * kDay}, true, true},
      {"single window", std::nullopt, 1000, {1000, 1000, 1000, 1000, 1000}, true, false},
      {"single zero", std::nullopt, 0, {0, 0, 0, 0, 0}, true, false},
      {"single negative", std::nullopt, -1, {none, none, none, none, none}, false, false},
      {"explicit one window", RetentionConfig{none, kDay, none, none, none}, std::nullopt,
       {none, kDay, none, none, none}, true, false},
      {"explicit negative is off", RetentionConfig{1, -5, 3, 4, 5}, std::nullopt, {1, none, 3, 4, 5}, true, false},
      {"explicit all absent", RetentionConfig{}, std::nullopt, {none, none, none, none, none}, false, false},
      {"explicit wins over single", RetentionConfig{none, none, 9, none, none}, 1000,
       {none, none, 9, none, none}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_windows(c.explicit_config, c.single), c.expected);
    EffectiveRetention report = effective_retention(c.explicit_config, c.single, "acme", 42);
    EXPECT_EQ(report, (EffectiveRetention{c.enabled, c.defaulted, "acme", 42, c.expected}));
  }
}

// An absent namespace and a literal "default" must give the same key.
TEST(RetentionWindowsTest, ReportAndKeyOfANamespaceOrTheDefaultOne) {
  EXPECT_EQ(effective_retention_key(std::nullopt), "retention:effective:default");
  EXPECT_EQ(effective_retention_key("default"), "retention:effective:default");
  EXPECT_EQ(effective_retention_key("acme"), "retention:effective:acme");
  EXPECT_EQ(effective_retention(std::nullopt, std::nullopt, std::nullopt, 0).ns, "default");
}

}  // namespace
}  // namespace korvel::retention
