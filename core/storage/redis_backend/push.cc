/*
 * Announces enqueued jobs over Redis pub/sub and listens for such announcements on a background
 * thread. The sending side appends a PUBLISH to a pipeline and sends it, treating a refused
 * PUBLISH as a lost hint and not as a failed enqueue. The receiving side, Listener::run, opens a
 * connection, subscribes, and has read_messages pass each parsed payload to offer_ until that
 * returns false, a stop is requested or the connection fails. Failures go through backoff, whose
 * delay and log level depend on state that a successful subscription resets.
 */
#include "core/storage/redis_backend/push.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <charconv>

#include "core/log/log.h"
#include "core/redis/wrong_type.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/keys.h"

namespace korvel::storage::redis_backend {
namespace {

constexpr std::string_view kTarget = "korvel_core::storage::redis_backend";
constexpr std::string_view kListenerTarget = "korvel_core::storage::redis_backend::listener";
constexpr std::chrono::milliseconds kListenerConnectTimeout{2000};
// Serves as the connection's read timeout and as the poll wait, so a listener on a quiet channel
// notices a stop request within about a second.
constexpr std::chrono::milliseconds kListenerReadWait{1000};
constexpr std::chrono::milliseconds kSleepSlice{250};

bool is_publish(const redis::Command& c) {
  // The length test comes first, so the comparison stays inside the name and a longer name
  // starting with "publish" does not match. Redis command names ignore case, hence strncasecmp.
  return c.name().size() == 7 && strncasecmp(c.name().data(), "publish", 7) == 0;
}

}  // namespace

// Only appends to the caller's pipeline; nothing is sent here. The payload is the scheduled time
// in decimal, which parse_wake_payload reads back.
void publish_enqueue_wake(const redis::Store& b, redis::Pipeline& pipeline, const std::optional<std::string>& ns,
                          std::string_view queue, int64_t scheduled_at) {
  pipeline.add(redis::Command("PUBLISH").arg(notify_channel(b, ns, queue)).arg(scheduled_at), true);
}

// Sends the whole pipeline, so it can carry the enqueue's own commands along with the wake. A
// refusal of any command other than PUBLISH is returned as an error; if only PUBLISH was refused,
// the result is success.
Status push_dispatch_wake(const redis::Store& b, const redis::Pipeline& pipeline, redis::Connection& conn) {
  Result<redis::PipelineReplies> sent = pipeline.send(conn);
  if (!sent.ok()) return std::move(sent).error();
  const std::vector<size_t> failed = sent->failed_positions();
  if (failed.empty()) return {};
  // Every refused position is checked before success is decided: with a PUBLISH refused at 2 and
  // another command at 3, the call still returns an error.
  for (size_t i : failed) {
    if (!is_publish(pipeline.command(i))) return std::move(*redis::named_refusal(*sent, pipeline));
  }
  const std::string_view why = sent->replies[failed.front()].raw_text();
  // exchange returns the previous value, so among concurrent callers exactly one sees false and
  // logs the warning.
  if (!b.wake_refusal_logged->exchange(true)) {
    KORVEL_LOG_WARN(kTarget,
                    "push-dispatch: enqueue wake PUBLISH refused ({}); jobs are still enqueued and dispatch on the "
                    "fallback poll. Grant the connection's ACL user PUBLISH on the notify channels to restore push "
                    "latency; further refusals log at debug",
                    why);
  } else {
    KORVEL_LOG_DEBUG(kTarget, "push-dispatch: enqueue wake PUBLISH refused: {}", why);
  }
  return {};
}

// Sends a wake on a connection of its own, apart from any enqueue. It returns nothing: a failure
// to get a connection or to publish ends in a debug line.
void publish_wake_now(const redis::Store& b, const std::optional<std::string>& ns, std::string_view queue,
                      int64_t scheduled_at) {
  Result<redis::PooledConnection> conn = pool_get(b);
  Status published = conn.ok() ? Status() : Status(conn.error());
  if (conn.ok()) {
    redis::Pipeline p;
    publish_enqueue_wake(b, p, ns, queue, scheduled_at);
    published = push_dispatch_wake(b, p, **conn);
  }
  if (!published.ok()) {
    KORVEL_LOG_DEBUG(kTarget, "push-dispatch: wake PUBLISH failed: {}", published.error().to_string());
  }
}

// Accepts a decimal integer with surrounding whitespace and one sign: " +1500 " gives 1500 and
// "-5" gives -5. Empty text, other characters and values outside int64 give none, which the
// listener offers as a wake without a time.
std::optional<int64_t> parse_wake_payload(std::string_view payload) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!payload.empty() && space(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && space(payload.back())) payload.remove_suffix(1);
  // One optional sign: a '+' is dropped, a '-' stays for the conversion.
  const bool plus = !payload.empty() && payload.front() == '+';
  const std::string_view number = plus ? payload.substr(1) : payload;
  // A '-' is stripped only when no '+' came before it, so "+-5" keeps its '-' among the digits and
  // is rejected.
  const std::string_view digits = !plus && !number.empty() && number.front() == '-' ? number.substr(1) : number;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

std::chrono::milliseconds listener_next_delay(std::chrono::milliseconds current) {
  return std::min(current * 2, kListenerMaxDelay);
}

void Listener::start() {
  // The thread works on this object's members, so the object must stay in place until the thread
  // has ended.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Listener::stop() {
  // Makes a call before start, or a second call, do nothing. Must not be called from offer_, which
  // runs on the listener thread: a thread cannot join itself.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  thread_.join();
}

// Logs the first failure after a working subscription as an error and later ones at debug, then
// sleeps for the current delay or until a stop is requested.
void Listener::backoff(std::string_view stage, const CoreError& error, std::stop_token stop) {
  if (!failing_) {
    failing_ = true;
    KORVEL_LOG_ERROR(kListenerTarget,
                     "push-dispatch: redis listener {} failed: {}; dispatch falls back to polling and the listener "
                     "keeps retrying (up to every {}s). If this Redis cannot SUBSCRIBE, turn push dispatch off "
                     "(push_dispatch = false, or KORVEL_PUSH_DISPATCH=false on the server)",
                     stage, error.to_string(), kListenerMaxDelay.count() / 1000);
  } else {
    KORVEL_LOG_DEBUG(kListenerTarget, "push-dispatch: redis listener {} failed again: {}", stage, error.to_string());
  }
  // The current delay is taken before it is doubled, so the first retry after a good subscription
  // waits just kListenerFirstDelay.
  const std::chrono::milliseconds wait = delay_;
  delay_ = listener_next_delay(delay_);
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // The predicate is constantly false, so a wait ends by its slice or by the stop token, and the
    // loop checks the deadline itself. A wait of 1000 ms takes about four slices.
    cv_.wait_for(lock, stop, std::min<std::chrono::steady_clock::duration>(until - now, kSleepSlice),
                 [] { return false; });
  }
}

