/*
 * Checks the events configuration reader and the subject templates used for naming messages. JSON
 * text goes through the parser, which yields either a configuration or an error, and two helpers
 * unwrap the side a test needs. Reading errors come from the JSON itself and carry a position;
 * later checks work on the values and name the sink instead. The last two tests compile subject
 * templates and fill one in from a job event.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/events/config.h"
#include "core/events/subject.h"

namespace korvel::events {
namespace {

// Returns an empty string when the text is accepted, so tables can use an empty expected error for
// input that must pass.
std::string error_of(std::string_view text) {
  auto r = parse_events_config(text);
  if (auto* e = std::get_if<ConfigError>(&r)) return e->to_string();
  return "";
}

// The failure is recorded first so that the parser's message is printed; std::get then throws on
// an error result, which ends the test before a missing configuration can be used.
EventsConfig config_of(std::string_view text) {
  auto r = parse_events_config(text);
  if (auto* e = std::get_if<ConfigError>(&r)) ADD_FAILURE() << e->to_string();
  return std::get<EventsConfig>(std::move(r));
}

// A valid HTTP sink without its closing brace. Cases append further fields and the brace, or just
// the brace for a plain sink.
constexpr const char* kHttp = R"({"kind":"http","name":"h","url":"https://x","allow":["x"])";

// Columns count from 1 and point at the character where the problem is noticed. In {"sinks":5} the
// 5 is column 10; in {} the missing field is only known at the closing brace, column 2. An empty
// sink list is well-formed JSON, so its message has no position.
TEST(EventsConfigTest, ReaderTextsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "events config is not valid: missing field `sinks` at line 1 column 2"},
      {"{\"sinks\":[]}", "events config names no sinks"},
      {"{\"sinks\":[]} x", "events config is not valid: trailing characters at line 1 column 14"},
      {"{\"sinks\":[],}", "events config is not valid: trailing comma at line 1 column 13"},
      {"{\"sinks\":[]", "events config is not valid: EOF while parsing an object at line 1 column 11"},
      {"{\"sinks\":[],\"sinks\":[]}", "events config is not valid: duplicate field `sinks` at line 1 column 19"},
      {"{\"extra\":1}",
       "events config is not valid: unknown field `extra`, expected `source` or `sinks` at line 1 column 8"},
      {"{\"sinks\":5}", "events config is not valid: invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {"{\"source\":null,\"sinks\":[]}",
       "events config is not valid: invalid type: null, expected a string at line 1 column 14"},
      {"[\"/s\"]", "events config is not valid: invalid length 1, expected struct EventsConfig with 2 elements at line 1 "
                   "column 6"},
      {"{\"sinks\":[{\"name\":\"h\"}]}", "events config is not valid: missing field `kind` at line 1 column 22"},
      {"{\"sinks\":[{\"kind\":\"smtp\"}]}",
       "events config is not valid: unknown variant `smtp`, expected one of `http`, `redis_streams`, `kafka`, `nats` "
       "at line 1 column 24"},
      {"{\"sinks\":[{\"kind\":\"http\",\"kind\":\"http\"}]}",
       "events config is not valid: duplicate field `kind` at line 1 column 31"},
      // Errors inside a sink's record are found at the end of the sink object.
      {"{\"sinks\":[{\"kind\":\"http\",\"name\":\"h\",\"url_env\":\"U\"}]}",
       "events config is not valid: unknown field `url_env`, expected one of `name`, `url`, `allow`, "
       "`allow_loopback`, `bearer_token_env`, `hmac_secret_env`, `timeout_ms`, `connect_timeout_ms`, `filter`, "
       "`include_payload`, `delivery` at line 1 column 50"},
      {std::string(kHttp) + ",\"timeout_ms\":null}", "invalid type: null, expected u64"},
      {std::string(kHttp) + ",\"delivery\":{\"max_batch\":1.0}}", "invalid type: floating point `1.0`, expected u64"},
      {std::string(kHttp) + ",\"delivery\":{\"buffer\":-1}}", "invalid value: integer `-1`, expected u64"},
      {std::string(kHttp) + ",\"delivery\":{\"max_attempts\":4294967296}}",
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(kHttp) + ",\"delivery\":{\"buffer\":18446744073709551616}}", "invalid type: floating point"},
      {R"({"kind":"kafka","name":"k","brokers":["b:1"],"topic":"t","sasl":{"mechanism":"plain","username_env":"U"}})",
       "missing field `password_env`"},
      {R"({"kind":"nats","name":"n","url_env":"U","subject":"s","mode":"Core"})",
       "unknown variant `Core`, expected `jetstream` or `core`"},
      {R"({"kind":"nats","name":"n","url_env":"U","subject":"s","mode":5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"kind":"nats","name":"n","url_env":"U","subject":"s","mode":{}})",
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Cases that start with a bare sink are wrapped here into a full configuration. The wrapping
    // shifts the columns, so those cases list just the message without a position, and the check
    // below looks for a substring.
    if (text.rfind("{\"kind\"", 0) == 0) text = "{\"sinks\":[" + text + "]}";
    const std::string got = error_of(text);
    EXPECT_NE(got.find(c.error), std::string::npos) << text << "\n got: " << got;
  }
}

TEST(EventsConfigTest, DeepNestingIsRefusedWithoutRecursingFurther) {
  // The outer object is one level and the arrays add 127, which makes 128 and is already too deep.
  std::string deep = "{\"sinks\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_NE(error_of(deep).find("recursion limit exceeded"), std::string::npos);
  // The error must come at column 128, the bracket that opens the 128th level, without going
  // through the other brackets. A reader that recursed once per bracket could exhaust the stack on
  // input like this.
  std::string hostile = std::string(200000, '[');
  EXPECT_NE(error_of(hostile).find("recursion limit exceeded at line 1 column 128"), std::string::npos)
      << error_of(hostile);
}

// Covers the looser input forms: `kind` as the last key, a sink written as an array of kind, name,
// url and allow in that order, a null `sasl`, and a mode given as a one-key map. It also accepts
// 1000 as the largest batch size, and "..." as a topic, since only one or two dots alone are
// refused.
TEST(EventsConfigTest, DefaultsKindAnywhereArrayFormAndSets) {
  auto c = config_of(std::string(R"({"sinks":[{"name":"n","url_env":"U","subject":"s.{type}","kind":"nats"},)") +
                     R"(["http","h","https://x",["x"]],)" +
                     R"({"kind":"kafka","name":"k","brokers":["b:1"],"topic":"...","sasl":null,)" +
                     R"("filter":{"types":["job.dead","job.dead"]},"delivery":{"max_batch":1000}},)" +
                     R"({"kind":"nats","name":"m","url_env":"U","subject":"s","mode":{"core":null}}]})");
  EXPECT_EQ(c.source, "/korvel");
  // Must be fatal, because the sinks are indexed below.
  ASSERT_EQ(c.sinks.size(), 4u);
  const auto& nats = std::get<NatsSinkConfig>(c.sinks[0]);
  EXPECT_EQ(nats.mode, NatsMode::JetStream);
  EXPECT_EQ(nats.timeout_ms, 10000u);
  EXPECT_EQ(nats.delivery.buffer, 10000u);
  EXPECT_EQ(nats.delivery.max_attempts, 5u);
  const auto& http = std::get<HttpSinkConfig>(c.sinks[1]);
  EXPECT_EQ(http.url, "https://x");
  EXPECT_EQ(http.connect_timeout_ms, 5000u);
  EXPECT_FALSE(http.bearer_token_env);
  const auto& kafka = std::get<KafkaSinkConfig>(c.sinks[2]);
  // An explicit null counts as absent for this optional field, whereas a null `source` or
  // `timeout_ms` is an error.
  EXPECT_FALSE(kafka.sasl);
  // The type is listed twice in the input and kept once.
  EXPECT_EQ(kafka.filter.types.size(), 1u);
  EXPECT_EQ(std::get<NatsSinkConfig>(c.sinks[3]).mode, NatsMode::Core);
  EXPECT_EQ(sink_kind(c.sinks[2]), "kafka");
}

// Several cases break more than one rule to pin down which is reported first. A repeated name
// comes before the empty allow list of the same sink, a buffer of 0 before a batch size of 0, and
// an empty SASL variable name before the missing TLS. Names are compared untrimmed, so "h" and "h
// " are different, but a name of blanks alone counts as empty.
TEST(EventsConfigTest, ChecksApplyInOrder) {
  auto sinks = [](std::string s) { return "{\"sinks\":[" + s + "]}"; };
  // Like kHttp, an unfinished sink: cases add the topic and the closing brace.
  const std::string kafka = R"({"kind":"kafka","name":"k","brokers":["b:1"],)";
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  } cases[] = {
      {R"({"source":"   ","sinks":[]})", "events config source must not be empty"},
      {R"({"source":" a b ","sinks":[)" + std::string(kHttp) + "}]}", ""},
      {sinks(std::string(kHttp) + R"(},{"kind":"http","name":"h","url":"","allow":[]})"),
       "events sink name 'h' is empty or not unique"},
      {sinks(std::string(kHttp) + R"(},{"kind":"http","name":"h ","url":"","allow":["x"]})"), ""},
      {sinks(R"({"kind":"http","name":"  ","url":"","allow":["x"]})"), "events sink name '  ' is empty or not unique"},
      {sinks(std::string(kHttp) + R"(,"filter":{"types":["job.Dead"]}})"), "events sink 'h': unknown event type 'job.Dead'"},
      {sinks(std::string(kHttp) + R"(,"delivery":{"max_batch":1001}})"),
       "events sink 'h': delivery.max_batch must be between 1 and 1000"},
      {sinks(std::string(kHttp) + R"(,"delivery":{"max_batch":0,"buffer":0}})"),
       "events sink 'h': delivery.buffer must be at least 1"},
      {sinks(std::string(kHttp) + R"(,"delivery":{"max_attempts":0}})"),
       "events sink 'h': delivery.max_attempts must be at least 1"},
      {sinks(R"({"kind":"http","name":"h","url":"","allow":[]})"),
       "events sink 'h': allow must name at least one host or network"},
      {sinks(R"({"kind":"http","name":"h","url":"","allow":[" "],"connect_timeout_ms":0})"),
       "events sink 'h': timeouts must be at least 1 ms"},
      {sinks(R"({"kind":"redis_streams","name":"r","url_env":" ","stream":"s"})"),
       "events sink 'r': url_env must not be empty"},
      {sinks(R"({"kind":"redis_streams","name":"r","url_env":"U","stream":"s","max_len":0})"),
       "events sink 'r': max_len must be at least 1"},
      {sinks(kafka + R"("topic":")" + std::string(249, 'a') + "\"}"), ""},
      {sinks(kafka + R"("topic":")" + std::string(250, 'a') + "\"}"),
       "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
      {sinks(kafka + R"("topic":".."})"), "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
      {sinks(kafka + R"("topic":"t\u00e9"})"),
       "events sink 'k': topic must be 1 to 249 of [a-zA-Z0-9._-], and not '.' or '..'"},
      {sinks(R"({"kind":"kafka","name":"k","brokers":["b:1",""],"topic":"t"})"),
       "events sink 'k': brokers must name at least one host:port, none empty"},
      {sinks(kafka + R"("topic":"t","ca_file":"/ca.pem"})"), "events sink 'k': ca_file needs tls"},
      {sinks(kafka + R"("topic":"t","sasl":{"mechanism":"scram-sha-256","username_env":"U","password_env":"P"}})"), ""},
      {sinks(kafka + R"("topic":"t","sasl":{"mechanism":"plain","username_env":"U","password_env":"P"}})"),
       "events sink 'k': sasl mechanism 'plain' sends the password in clear, so it needs tls"},
      {sinks(kafka + R"("topic":"t","sasl":{"mechanism":"plain","username_env":"","password_env":"P"}})"),
       "events sink 'k': sasl username_env and password_env must not be empty"},
      {sinks(R"({"kind":"nats","name":"n","url_env":"U","credentials_env":" ","subject":"s"})"),
       "events sink 'n': credentials_env must not be empty"},
      {sinks(R"({"kind":"nats","name":"n","url_env":"U","subject":"events.>"})"),
       "events sink 'n': subject must not contain '>'"},
  };
  // The whole message is compared here, not a part of it, so a second error added to the text
  // would fail too.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// Braces are scanned before forbidden characters: "a b}" reports the stray brace and not the
// space. A field runs from the first '{' to the next '}', so "{{queue}}" is reported as the
// unknown field '{{queue}'. The case with a zero byte passes its length of 3, because a plain
// literal would end at that byte.
TEST(SubjectTemplateTest, CompileErrorsInScanningOrder) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "subject must not be empty, start or end with '.', or contain '..'"},
      {"{type}", ""},
      {"{queue}{task}", ""},
      {"{queue}.{task}", ""},
      {".events", "subject must not be empty, start or end with '.', or contain '..'"},
      {"a..b", "subject must not be empty, start or end with '.', or contain '..'"},
      {"a.{queue}.", "subject must not be empty, start or end with '.', or contain '..'"},
      {"{}", "subject names unknown field '{}'; use {namespace}, {queue}, {task} or {type}"},
      {"{Queue}", "subject names unknown field '{Queue}'; use {namespace}, {queue}, {task} or {type}"},
      {"{{queue}}", "subject names unknown field '{{queue}'; use {namespace}, {queue}, {task} or {type}"},
      {"a.{queue", "subject has an unclosed '{'"},
      {"a}", "subject has a '}' with no '{'"},
      {"a b}", "subject has a '}' with no '{'"},
      {"a {queue}", "subject must not contain ' '"},
      {"a\tb", "subject must not contain '\\t'"},
      {"a\xc2\xa0" "b", "subject must not contain '\\u{a0}'"},
      {std::string("a\0b", 3), "subject must not contain '\\0'"},
  };
  for (const auto& c : cases) {
    auto r = subject::compile(c.text);
    const auto* e = std::get_if<std::string>(&r);
    EXPECT_EQ(e ? *e : "", c.error) << c.text;
  }
}

// Characters that would act as wildcards or separators by whitespace are replaced one for one:
// "q>1" becomes q_1, and "t *x" becomes t__x with two underscores. Dots in a value are kept, so
// the task "a.b" adds a level to the subject.
TEST(SubjectTemplateTest, RenderedValuesCannotWidenTheSubject) {
  auto t = std::get<subject::Template>(subject::compile("events.{namespace}.{queue}.{task}.{type}"));
  JobEvent e = new_job_event(EventKind::Completed, "j", std::nullopt, "q>1", "t *x");
  EXPECT_EQ(subject::render(t, e), "events.default.q_1.t__x.job.completed");
  // An empty namespace is not the same as an absent one: absent gives "default" above, while empty
  // gives "_", as does an empty queue. The placeholder keeps two dots from meeting, which the
  // template rules forbid.
  e.ns = "";
  e.queue = "";
  e.task = "a.b";
  EXPECT_EQ(subject::render(t, e), "events._._.a.b.job.completed");
}

}  // namespace
}  // namespace korvel::events
