// Step names, keys and identities: the rule order and exact texts, byte versus character limits,
// and the short form names and keys are quoted in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/step/key.h"
#include "core/step/sequence.h"

namespace korvel::step {
namespace {

// Compares the texts built for steps with complete expected strings: identities and their
// refusals, the shortened quoting form, the idempotency key and the excerpt of a key list. Two
// tables feed a loop each, and the loops use EXPECT checks with a label or the sizes attached, so
// a wrong row is named and the rest still run. Small builders produce the long inputs and
// expectations.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct KeyCase {
  const char* label;
  std::string name;
  // No value means the step is numbered by its occurrence, while a present but empty key is
  // refused, so the two must stay distinct.
  std::optional<std::string> key;
  uint32_t occurrence;
  std::string expected;  // the identity, or the full error text
};

TEST(StepKey, DerivesIdentitiesAndRefusesRuleBreaksInOrder) {
  const std::string a128 = repeat("a", 128);
  const std::string a129 = repeat("a", 129);
  const std::string e43 = repeat("\u20ac", 43);  // 43 characters, 129 bytes
  const std::string k256 = repeat("k", 256);
  const KeyCase cases[] = {
      {"occurrence 0", "pay", std::nullopt, 0, "pay#0"},
      {"occurrence 3", "pay", std::nullopt, 3, "pay#3"},
      {"largest occurrence", "pay", std::nullopt, 4294967295u, "pay#4294967295"},
      {"key ignores occurrence", "pay", "x", 3, "pay:x"},
      {"key may hold separators", "pay", "a:b#c", 0, "pay:a:b#c"},
      {"128-byte name", a128, std::nullopt, 0, a128 + "#0"},
      {"256-byte key", "pay", k256, 0, "pay:" + k256},
      {"empty name", "", std::nullopt, 0, "config error: a step name must not be empty"},
      {"empty name before key", "", "", 0, "config error: a step name must not be empty"},
      {"129-byte name", a129, std::nullopt, 0,
       "config error: step name '" + repeat("a", 48) + "\u2026' is 129 bytes, over the 128 byte limit"},
      {"43 three-byte characters", e43, std::nullopt, 0,
       "config error: step name '" + e43 + "' is 129 bytes, over the 128 byte limit"},
      {"over-long name not searched", a129 + "#", std::nullopt, 0,
       "config error: step name '" + repeat("a", 48) + "\u2026' is 130 bytes, over the 128 byte limit"},
      {"hash", "a:b#c", std::nullopt, 0,
       "config error: step name 'a:b#c' contains '#', which separates a name from its key"},
      {"hash before colon", "a#b:c", std::nullopt, 0,
       "config error: step name 'a#b:c' contains '#', which separates a name from its key"},
      {"colon", "a:b", "k", 0, "config error: step name 'a:b' contains ':', which separates a name from its key"},
      {"empty key", "pay", "", 0,
       "config error: step 'pay' was given an empty key; omit the key to number it by occurrence"},
      {"257-byte key", "pay", k256 + "k", 0,
       "config error: key '" + repeat("k", 48) + "\u2026' of step 'pay' is 257 bytes, over the 256 byte limit"},
  };
  for (const KeyCase& c : cases) {
    // Success and failure are both turned into text, so one expected column serves either outcome.
    auto got = derive_step_key(c.name, c.key, c.occurrence);
    std::string text = got.ok() ? *got : got.error().to_string();
    EXPECT_EQ(text, c.expected) << c.label;
    if (!got.ok()) {
      EXPECT_EQ(got.error().kind(), ErrorKind::Config) << c.label;
    }
  }
}

TEST(StepKey, ShortFormCutsAtFortyEightCharactersNotBytes) {
  // Each of the 48 characters takes two bytes, so this 96-byte string tells a character limit from
  // a byte limit: it must come back whole, and a 49th character is replaced by the ellipsis.
  const std::string c48 = repeat("\u00e9", 48);
  EXPECT_EQ(shorten_for_message(c48), c48);
  EXPECT_EQ(shorten_for_message(c48 + "x"), c48 + "\u2026");
  EXPECT_EQ(shorten_for_message(""), "");
  EXPECT_EQ(idempotency_key("run-1", "charge#0"), "run-1:charge#0");
}

struct ExcerptCase {
  size_t length;
  size_t position;
  std::string expected;
};

std::vector<std::string> keys(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("k" + std::to_string(i));
  return out;
}

// The range is half open: listed(5, 16) gives k5 to k15, eleven keys, which is the target with
// five on either side.
std::string listed(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (i > from ? ", k" : "k") + std::to_string(i);
  return out;
}

TEST(StepKey, ExcerptShowsFiveEachSideWithMarkers) {
  const ExcerptCase cases[] = {
      {0, 0, "(none)"},
      {3, 0, listed(0, 3)},
      {4, 3, listed(0, 4)},
      {20, 10, "\u2026(5 earlier), " + listed(5, 16) + ", \u2026(4 more)"},
      {40, 20, "\u2026(15 earlier), " + listed(15, 26) + ", \u2026(14 more)"},
      {12, 5, listed(0, 11) + ", \u2026(1 more)"},
      {11, 5, listed(0, 11)},
  };
  // For 20 keys at position 10 the window is k5 to k15, leaving 5 before it and 20 - 16 = 4 after.
  // With 11 keys at position 5 the window fits exactly and neither marker appears; a twelfth key
  // brings in the trailing one.
  for (const ExcerptCase& c : cases) {
    EXPECT_EQ(excerpt(keys(c.length), c.position), c.expected) << c.length << " keys at " << c.position;
  }
  // Keys inside an excerpt are shortened as well, here from 49 characters to 48 and the ellipsis.
  EXPECT_EQ(excerpt({repeat("x", 49)}, 0), repeat("x", 48) + "\u2026");
}

}  // namespace
}  // namespace korvel::step
