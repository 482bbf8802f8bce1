/*
 * Checks a Redis client from parsing connection URLs up to pooled connections shared across a
 * fork. URL and error-text checks work on plain strings, while the rest talk to a real server and
 * confirm results by reading state back over the same or a second connection. The server's CLIENT
 * ID serves as the identity of a connection, so tests can tell a reused one from a new one. Scopes
 * matter in the pool tests: a connection goes back when its handle is destroyed, so the closing
 * braces are part of the sequence under test. Keys are fixed names on the server, which is why
 * tests clear or overwrite them before relying on them.
 */
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/redis/pipeline.h"
#include "core/redis/pool.h"
#include "core/redis/script.h"
#include "core/redis/url.h"
#include "core/worker/kept_results.h"
#include "tests/cpp/redis_test_support.h"

namespace korvel::redis {
namespace {

using testing::redis_test_connection;
using testing::redis_test_settings;

std::string error_text(const Result<ConnectSettings>& r) { return r.ok() ? "<ok>" : r.error().to_string(); }

TEST(RedisUrlTest, AcceptedFormsGiveTheirSettings) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* unix_path;
    // An absent user or password is nullopt rather than an empty string. The case ":s3cret@" has
    // nothing before the colon and must still give no user.
    std::optional<std::string> user;
    std::optional<std::string> password;
    int64_t db;
  };
  // Covers the defaults (port 6379, database 0), the brackets stripped from an IPv6 host, and
  // percent-decoding, where "p%40ss%3Aw" becomes "p@ss:w". Socket URLs take database, user and
  // password from the query string, leave the host empty and keep the default port.
  const Case cases[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", std::nullopt, std::nullopt, 0},
      {"redis://cache.local:6390/3", "cache.local", 6390, "", std::nullopt, std::nullopt, 3},
      {"valkey://:s3cret@h:1/", "h", 1, "", std::nullopt, "s3cret", 0},
      {"redis://alice:p%40ss%3Aw@h/2", "h", 6379, "", "alice", "p@ss:w", 2},
      {"redis://[::1]:7000/1", "::1", 7000, "", std::nullopt, std::nullopt, 1},
      {"redis+unix:///run/redis.sock?db=5&pass=x", "", 6379, "/run/redis.sock", std::nullopt, "x", 5},
      {"unix:///tmp/r.sock", "", 6379, "/tmp/r.sock", std::nullopt, std::nullopt, 0},
      {"valkey+unix:///tmp/r.sock?user=u&pass=p", "", 6379, "/tmp/r.sock", "u", "p", 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->unix_path, c.unix_path) << c.url;
    EXPECT_EQ(parsed->user, c.user) << c.url;
    EXPECT_EQ(parsed->password, c.password) << c.url;
    EXPECT_EQ(parsed->db, c.db) << c.url;
  }
}

TEST(RedisUrlTest, RefusalsNameTheReasonAndNeverTheUrl) {
  // Each row fails for a different cause: 99999 exceeds a 16-bit port, "%2@" is a cut-off escape,
  // %FF decodes to a byte that is not UTF-8, and ":hunter2@/0" has no host. TLS schemes get their
  // own message instead of the general parse failure.
  const std::pair<const char*, const char*> cases[] = {
      {"rediss://u:hunter2@h:6379/0", "config error: Redis connection error: can't connect with TLS, the feature is not enabled"},
      {"valkeys://h", "config error: Redis connection error: can't connect with TLS, the feature is not enabled"},
      {"not a url hunter2", "config error: Redis connection error: Redis URL did not parse"},
      {"http://h:1/0", "config error: Redis connection error: Redis URL did not parse"},
      {"redis://:hunter2@/0", "config error: Redis connection error: Redis URL did not parse"},
      {"redis://h:99999", "config error: Redis connection error: Redis URL did not parse"},
      {"redis://u:hunter2@h/zero", "config error: Redis connection error: Invalid database number"},
      {"redis://u:hunter%2@h/0", "config error: Redis connection error: Redis URL did not parse"},
      {"redis://u:%FFhunter2@h/0", "config error: Redis connection error: Password is not valid UTF-8 string"},
      {"unix://", "config error: Redis connection error: Missing socket path"},
  };
  for (const auto& [url, text] : cases) {
    auto parsed = parse_url(url);
    ASSERT_FALSE(parsed.ok()) << url;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Config) << url;
    EXPECT_EQ(error_text(parsed), text) << url;
    // Searches for "hunter" without the digit so that the row holding "hunter%2" is covered too.
    // Error texts tend to reach logs, so no part of the password may appear in them.
    EXPECT_EQ(error_text(parsed).find("hunter"), std::string::npos) << url;
  }
}