// Returns an error when the connection failed, and none when a stop was requested or offer_
// refused; ended_ tells those two apart.
std::optional<CoreError> Listener::read_messages(redis::Connection& conn, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Replies already buffered are taken before polling, because poll sees only the socket: a
    // message read in along with an earlier one would otherwise sit until new bytes arrived.
    Result<std::optional<redis::Reply>> buffered = conn.take_buffered_reply();
    if (!buffered.ok()) return std::move(buffered).error();
    std::optional<redis::Reply> reply = std::move(buffered).value();
    if (!reply) {
      pollfd pfd{conn.fd(), POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(kListenerReadWait.count()));
      if (ready == 0) continue;  // the read wait ended: no failure
      if (ready < 0 && errno == EINTR) continue;
      // Any other poll outcome, a hangup included, is left to read_reply, which yields a reply or
      // the error to return.
      Result<redis::Reply> read = conn.read_reply();
      if (!read.ok()) return std::move(read).error();
      reply.emplace(std::move(read).value());
    }
    redis::ReplyView v = reply->view();
    // A published message arrives as three elements: "message", the channel and the payload.
    // SUBSCRIBE confirms each channel separately, so with several channels the later confirmations
    // turn up here.
    if (!v.is_array() || v.size() != 3 || v[0].raw_text() != "message") continue;  // confirmations
    if (!offer_(parse_wake_payload(v[2].raw_text()))) {
      ended_ = true;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Listener::run(std::stop_token stop) {
  const redis::Timeouts timeouts{kListenerConnectTimeout, kListenerReadWait};
  while (!stop.stop_requested() && !ended_) {
    // Uses the pool's settings but a connection of its own, since a subscribed connection is tied
    // up waiting for messages.
    Result<redis::Connection> conn = redis::Connection::open(backend_.pool->settings(), timeouts);
    if (!conn.ok()) {
      backoff("connect", conn.error(), stop);
      continue;
    }
    redis::Command subscribe("SUBSCRIBE");
    subscribe.args(channels_);
    std::vector<redis::Command> one{subscribe};
    Result<std::vector<redis::Reply>> confirmed = conn->exchange(one);
    Status subscribed = confirmed.ok() ? confirmed->front().view().as_status() : Status(confirmed.error());
    if (!subscribed.ok()) {
      backoff("SUBSCRIBE", subscribed.error(), stop);
      continue;
    }
    // Reset only once SUBSCRIBE has succeeded, so a server that accepts connections but refuses
    // SUBSCRIBE still sees growing delays and one error line.
    delay_ = kListenerFirstDelay;
    failing_ = false;
    // Pub/sub stores nothing for absent subscribers, so wakes published before this subscription
    // are lost; one wake without a time is offered in their place after each subscription.
    if (!offer_(std::nullopt)) break;
    std::optional<CoreError> failed = read_messages(*conn, stop);
    if (conn->is_open()) {
      std::vector<redis::Command> leave{redis::Command("UNSUBSCRIBE"), redis::Command("PUNSUBSCRIBE")};
      (void)conn->exchange(leave);
    }
    // A stop or a refused offer leaves no error, so the thread then ends without a pause.
    if (failed) backoff("pub/sub read", *failed, stop);
  }
}

}  // namespace korvel::storage::redis_backend
