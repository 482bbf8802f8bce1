/*
 * Checks how trace context text is judged, cleaned and carried. One valid traceparent is built
 * from shared pieces, and each bad variant changes a single piece of it, so a failing row points
 * at one rule. The same valid text then goes through parsing and through the splice into a
 * metadata document, where the expected output is compared byte for byte.
 */
#include <gtest/gtest.h>

#include "core/trace/trace_context.h"

namespace korvel::trace {
namespace {

const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kParent = "00f067aa0ba902b7";
const std::string kValid = "00-" + kTrace + "-" + kParent + "-01";

TEST(TraceContextTest, TraceparentRules) {
  // The text adds up to 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 bytes, so the 54-byte prefix and the
  // 56-byte text both fail. Version 01 may carry more, provided a dash comes first.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {kValid, true},
      {"00-" + std::string("4BF92F3577B34DA6A3CE929D0E0E4736") + "-" + kParent + "-01", false},
      {"00-" + std::string(32, '0') + "-" + kParent + "-01", false},
      {"00-" + kTrace + "-" + std::string(16, '0') + "-01", false},
      {"ff-" + kTrace + "-" + kParent + "-01", false},
      {"ff-" + kTrace + "-" + kParent + "-01-abcd", false},
      {kValid + "0", false},  // version 00 is exactly 55 bytes
      {"01-" + kTrace + "-" + kParent + "-01-abcd", true},
      {"01-" + kTrace + "-" + kParent + "-01xabcd", false},
      {kValid.substr(0, 54), false},
      {"00_" + kValid.substr(3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_traceparent(c.text), c.valid) << c.text;
}

TEST(TraceContextTest, ParseTrimsAndDropsWhatIsInvalid) {
  // A 513-byte tracestate is dropped alone; the valid traceparent beside it survives.
  auto c = parse_trace_context("  " + kValid + "\n", std::string(513, 'a'));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->traceparent, kValid);
  EXPECT_FALSE(c->tracestate);
  c = parse_trace_context(kValid, " k=v ");
  EXPECT_EQ(c->tracestate, "k=v");
  // Without a usable traceparent there is no context at all, however good the tracestate is.
  EXPECT_FALSE(parse_trace_context(kValid + "0", "k=v"));
  EXPECT_FALSE(parse_trace_context(std::nullopt, "k=v"));
}

TEST(TraceContextTest, CarrierSplicesMembersFirstAndLeavesTheRestAlone) {
  const TraceContext with_state{kValid, "k=v"};
  const TraceContext without{kValid, std::nullopt};
  const std::string members = "\"traceparent\":\"" + kValid + "\"";
  struct Case {
    std::optional<std::string> metadata;
    TraceContext context;
    std::string out;
  } cases[] = {
      {std::nullopt, without, "{" + members + "}"},
      {std::string("  "), with_state, "{" + members + ",\"tracestate\":\"k=v\"}"},
      {std::string("{}"), without, "{" + members + "}"},
      {std::string(" { \"a\" : 1 }"), without, " {" + members + ", \"a\" : 1 }"},
      {std::string("[1]"), without, "[1]"},
      {std::string("not json"), without, "not json"},
      {std::string("{\"tracestate\":\"x\"}"), without, "{\"tracestate\":\"x\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_carrier(c.metadata, c.context), c.out) << c.metadata.value_or("<none>");
}

}  // namespace
}  // namespace korvel::trace