// A server that is still loading its data after a restart (or is busy, or has lost its master)
// refuses for now: the caller keeps its result and retries, as after a lost connection.
TEST(RedisConnectionTest, AServerThatCannotServeForNowIsTransient) {
  // The flag is the expected is_transient result. The last row shows that the whole first word has
  // to match: "LOADINGS" merely begins with a known code and stays permanent.
  const std::pair<const char*, bool> cases[] = {
      {"LOADING Redis is loading the dataset in memory", true},
      {"BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.", true},
      {"MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.", true},
      {"ERR wrong number of arguments for 'hget' command", false},
      {"WRONGTYPE Operation against a key holding the wrong kind of value", false},
      {"LOADINGS is not a code", false},
  };
  for (const auto& [text, transient] : cases) {
    const CoreError e = server_error(text);
    EXPECT_EQ(e.to_string(), std::string("redis error: ") + text);
    EXPECT_EQ(worker::is_transient(e), transient) << text;
  }
}

TEST(RedisConnectionTest, FailuresAreClassifiedTransientOnlyWhenTheConnectionWentAway) {
  ConnectSettings nowhere;
  nowhere.host = "127.0.0.1";
  nowhere.port = 1;  // nothing listens there
  auto refused = Connection::open(nowhere, kPooledTimeouts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Redis);
  EXPECT_TRUE(refused.error().to_string().starts_with("redis error: Redis connection error: "));
  // The suffix is host:port/db. The database was never set here, so the trailing 0 is the default
  // of ConnectSettings.
  EXPECT_TRUE(refused.error().to_string().ends_with(" (server 127.0.0.1:1/0)")) << refused.error().to_string();
  EXPECT_TRUE(worker::is_transient(refused.error()));

  // Placed here because the refused connection above needs no server.
  KORVEL_REQUIRE_REDIS();
  Connection conn = redis_test_connection();
  auto wrong_type = conn.query(Command("HGET").arg("korvel-test:no-such-key"));  // wrong arity
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_FALSE(worker::is_transient(wrong_type.error()));
  // An error reply is still a complete reply, so the stream stays in step and the connection
  // remains usable. The PING below relies on that.
  EXPECT_FALSE(conn.broken());
  auto shape = conn.query(Command("PING"));
  ASSERT_TRUE(shape.ok());
  // PING answers with a status text, which cannot be read as an integer. Asking for the wrong
  // shape is a permanent error, since a retry would get the same reply.
  auto as_int = shape->view().integer();
  ASSERT_FALSE(as_int.ok());
  EXPECT_FALSE(worker::is_transient(as_int.error()));

  // A connection the server closes under it fails transiently and is marked broken.
  Connection victim = redis_test_connection();
  auto id = victim.query(Command{"CLIENT", "ID"});
  ASSERT_TRUE(id.ok());
  // The kill is sent from a different connection, so the victim learns of it only when it next
  // uses its socket.
  ASSERT_TRUE(conn.query(Command{"CLIENT", "KILL", "ID"}.arg(*id->view().integer())).ok());
  auto after = victim.query(Command("PING"));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(worker::is_transient(after.error()));
  EXPECT_TRUE(victim.broken());
}

TEST(RedisConnectionTest, RepliesReadIntoTheShapesCallersAsk) {
  KORVEL_REQUIRE_REDIS();
  Connection conn = redis_test_connection();
  const std::string a = "korvel-test:reply:a", b = "korvel-test:reply:b", c = "korvel-test:reply:c";
  // Clears what an interrupted earlier run may have left; b in particular must be missing for the
  // checks below.
  ASSERT_TRUE(conn.query(Command("DEL").arg(a).arg(b).arg(c)).ok());
  ASSERT_TRUE(conn.query(Command("SET").arg(a).arg("1")).ok());
  ASSERT_TRUE(conn.query(Command("SET").arg(c).arg("3")).ok());
  auto got = conn.query(Command("MGET").arg(a).arg(b).arg(c));
  ASSERT_TRUE(got.ok());
  auto values = got->view().optional_text_list();
  ASSERT_TRUE(values.ok());
  // MGET answers in key order with one entry per key, so the missing b must show up as nullopt in
  // the middle instead of shortening the list.
  EXPECT_EQ(*values, (std::vector<std::optional<std::string>>{"1", std::nullopt, "3"}));

  auto missing = conn.query(Command("GET").arg(b));
  ASSERT_TRUE(missing.ok());
  // There are two layers here: the Result says the reply had an acceptable shape, and the optional
  // inside it says whether there was a value.
  EXPECT_EQ(*missing->view().optional_text(), std::nullopt);
  EXPECT_FALSE(missing->view().text().ok());  // nil where a plain value is asked

  // The bytes 0xFF and 0xFE never occur in UTF-8. Reading them as text must fail, while the bytes
  // accessor returns them unchanged.
  ASSERT_TRUE(conn.query(Command("SET").arg(b).arg(std::string("\xff\xfe", 2))).ok());
  auto bytes = conn.query(Command("GET").arg(b));
  ASSERT_TRUE(bytes.ok());
  EXPECT_FALSE(bytes->view().text().ok());
  EXPECT_EQ(*bytes->view().optional_bytes(), std::string("\xff\xfe", 2));
  ASSERT_TRUE(conn.query(Command("DEL").arg(a).arg(b).arg(c)).ok());
}

