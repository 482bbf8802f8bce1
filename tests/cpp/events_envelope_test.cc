/*
 * Pins the exact text that a job event turns into, so a change in member order, escaping or
 * omission shows up as a failed comparison. One event is built, rendered, then altered in place
 * and rendered again, which means later checks depend on the earlier assignments. A table of
 * timestamps covers the time format by itself.
 */
#include <gtest/gtest.h>

#include "core/events/envelope.h"

namespace korvel::events {
namespace {

TEST(EventsEnvelopeTest, MembersInByteOrderAndOptionalDataLeftOut) {
  JobEvent e = new_job_event(EventKind::Completed, "j1", std::nullopt, "q", "t");
  e.time_ms = 1772352930250;
  // Attempt and claim epoch are unset here, so they are missing from the data and appear as "-" in
  // the id. The absent namespace came out of new_job_event as "default".
  EXPECT_EQ(to_cloudevent(e, "/korvel", true),
            R"({"data":{"job_id":"j1","namespace":"default","queue":"q","task":"t"},)"
            R"("datacontenttype":"application/json","id":"j1:-:-:job.completed","korvelnamespace":"default",)"
            R"("korvelqueue":"q","korveltask":"t","source":"/korvel","specversion":"1.0","subject":"j1",)"
            R"("time":"2026-03-01T08:15:30.250Z","type":"org.quillmar.korvel.job.completed"})");

  e.kind = EventKind::Dead;
  // An empty namespace is still written out, unlike an unset optional field.
  e.ns = "";
  e.attempt = -2;
  e.claim_epoch = 3;
  e.error = "boom \"x\"";
  e.timed_out = false;
  e.wake_at_ms = 5;
  e.wall_time_ns = 6;
  e.reason = "r";
  e.payload = Bytes{'h', 'i'};
  EXPECT_EQ(to_cloudevent(e, "/s", true),
            R"({"data":{"attempt":-2,"error":"boom \"x\"","job_id":"j1","namespace":"","payload_base64":"aGk=",)"
            R"("queue":"q","reason":"r","task":"t","timed_out":false,"wake_at_ms":5,"wall_time_ns":6},)"
            R"("datacontenttype":"application/json","id":"j1:-2:3:job.dead","korvelnamespace":"",)"
            R"("korvelqueue":"q","korveltask":"t","source":"/s","specversion":"1.0","subject":"j1",)"
            R"("time":"2026-03-01T08:15:30.250Z","type":"org.quillmar.korvel.job.dead"})");
  EXPECT_EQ(to_cloudevent(e, "/s", false).find("payload_base64"), std::string::npos);
  e.payload = Bytes{};
  // A payload that is present but empty still yields its member; only an unset one is left out.
  EXPECT_NE(to_cloudevent(e, "/s", true).find(R"("payload_base64":"")"), std::string::npos);
  // The stripped copy has the same identity.
  EXPECT_EQ(event_id(strip_payload(e)), event_id(e));

  const NatsMessage m = nats_message(e, "/s", false);
  ASSERT_EQ(m.headers.size(), 2u);
  EXPECT_EQ(m.headers[0], (std::pair<std::string, std::string>{"content-type", "application/cloudevents+json"}));
  EXPECT_EQ(m.headers[1].second, "j1:-2:3:job.dead");
  EXPECT_EQ(m.body, to_cloudevent(e, "/s", false));
}

TEST(EventsEnvelopeTest, TimeRendering) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {INT64_MAX, "1970-01-01T00:00:00.000Z"},
      {INT64_MIN, "1970-01-01T00:00:00.000Z"},
  };
  // Rounding must go down before 1970: -1 ms is 23:59:59.999 of the previous day. The int64
  // extremes fall back to the epoch text.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_ms(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace korvel::events
