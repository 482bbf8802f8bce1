/*
 * Checks how allowlist text is parsed, how hosts and resolved addresses are judged against it, and
 * how the resolver applies it under a time limit. Parsing yields entries that carry a kind and a
 * name or network, and the loopback flag sits beside them as a separate switch. A URL host is
 * judged on its own, while resolved addresses are judged as a set together with the host name they
 * came from. SinkResolver joins these steps around an injected lookup function, so the tests
 * control each answer and can hold lookups open.
 */
#include <gtest/gtest.h>

#include "core/net/allowlist.h"
#include "core/net/resolver.h"

namespace korvel::net {
namespace {

// On a parse error the test is marked as failed with the parser's message, and std::get then
// throws, so no test goes on with a half-built list.
Allowlist list_of(std::string_view text, bool loopback = false) {
  auto parsed = parse_allowlist(text);
  if (auto* e = std::get_if<AllowlistError>(&parsed)) ADD_FAILURE() << e->to_string();
  return Allowlist{std::get<std::vector<AllowEntry>>(std::move(parsed)), loopback};
}

// Takes only valid address literals, because the parse result is dereferenced directly.
IpAddress ip(std::string_view text) { return *parse_ip(text); }

// Blank entries are skipped, so a text of commas and spaces counts as empty. Prefixes 33 and 129
// are read as numbers and then held against the family's limit, whereas 300 is already refused as
// a prefix length.
TEST(AllowlistTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "allowlist is empty"},
      {" , ,", "allowlist is empty"},
      {"10.0.0.1/8/2", "malformed allowlist entry '10.0.0.1/8/2': a CIDR entry takes exactly one '/'"},
      {"10.0.0.0/33", "malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this address family"},
      {"::/129", "malformed allowlist entry '::/129': prefix /129 exceeds /128 for this address family"},
      {"10.0.0.0/300", "malformed allowlist entry '10.0.0.0/300': '300' is not a valid prefix length"},
      {"10.0.0.0/-1", "malformed allowlist entry '10.0.0.0/-1': '-1' is not a valid prefix length"},
      {"10.0.0.0/", "malformed allowlist entry '10.0.0.0/': '' is not a valid prefix length"},
      {"foo/8", "malformed allowlist entry 'foo/8': 'foo' is not an IP address"},
      {" . ", "malformed allowlist entry '.': a suffix rule needs a name after the leading dot"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_allowlist(c.text);
    const auto* e = std::get_if<AllowlistError>(&parsed);
    EXPECT_EQ(e ? e->to_string() : "", c.error) << c.text;
  }
  // Entries keep their written order and are not merged: the last one repeats the first network
  // with a plus sign, and the size is still 4. Names are lowercased, and a suffix rule is stored
  // without its leading dot.
  const Allowlist l = list_of("10.0.0.0/8, .Example.COM, api.test,10.0.0.0/+8");
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(l.entries[1].kind, AllowEntry::Kind::Suffix);
  EXPECT_EQ(l.entries[1].name, "example.com");
  EXPECT_EQ(l.entries[2].name, "api.test");
}

TEST(AllowlistTest, HostsAddressesAndNeverRoutable) {
  // The two /0 networks cover every address, so an address refused below is refused in spite of a
  // matching entry. The suffix rule also admits example.com itself, but not badexample.com, since
  // it matches whole labels. Letter case and a trailing dot in the host make no difference.
  const Allowlist l = list_of("10.1.2.3/8,.example.com,api.example.com,0.0.0.0/0,::/0");
  struct Case {
    const char* host;
    bool admitted;
  } cases[] = {
      {"a.b.example.com", true}, {"example.com", true}, {"badexample.com", false}, {"API.Example.com.", true},
      {"10.200.0.1", true},      {"::ffff:10.1.1.1", true}, {"169.254.169.254", false}, {"100.100.100.200", false},
      {"fd00:ec2::254", false},  {"127.0.0.1", false},   {"::1", false},              {"ff02::1", false},
      {"8.8.8.8", true},         {"other.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits_url_host(l, c.host), c.admitted) << c.host;

  // Loopback needs both a matching entry and the flag; the entry alone is not enough.
  EXPECT_FALSE(admits_url_host(list_of("127.0.0.0/8"), "127.0.0.1"));
  EXPECT_TRUE(admits_url_host(list_of("127.0.0.0/8", true), "127.0.0.1"));
  // A mapped network entry compares IPv4 addresses with its length as written.
  EXPECT_TRUE(allows_ip(list_of("::ffff:10.0.0.0/8"), ip("10.9.9.9")));
}

TEST(AllowlistTest, ResolvedAddressesAllPassOrTheFirstRefusalIsTheError) {
  const std::vector<IpAddress> mixed = {ip("10.0.0.5"), ip("8.8.8.8")};
  EXPECT_FALSE(filter_resolved(list_of(".example.com"), "h.example.com", mixed));
  auto refused = filter_resolved(list_of("10.0.0.0/8"), "h", mixed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->to_string(), "host 'h' resolves to 8.8.8.8, which is not on the allowlist");
  // A listed name does not open loopback: the same call passes only with the flag set, two lines
  // further on.
  auto loop = filter_resolved(list_of("localhost"), "localhost", {ip("127.0.0.1")});
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->to_string(), "host 'localhost' resolves to 127.0.0.1, which is never a valid destination");
  EXPECT_FALSE(filter_resolved(list_of("localhost", true), "localhost", {ip("127.0.0.1")}));
  EXPECT_EQ(filter_resolved(list_of("h"), "h", {})->to_string(), "could not resolve 'h': no addresses");
}

TEST(SinkResolverTest, LookupsGoThroughTheAllowlistAndAreBounded) {
  auto allow = std::make_shared<Allowlist>(list_of("ok.test,bad.test"));
  // Shared with the lookup threads, which may end after this test.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> started{0};
  };
  auto gate = std::make_shared<Gate>();
  // A string result stands for a failed lookup and its text becomes the reason in the error.
  // hang.test blocks until the gate opens, although it is not on the allowlist, so a name's lookup
  // starts before its addresses are judged.
  SinkResolver r(allow, [gate](const std::string& host) -> LookupResult {
    if (host == "bad.test") return std::string("Name or service not known");
    if (host == "hang.test") {
      ++gate->started;
      std::unique_lock lock(gate->mu);
      // The predicate lets a lookup that arrives after the release pass straight through, and it
      // also absorbs spurious wakeups.
      gate->cv.wait(lock, [&] { return gate->release; });
      return std::vector<IpAddress>{};
    }
    return std::vector<IpAddress>{ip("93.184.216.34")};
  });
  auto ok = r.resolve("ok.test", std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<std::vector<IpAddress>>(ok));
  auto bad = r.resolve("bad.test", std::chrono::seconds(5));
  EXPECT_EQ(std::get<ResolveError>(bad).to_string(), "could not resolve 'bad.test': Name or service not known");

  // 32 hung lookups hold every permit; the next caller gives up at its limit without a thread.
  for (size_t i = 0; i < SinkResolver::kMaxLookups; ++i) {
    // The caller gives up after 1 ms, possibly before its lookup thread has run. The loop that
    // follows therefore waits until all of them have counted themselves in.
    auto timed_out = r.resolve("hang.test", std::chrono::milliseconds(1));
    EXPECT_EQ(std::get<ResolveError>(timed_out).reason, "lookup timed out");
  }
  while (gate->started.load() < static_cast<int>(SinkResolver::kMaxLookups)) std::this_thread::yield();
  // ok.test is answered at once when a lookup runs, so a timeout here means that no permit was
  // free.
  EXPECT_EQ(std::get<ResolveError>(r.resolve("ok.test", std::chrono::milliseconds(20))).reason, "lookup timed out");
  EXPECT_EQ(gate->started.load(), static_cast<int>(SinkResolver::kMaxLookups));
  {
    // The flag is set under the mutex so that a lookup between its check and its wait cannot miss
    // the change.
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  // The permits come back when the hung lookups end.
  ok = r.resolve("ok.test", std::chrono::seconds(10));
  EXPECT_TRUE(std::holds_alternative<std::vector<IpAddress>>(ok));
}

}  // namespace
}  // namespace korvel::net