TEST(RedisPipelineTest, PlainPipelineRunsEveryCommandAndNamesTheFailedOnes) {
  KORVEL_REQUIRE_REDIS();
  Connection conn = redis_test_connection();
  const std::string s = "korvel-test:pipe:set", str = "korvel-test:pipe:str";
  ASSERT_TRUE(conn.query(Command("DEL").arg(s).arg(str)).ok());
  ASSERT_TRUE(conn.query(Command("SET").arg(str).arg("x")).ok());
  Pipeline p;
  // The second argument marks a reply the caller does not want; the command still runs, but its
  // reply is left out of the results.
  p.add(Command("SADD").arg(s).arg("m1"), true);
  p.add(Command("SADD").arg(str).arg("m"));  // wrong type
  p.add(Command("SADD").arg(s).arg("m2"), true);
  auto run = p.run(conn);
  ASSERT_FALSE(run.ok());
  // Positions count from zero over all queued commands, ignored ones included. The failing SADD is
  // the second of three, hence 1, even though the reply before it is dropped.
  EXPECT_NE(run.error().to_string().find("positions [1]"), std::string::npos) << run.error().to_string();
  EXPECT_FALSE(conn.broken());
  auto card = conn.query(Command("SCARD").arg(s));
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(*card->view().integer(), 2);  // the other commands ran

  Pipeline ok;
  ok.add(Command("SADD").arg(s).arg("m3"), true);
  ok.add(Command("SCARD").arg(s));
  auto replies = ok.run(conn);
  ASSERT_TRUE(replies.ok()) << replies.error().to_string();
  ASSERT_EQ(replies->replies.size(), 1u);  // the ignored reply is dropped
  // The set already holds m1 and m2 from the failed run above, so adding m3 gives 3.
  EXPECT_EQ(*replies->replies[0].integer(), 3);
  ASSERT_TRUE(conn.query(Command("DEL").arg(s).arg(str)).ok());
}

TEST(RedisPipelineTest, AtomicPipelineAppliesNothingWhenAWatchedKeyChanged) {
  KORVEL_REQUIRE_REDIS();
  Connection conn = redis_test_connection();
  Connection other = redis_test_connection();
  const std::string k = "korvel-test:atomic:k";
  ASSERT_TRUE(conn.query(Command("SET").arg(k).arg("0")).ok());
  ASSERT_TRUE(conn.query(Command("WATCH").arg(k)).ok());
  EXPECT_TRUE(conn.watching());
  // The write comes from a second connection between WATCH and the transaction, which makes the
  // server discard the transaction at EXEC.
  ASSERT_TRUE(other.query(Command("SET").arg(k).arg("changed")).ok());
  Pipeline tx(true);
  tx.add(Command("SET").arg(k).arg("mine"));
  auto run = tx.run(conn);
  // A discarded transaction is not an error: run succeeds and reports the outcome through applied,
  // so callers have to check both.
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_FALSE(run->applied);
  // EXEC ends the watch whether or not it applied anything, and the client's own flag must follow.
  // The second transaction can then apply without a new WATCH.
  EXPECT_FALSE(conn.watching());
  auto now = conn.query(Command("GET").arg(k));
  EXPECT_EQ(*now->view().text(), "changed");

  Pipeline tx2(true);
  tx2.add(Command("SET").arg(k).arg("mine"));
  tx2.add(Command("GET").arg(k));
  auto run2 = tx2.run(conn);
  ASSERT_TRUE(run2.ok()) << run2.error().to_string();
  EXPECT_TRUE(run2->applied);
  // The SET was not marked as ignored, so its reply takes index 0 and the GET is at 1.
  EXPECT_EQ(*run2->replies[1].text(), "mine");
  ASSERT_TRUE(conn.query(Command("DEL").arg(k)).ok());
}

