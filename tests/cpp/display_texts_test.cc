// Display texts of the resolver error and of the step-sequence report.
#include <gtest/gtest.h>

#include "core/error/core_error.h"
#include "core/records/step_sequence_text.h"
#include "core/net/resolve_error.h"

namespace korvel {
namespace {

using net::IpAddress;
using net::ResolveError;

// Writes the groups high byte first, as in network order: 0x2001 becomes 0x20, 0x01. Missing
// groups leave zeros at the end. At most eight groups may be given, since the index is not checked
// against the 16 bytes.
std::array<uint8_t, 16> v6(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> b{};
  size_t i = 0;
  for (uint16_t g : groups) {
    b[i++] = static_cast<uint8_t>(g >> 8);
    b[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return b;
}

// Zero compression picks the longest run: 1:0:0:2:0:0:0:3 has runs of two and three zeros, so the
// second is shortened and the first is written out. Hex digits come out in lower case without
// leading zeros.
TEST(SqlClaimsDisplayResolveError, AddressTexts) {
  struct Case {
    IpAddress address;
    const char* text;
  };
  const Case cases[] = {
      {IpAddress::v4({10, 0, 0, 1}), "10.0.0.1"},
      {IpAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 1})), "::1"},
      {IpAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 0})), "::"},
      {IpAddress::v6(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})), "2001:db8::1"},
      // A single zero group is not compressed; of two equal runs the first is.
      {IpAddress::v6(v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1})), "2001:db8:0:1:1:1:1:1"},
      {IpAddress::v6(v6({0x2001, 0, 0, 1, 0, 0, 1, 0xABCD})), "2001::1:0:0:1:abcd"},
      {IpAddress::v6(v6({1, 0, 0, 2, 0, 0, 0, 3})), "1:0:0:2::3"},
      {IpAddress::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 0})), "fe80::"},
      {IpAddress::v6(v6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0001})), "::ffff:192.168.0.1"},
      // Only the mapped form is dotted.
      {IpAddress::v6(v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})), "::102:304"},
  };
  for (const Case& c : cases) EXPECT_EQ(net::ip_address_text(c.address), c.text);
}

// The display text is a sentence with the host in single quotes. The debug text names the variant
// and its fields, with strings in double quotes and the address bare.
TEST(SqlClaimsDisplayResolveError, DisplayAndDebugTexts) {
  const auto refused = ResolveError::not_allowed("api.example", IpAddress::v4({10, 1, 2, 3}));
  EXPECT_EQ(refused.to_string(), "host 'api.example' resolves to 10.1.2.3, which is not on the allowlist");
  EXPECT_EQ(refused.debug_string(), R"(NotAllowed { host: "api.example", address: 10.1.2.3 })");

  const auto never = ResolveError::never_routable("localhost", IpAddress::v6(v6({0, 0, 0, 0, 0, 0, 0, 1})));
  EXPECT_EQ(never.to_string(), "host 'localhost' resolves to ::1, which is never a valid destination");
  EXPECT_EQ(never.debug_string(), R"(NeverRoutable { host: "localhost", address: ::1 })");

  const auto none = ResolveError::resolve("nowhere", "no addresses");
  EXPECT_EQ(none.to_string(), "could not resolve 'nowhere': no addresses");
  EXPECT_EQ(none.debug_string(), R"(Resolve { host: "nowhere", reason: "no addresses" })");
}

// When the identities differ they are enough to tell the steps apart. When they are equal, the
// kind is added, since otherwise both sides would read the same.
TEST(SqlClaimsDisplayStepSequence, SidesNameTheStepsByIdentityOrKind) {
  auto differ = step_sequence_sides("charge", StepKind::Run, "refund", StepKind::Run);
  EXPECT_EQ(differ.was, "'charge'");
  EXPECT_EQ(differ.now, "'refund'");

  auto kinds = step_sequence_sides("wait", StepKind::Run, "wait", StepKind::Sleep);
  EXPECT_EQ(kinds.was, "'wait' as a run step");
  EXPECT_EQ(kinds.now, "'wait' as a sleep step");

  // Identities are cut at 48 scalar values, never inside one; the same identity is shown whole.
  const std::string exact(48, 'a');
  // In bytes this is 47 + 2 * 2 = 51, and byte 48 is the first half of an accented letter, so
  // cutting by bytes would leave broken UTF-8.
  const std::string longer = std::string(47, 'b') + "\u00e9\u00e9";  // 49 scalar values
  auto cut = step_sequence_sides(exact, StepKind::Run, longer, StepKind::Run);
  EXPECT_EQ(cut.was, "'" + exact + "'");
  // The 47 letters and one accented letter make up the 48 that are kept; the ellipsis comes on top
  // of them.
  EXPECT_EQ(cut.now, "'" + std::string(47, 'b') + "\u00e9\u2026'");
  auto whole = step_sequence_sides(longer, StepKind::Sleep, longer, StepKind::Run);
  EXPECT_EQ(whole.was, "'" + longer + "' as a sleep step");
}

TEST(SqlClaimsDisplayStepSequence, ReportTextShowsThePositionTwice) {
  auto sides = step_sequence_sides("a", StepKind::Run, "b", StepKind::Run);
  // The sides go in as finished text with their quotes, and the recorded steps as one joined
  // string; the report prints them unchanged.
  StepSequenceReport report{"j1", 3, "a, c", "b", sides.was, sides.now};
  EXPECT_EQ(CoreError::step_sequence_changed(report).to_string(),
            "step sequence changed for job j1 at position 3\n"
            "  recorded: a, c\n"
            "  running:  b\n"
            "  step 3 was 'a', now 'b'\n"
            "A memoized result would answer a different question than the step asking for it. Drain or "
            "dead-letter this task's in-flight jobs before deploying a change to its step sequence.");
}

}  // namespace
}  // namespace korvel