TEST(RedisScriptTest, FlushedScriptIsLoadedOnceAndRetriedOnce) {
  KORVEL_REQUIRE_REDIS();
  Connection conn = redis_test_connection();
  // Uses both argument lists, so a mix-up of keys and arguments would change the result: 40 plus
  // two keys gives 42.
  const Script script("return tonumber(ARGV[1]) + #KEYS");
  EXPECT_EQ(script.sha1().size(), 40u);
  // The second round flushes again after a successful load, showing that the same Script object
  // recovers even when it has been loaded before.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(conn.query(Command{"SCRIPT", "FLUSH"}).ok());
    auto r = invoke_script(conn, script, {"k1", "k2"}, {"40"});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r->view().integer(), 42);
    EXPECT_FALSE(conn.broken());
    // EXISTS looks up the digest computed on the client, so a 1 proves both that the script is
    // cached again and that the two sides agree on its hash.
    auto exists = conn.query(Command{"SCRIPT", "EXISTS"}.arg(script.sha1()));
    ASSERT_TRUE(exists.ok());
    EXPECT_EQ(*exists->view()[0].integer(), 1);
  }
  // A script's own error is a Redis error, not a lost connection.
  auto failing = invoke_script(conn, Script("return redis.error_reply('refused here')"), {}, {});
  ASSERT_FALSE(failing.ok());
  EXPECT_NE(failing.error().to_string().find("refused here"), std::string::npos);
  EXPECT_FALSE(worker::is_transient(failing.error()));
  EXPECT_FALSE(conn.broken());
}

// Returns the server's id for the connection, or -1 when the query fails. Server ids are positive
// and not reused, so -1 never matches a live connection.
int64_t client_id(PooledConnection& c) {
  auto id = c->query(Command{"CLIENT", "ID"});
  return id.ok() ? *id->view().integer() : -1;
}

TEST(RedisPoolTest, IdleConnectionsAreAStackOfAtMostSixteenYoungerThanAMinute) {
  KORVEL_REQUIRE_REDIS();
  auto now = std::chrono::steady_clock::now();
  // The pool reads time through this lambda, which captures the local by reference. Moving now
  // forward ages idle connections without sleeping, and now must be declared before the pool that
  // reads it.
  auto pool = Pool::make(redis_test_settings(), kPooledTimeouts, [&now] { return now; });

  int64_t first_id = 0, second_id = 0;
  {
    auto a = pool->get();
    auto b = pool->get();
    ASSERT_TRUE(a.ok() && b.ok());
    first_id = client_id(*a);
    second_id = client_id(*b);
    // b goes back first, then a: a is taken first.
  }
  {
    auto again = pool->get();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(client_id(*again), first_id);
    // The first connection is still held by again, so the next one down the stack is handed out.
    auto next = pool->get();
    EXPECT_EQ(client_id(*next), second_id);
  }

  {
    std::vector<PooledConnection> many;
    // All 17 are held at once, which forces 17 separate connections. When the vector is destroyed,
    // 16 fit in the pool and the last one is closed.
    for (int i = 0; i < 17; ++i) many.push_back(std::move(pool->get()).value());
  }
  EXPECT_EQ(pool->idle_count(), Pool::kMaxIdle);

  // Given back 59.9 s ago: reused; 60 s ago: closed.
  {
    std::vector<PooledConnection> two;
    for (int i = 0; i < 2; ++i) two.push_back(std::move(pool->get()).value());
  }
  now += std::chrono::milliseconds(59900);
  {
    auto young = pool->get();
    ASSERT_TRUE(young.ok());
    EXPECT_TRUE(young->pooled());
  }
  // The connection just returned is now 61 s old and the others 120.9 s, so all are past the
  // one-minute limit.
  now += std::chrono::seconds(61);
  const size_t before = pool->idle_count();
  // More than one must be idle here; otherwise a count of 0 below could just mean that the single
  // idle connection was handed out.
  EXPECT_GT(before, 1u);
  {
    auto fresh = pool->get();  // every idle one is too old: closed, a new one opened
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(pool->idle_count(), 0u);
  }
  EXPECT_EQ(pool->idle_count(), 1u);
}

TEST(RedisPoolTest, AnIdleConnectionTheServerClosedIsNotHandedOut) {
  KORVEL_REQUIRE_REDIS();
  auto pool = Pool::make(redis_test_settings(), kPooledTimeouts);
  // Opened outside the pool so that it never shows up in the idle count.
  auto killer = Connection::open(redis_test_settings(), kPooledTimeouts);
  ASSERT_TRUE(killer.ok());
  int64_t killed = 0;
  {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    killed = client_id(*c);
    ASSERT_TRUE(killer->query(Command("CLIENT").arg("KILL").arg("ID").arg(killed)).ok());
    // Given back once its socket shows the end of the stream, as every idle connection's does
    // after a server restart.
    pollfd p{(*c)->fd(), POLLIN, 0};
    // Waits up to 20 s for the close to arrive, seen as the socket becoming readable. Without this
    // the connection could be given back and taken again before the client could notice anything.
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
  }
  // No command has failed on the connection, so it is not marked broken and is accepted back.
  // Detecting the closed socket is therefore left to the next get.
  ASSERT_EQ(pool->idle_count(), 1u);
  auto next = pool->get();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(pool->idle_count(), 0u);
  auto ping = (*next)->query(Command("PING"));
  ASSERT_TRUE(ping.ok()) << ping.error().to_string();
  EXPECT_NE(client_id(*next), killed);
}

TEST(RedisPoolTest, BrokenConnectionEmptiesThePoolAndWatchIsEndedOnRelease) {
  KORVEL_REQUIRE_REDIS();
  auto pool = Pool::make(redis_test_settings(), kPooledTimeouts);
  {
    auto a = pool->get();
    auto b = pool->get();
    ASSERT_TRUE(a.ok() && b.ok());
  }
  ASSERT_EQ(pool->idle_count(), 2u);
  {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    (*c)->mark_broken();
  }
  // One connection was still idle when the broken one came back. Both are gone, since a lost
  // connection suggests the others to that server are dead too.
  EXPECT_EQ(pool->idle_count(), 0u);

  const std::string k = "korvel-test:pool:watched";
  int64_t watcher = 0;
  {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    watcher = client_id(*c);
    ASSERT_TRUE((*c)->query(Command("WATCH").arg(k)).ok());
  }
  auto again = pool->get();
  ASSERT_TRUE(again.ok());
  // Must be the very connection that issued the WATCH, or the transaction below would prove
  // nothing.
  ASSERT_EQ(client_id(*again), watcher);
  // The pool is a temporary that goes away at the end of this statement, yet the connection is
  // used until the end of the test.
  auto other = Pool::make(redis_test_settings(), kPooledTimeouts)->get();
  ASSERT_TRUE(other.ok());
  // Changes the watched key before the transaction, so a WATCH still in force would make it fail
  // to apply.
  ASSERT_TRUE((*other)->query(Command("SET").arg(k).arg("x")).ok());
  Pipeline tx(true);
  tx.add(Command("SET").arg(k).arg("y"));
  auto run = tx.run(**again);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->applied);  // the earlier WATCH did not survive the release
  ASSERT_TRUE((*other)->query(Command("DEL").arg(k)).ok());
}

TEST(RedisPoolProcessesTest, ChildOpensItsOwnConnectionAndParentKeepsItsPool) {
  KORVEL_REQUIRE_REDIS();
  auto pool = Pool::make(redis_test_settings(), kPooledTimeouts);
  int64_t parent_id = 0;
  {
    auto c = pool->get();
    ASSERT_TRUE(c.ok());
    parent_id = client_id(*c);
  }
  // Takes the only idle connection, so the next get has to open a second one. That is why
  // parent_id is set again below.
  auto held = pool->get();  // checked out in the parent, released in the child
  ASSERT_TRUE(held.ok());
  {
    auto idle = pool->get();
    ASSERT_TRUE(idle.ok());
    parent_id = client_id(*idle);
  }
  // The child inherits copies of the same sockets. If both processes used one, their commands and
  // replies would mix on a single stream.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Failures travel back as the exit code, because assertions in the child would not reach the
    // parent's test result. A later failing check overwrites an earlier code.
    int code = 0;
    {
      auto c = pool->get();
      if (!c.ok() || client_id(*c) == parent_id || client_id(*c) <= 0) code = 1;
      if (pool->idle_count() != 0) code = 2;  // the inherited idle connection was dropped
    }
    { PooledConnection released = std::move(held).value(); }  // closed, not pooled
    // The one idle connection is the child's own, returned when the scope above closed. Pooling
    // the inherited one as well would give 2.
    if (pool->idle_count() != 1) code = 3;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal, for which the exit status has no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto c = pool->get();
  ASSERT_TRUE(c.ok());
  // The child closing its copy of the socket must not end the session on the server; otherwise
  // this id would differ.
  EXPECT_EQ(client_id(*c), parent_id);  // the parent's pooled connection still works
}

}  // namespace
}  // namespace korvel::redis
