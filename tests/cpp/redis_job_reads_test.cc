// Reading and sweeping jobs on Redis: listings, counts and statistics, the archive and its
// listings and purges, and the maintenance sweeps. Runs against KORVEL_TEST_REDIS_URL; each test
// starts from an emptied database.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/clock/clock.h"
#include "core/redis/command.h"
#include "core/redis/pipeline.h"
#include "core/storage/redis_backend/archive.h"
#include "core/storage/redis_backend/connect.h"
#include "core/storage/redis_backend/jobs.h"
#include "core/storage/redis_backend/listings.h"
#include "core/storage/redis_backend/stats.h"
#include "core/storage/redis_backend/sweeps.h"
#include "core/storage/scheduler_ops.h"
#include "core/storage/storage.h"
#include "tests/cpp/redis_store_fixture.h"

namespace korvel::storage::redis_backend {
namespace {

using redis::Command;
using Ids = std::vector<std::string>;

// The finished statuses, each with its own archive index.
constexpr std::array<JobStatus, 4> kFinished{JobStatus::Complete, JobStatus::Failed, JobStatus::Dead,
                                             JobStatus::Cancelled};

class RedisJobReadsTest : public testing::RedisStoreTest {
 protected:

  // A live job stored with every index, as the enqueue writes it.
  Job live_job(Job job, const std::vector<std::string>& depends_on = {}) {
    redis::Pipeline p;
    pipe_insert_job(backend(), p, job, job.write_json(), depends_on);
    EXPECT_TRUE(p.run(raw()).ok());
    return job;
  }
  // A job moved into the archive as given (its status is the one it is archived with).
  Job archived_job(Job job) {
    redis::Pipeline p;
    pipe_archive_job(backend(), p, job, JobStatus::Running, job.write_json());
    EXPECT_TRUE(p.run(raw()).ok());
    return job;
  }
  static Job job(const std::string& id, int64_t created_at, std::optional<std::string> ns = std::nullopt,
                 std::string queue = "default") {
    Job j = make_job(std::move(queue), "task", std::move(ns));
    j.id = id;
    j.created_at = created_at;
    return j;
  }
  static Job finished(const std::string& id, JobStatus status, std::optional<int64_t> completed_at,
                      std::optional<std::string> ns = std::nullopt) {
    Job j = job(id, 1, std::move(ns));
    j.status = status;
    j.completed_at = completed_at;
    j.result = Bytes{9};
    return j;
  }
  // The commands `act` sent, each as its words, from the server's slow log with every command
  // logged.
  template <class Act>
  std::vector<Ids> commands_of(Act&& act) {
    send(Command("CONFIG").arg("SET").arg("slowlog-log-slower-than").arg("0"));
    send(Command("CONFIG").arg("SET").arg("slowlog-max-len").arg("20000"));
    send(Command("SLOWLOG").arg("RESET"));
    act();
    send(Command("CONFIG").arg("SET").arg("slowlog-log-slower-than").arg("10000"));
    auto log = raw().query(Command("SLOWLOG").arg("GET").arg("20000"));
    send(Command("CONFIG").arg("SET").arg("slowlog-max-len").arg("128"));
    std::vector<Ids> out;
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return out;
    EXPECT_LT(log->view().size(), 20000u) << "every command was kept";
    for (size_t i = 0; i < log->view().size(); ++i) {
      auto words = log->view()[i][3].text_list();
      EXPECT_TRUE(words.ok());
      if (words.ok()) out.push_back(std::move(*words));
    }
    return out;
  }
  // Turns the archive back into the layout of a store written before "archived:by_created:<code>".
  void drop_status_indexes() {
    for (JobStatus status : kFinished) send(Command("DEL").arg(archived_by_created_key(backend(), status)));
    send(Command("DEL").arg("korvel:archived:by_created:complete"));
  }
  // The keys of the MGETs and GETs `act` sent (the slow log keeps 31 arguments of a command and
  // counts the rest in its last one).
  template <class Act>
  size_t documents_read(Act&& act) {
    size_t read = 0;
    for (const Ids& words : commands_of(act)) {
      if (words.front() != "MGET" && words.front() != "GET") continue;
      read += words.size() - 1;
      if (unsigned more = 0; std::sscanf(words.back().c_str(), "... (%u more arguments)", &more) == 1) read += more - 1;
    }
    return read;
  }
  // Fails the test for a command that reads a whole set, or a range of a sorted set without a
  // bound on its size or from an offset into it (which walks every member it skips).
  static void expect_bounded_reads(const std::vector<Ids>& commands) {
    for (const Ids& words : commands) {
      const std::string line = fmt::format("{}", fmt::join(words, " "));
      EXPECT_NE(words.front(), "SMEMBERS") << line;
      if (words.front() != "ZRANGEBYSCORE" || words.size() < 4 || words[2] == words[3]) continue;
      const auto limit = std::find(words.begin(), words.end(), "LIMIT");
      EXPECT_TRUE(limit != words.end() && limit + 1 != words.end() && *(limit + 1) == "0") << line;
    }
  }
};

template <class T>
Ids ids_of(const Result<std::vector<T>>& rows) {
  EXPECT_TRUE(rows.ok()) << rows.error().to_string();
  Ids ids;
  if (rows.ok()) {
    for (const T& r : *rows) {
      if constexpr (std::is_same_v<T, Job>) {
        ids.push_back(r.id);
      } else {
        ids.push_back(r.job.id);
      }
    }
  }
  return ids;
}

JobListFilter by_status(std::optional<JobStatus> s) {
  JobListFilter f;
  f.status = s;
  return f;
}

TEST_F(RedisJobReadsTest, ListingsFilterSortAndPageInMemory) {
  Job a = job("a", 10);
  a.metadata = R"({"k":"50%"})";
  live_job(a);
  live_job(job("b", 20, "ns"));
  Job c = job("c", 20);
  c.error = "went wrong";
  live_job(c);
  archived_job(finished("d", JobStatus::Complete, 30));
  send(Command("ZADD").arg("korvel:jobs:all").arg(-40).arg("gone"));  // an index member without a document

  EXPECT_EQ(ids_of(list_jobs(backend(), {}, 10, 0)), (Ids{"b", "c", "a", "d"}));  // live before archived on ties
  EXPECT_EQ(ids_of(list_jobs(backend(), {}, 2, -3)), (Ids{"b", "c"}));
  EXPECT_TRUE(ids_of(list_jobs(backend(), {}, 0, 0)).empty());
  EXPECT_TRUE(ids_of(list_jobs(backend(), {}, 5, 4)).empty());
  EXPECT_EQ(ids_of(list_jobs_after(backend(), {}, 10, std::nullopt)), (Ids{"c", "b", "a", "d"}));
  EXPECT_EQ(ids_of(list_jobs_after(backend(), {}, 10, records::KeysetCursor{20, "c"})), (Ids{"b", "a", "d"}));
  EXPECT_TRUE(ids_of(list_jobs_after(backend(), {}, 10, records::KeysetCursor{0, "z"})).empty());

  EXPECT_EQ(ids_of(list_jobs(backend(), by_status(JobStatus::Complete), 10, 0)), (Ids{"d"}));
  EXPECT_EQ(ids_of(list_jobs_after(backend(), by_status(JobStatus::Pending), 10, std::nullopt)), (Ids{"c", "b", "a"}));
  JobListFilter f;
  f.metadata_like = "%";
  EXPECT_EQ(ids_of(list_jobs(backend(), f, 10, 0)), (Ids{"a"}));
  f = {};
  f.metadata_like = "";
  EXPECT_EQ(ids_of(list_jobs(backend(), f, 10, 0)), (Ids{"a"}));
  f = {};
  f.error_like = "wrong";
  EXPECT_EQ(ids_of(list_jobs(backend(), f, 10, 0)), (Ids{"c"}));
  f = {};
  f.created_after = 20;
  f.created_before = 20;
  EXPECT_EQ(ids_of(list_jobs(backend(), f, 10, 0)), (Ids{"b", "c"}));
  f = {};
  f.ns = "ns";
  EXPECT_EQ(ids_of(storage::list_jobs_filtered(storage(), f, 10, 0)), (Ids{"b"}));

  auto listed = list_jobs(backend(), by_status(JobStatus::Complete), 1, 0);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->front().payload.empty());
  EXPECT_FALSE(listed->front().result);
  auto looked_up = storage::get_job(storage(), "d", std::nullopt);
  ASSERT_TRUE(looked_up.ok() && looked_up->has_value());
  EXPECT_EQ((*looked_up)->result, Bytes{9});

  // A document that does not decode is left out of the listing; asked for by id, it is named.
  send(Command("SET").arg("korvel:job:broken").arg("{"));
  send(Command("ZADD").arg("korvel:jobs:all").arg(-50).arg("broken"));
  EXPECT_EQ(ids_of(list_jobs(backend(), {}, 10, 0)), (Ids{"b", "c", "a", "d"}));
  auto broken = storage::get_job(storage(), "broken", std::nullopt);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Json);
  EXPECT_NE(broken.error().to_string().find("stored job broken cannot be read"), std::string::npos);
}

// A stored job that does not decode takes no place in an offset listing: paging by any size until
// a short page lists every readable job once, in order, live and archived, with or without filters.
TEST_F(RedisJobReadsTest, OffsetPagesPassOverJobsThatDoNotDecode) {
  Ids readable;
  for (int i = 9; i >= 1; --i) {
    const std::string id = fmt::format("j{}", i);
    if (i % 3 == 0) {
      Job settled = finished(id, JobStatus::Complete, 1000 - i);
      settled.created_at = i * 10;
      archived_job(settled);
    } else {
      live_job(job(id, i * 10));
    }
    readable.push_back(id);
  }
  for (const auto& [id, created] : std::vector<std::pair<std::string, int>>{{"bad1", 85}, {"bad2", 55}, {"bad3", 15}}) {
    send(Command("SET").arg("korvel:job:" + id).arg("{"));
    send(Command("ZADD").arg("korvel:jobs:all").arg(-created).arg(id));
  }
  send(Command("SET").arg("korvel:archived:bad4").arg("{"));
  send(Command("ZADD").arg("korvel:archived:all").arg(2000).arg("bad4"));
  JobListFilter in_range;
  in_range.created_before = 1000;
  JobListFilter by_queue;
  by_queue.queue = "default";
  for (const auto& [name, filter] : std::vector<std::pair<std::string, JobListFilter>>{
           {"none", {}}, {"created range", in_range}, {"queue", by_queue}}) {
    for (int64_t size = 1; size <= 4; ++size) {
      Ids paged;
      for (int64_t offset = 0;; offset += size) {
        const Ids page = ids_of(list_jobs(backend(), filter, size, offset));
        paged.insert(paged.end(), page.begin(), page.end());
        if (static_cast<int64_t>(page.size()) < size || offset > 20) break;
      }
      EXPECT_EQ(paged, readable) << "filter " << name << ", pages of " << size;
    }
  }
}

// A listing of a finished status reads about its page of documents however many jobs settled with
// that status, whatever order they settled in (here the newest created settled first), offset and
// keyset pages alike, on a new store and on one written before the status's index, which the
// maintenance pass completes.
TEST_F(RedisJobReadsTest, FinishedStatusListingsReadAboutTheirPage) {
  constexpr int kEach = 2000;
  const std::array<JobStatus, 3> statuses{JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled};
  const auto id_of = [](JobStatus status, int i) { return fmt::format("s{}-{:05}", job_status_code(status), i); };
  for (JobStatus status : statuses) {
    redis::Pipeline p;
    for (int i = 0; i < kEach; ++i) {
      Job settled = finished(id_of(status, i), status, 1'000'000 - i);
      settled.created_at = 1 + i / 2;  // two jobs a time
      pipe_archive_job(backend(), p, settled, JobStatus::Running, settled.write_json());
    }
    ASSERT_TRUE(p.run(raw()).ok());
  }
  for (const bool written_before : {false, true}) {
    if (written_before) {
      for (JobStatus status : statuses) {
        send(Command("DEL").arg("korvel:archived:by_created:" + std::to_string(job_status_code(status))));
      }
      send(Command("DEL").arg("korvel:archived:by_created:complete"));
      // The maintenance pass enters every archived job in its index, once.
      for (int pass = 0; pass < 10 && !exists("korvel:archived:by_created:complete"); ++pass) {
        ASSERT_TRUE(expire_pending_jobs(backend(), 0).ok());
      }
      EXPECT_TRUE(exists("korvel:archived:by_created:complete"));
      EXPECT_EQ(number(Command("ZCARD").arg("korvel:archived:by_created:4")), kEach);
    }
    for (JobStatus status : statuses) {
      const std::string name = fmt::format("status {}{}", job_status_code(status), written_before ? ", backfilled" : "");
      // The newest first, id ascending among equal times.
      for (const auto& [offset, first] : std::vector<std::pair<int64_t, int>>{{0, 1998}, {50, 1948}}) {
        Result<std::vector<Job>> page = std::vector<Job>{};
        const size_t read = documents_read([&] { page = list_jobs(backend(), by_status(status), 10, offset); });
        Ids expected;
        for (int i = first; static_cast<int64_t>(expected.size()) < 10; i -= 2) {
          expected.push_back(id_of(status, i));
          expected.push_back(id_of(status, i + 1));
        }
        EXPECT_EQ(ids_of(page), expected) << name << ", offset " << offset;
        EXPECT_LE(read, static_cast<size_t>(offset) + 20) << name << ", offset " << offset;
      }
      Result<std::vector<Job>> after = std::vector<Job>{};
      const records::KeysetCursor cursor{500, id_of(status, 998)};
      const size_t read = documents_read([&] { after = list_jobs_after(backend(), by_status(status), 4, cursor); });
      EXPECT_EQ(ids_of(after), (Ids{id_of(status, 997), id_of(status, 996), id_of(status, 995), id_of(status, 994)}))
          << name;
      EXPECT_LE(read, 8u) << name;
    }
  }
  // A deleted archived job leaves its status's index.
  EXPECT_EQ(*storage::purge_completed(storage(), 1'000'000 - 9), kEach - 10);
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:archived:by_created:2")), 10);
  EXPECT_EQ(ids_of(list_jobs(backend(), by_status(JobStatus::Complete), 3, 0)),
            (Ids{id_of(JobStatus::Complete, 8), id_of(JobStatus::Complete, 9), id_of(JobStatus::Complete, 6)}));
}

// Opening a store written before the status indexes reads a bounded share of its archive however
// large it is; the maintenance pass enters the rest, and a later open only asks whether it has.
TEST_F(RedisJobReadsTest, OpeningAStoreWrittenBeforeTheStatusIndexesReadsABoundedShareOfIt) {
  constexpr int kEach = 1500;
  for (JobStatus status : kFinished) {
    redis::Pipeline p;
    for (int i = 0; i < kEach; ++i) {
      Job settled = finished(fmt::format("s{}-{:05}", job_status_code(status), i), status, 1000 + i);
      pipe_archive_job(backend(), p, settled, JobStatus::Running, settled.write_json());
    }
    ASSERT_TRUE(p.run(raw()).ok());
  }
  drop_status_indexes();
  const std::optional<std::string> url = testing::redis_url_for_tests();
  ASSERT_TRUE(url);
  std::optional<Result<redis::Store>> opened;
  const size_t read = documents_read([&] { opened.emplace(connect(*url, "korvel:")); });
  ASSERT_TRUE(opened && opened->ok()) << opened->error().to_string();
  EXPECT_LE(read, 2 * kOpenBackfillBudget) << "of " << kFinished.size() * kEach << " archived jobs";
  EXPECT_FALSE(exists("korvel:archived:by_created:complete"));

  for (int pass = 0; pass < 10 && !exists("korvel:archived:by_created:complete"); ++pass) {
    ASSERT_TRUE(expire_pending_jobs(**opened, 0).ok());
  }
  ASSERT_TRUE(exists("korvel:archived:by_created:complete"));
  for (JobStatus status : kFinished) {
    EXPECT_EQ(number(Command("ZCARD").arg(archived_by_created_key(backend(), status))), kEach) << job_status_code(status);
  }
  const std::vector<Ids> later = commands_of([&] { opened.emplace(connect(*url, "korvel:")); });
  ASSERT_TRUE(opened->ok());
  for (const Ids& words : later) EXPECT_TRUE(words.front() != "SSCAN" && words.front() != "MGET") << fmt::format("{}", fmt::join(words, " "));
  EXPECT_EQ(std::count_if(later.begin(), later.end(), [](const Ids& w) { return w.front() == "EXISTS"; }), 1);
}

// The listings of each finished status list every job once, in order (offset and keyset pages),
// before the backfill of its index, while it runs, and paged across its end.
TEST_F(RedisJobReadsTest, FinishedStatusListingsListEveryJobOnceWhileTheirIndexIsBackfilled) {
  constexpr int kEach = 300;
  constexpr int64_t kSize = 40;
  const auto id_of = [](JobStatus status, int i) { return fmt::format("s{}-{:05}", job_status_code(status), i); };
  // Two jobs a time, the newest created settled first.
  for (JobStatus status : kFinished) {
    redis::Pipeline p;
    for (int i = 0; i < kEach; ++i) {
      Job settled = finished(id_of(status, i), status, 1'000'000 - i);
      settled.created_at = 1 + i / 2;
      pipe_archive_job(backend(), p, settled, JobStatus::Running, settled.write_json());
    }
    ASSERT_TRUE(p.run(raw()).ok());
  }
  drop_status_indexes();
  // Offset pages: the newest first, id ascending among equal times; keyset pages: id descending.
  const auto expected = [&](JobStatus status, bool keyset) {
    Ids ids;
    for (int i = kEach - 2; i >= 0; i -= 2) {
      ids.push_back(id_of(status, keyset ? i + 1 : i));
      ids.push_back(id_of(status, keyset ? i : i + 1));
    }
    return ids;
  };
  // Pages of each kind, from where the last of `listed` ended, up to `pages` of them or a short one.
  struct Listed {
    Ids offset;
    Ids keyset;
  };
  const auto read_pages = [&](JobStatus status, Listed& listed, int pages) {
    for (int page = 0; page < pages; ++page) {
      const Ids next = ids_of(list_jobs(backend(), by_status(status), kSize, static_cast<int64_t>(listed.offset.size())));
      listed.offset.insert(listed.offset.end(), next.begin(), next.end());
      if (static_cast<int64_t>(next.size()) < kSize) break;
    }
    for (int page = 0; page < pages; ++page) {
      std::optional<records::KeysetCursor> cursor;
      if (!listed.keyset.empty()) {
        Result<std::optional<Job>> last = storage::get_job(storage(), listed.keyset.back(), std::nullopt);
        EXPECT_TRUE(last.ok() && last->has_value());
        if (!last.ok() || !last->has_value()) return;
        cursor = records::KeysetCursor{(*last)->created_at, (*last)->id};
      }
      const Ids next = ids_of(list_jobs_after(backend(), by_status(status), kSize, cursor));
      listed.keyset.insert(listed.keyset.end(), next.begin(), next.end());
      if (static_cast<int64_t>(next.size()) < kSize) break;
    }
  };
  const auto check = [&](const std::string& phase, const std::array<Listed, kFinished.size()>& listed) {
    for (size_t s = 0; s < kFinished.size(); ++s) {
      EXPECT_EQ(listed[s].offset, expected(kFinished[s], false)) << phase << ", status " << job_status_code(kFinished[s]);
      EXPECT_EQ(listed[s].keyset, expected(kFinished[s], true)) << phase << ", status " << job_status_code(kFinished[s]);
    }
  };
  const auto whole = [&](const std::string& phase) {
    std::array<Listed, kFinished.size()> listed;
    for (size_t s = 0; s < kFinished.size(); ++s) read_pages(kFinished[s], listed[s], kEach);
    check(phase, listed);
  };
  whole("before the backfill");

  ASSERT_TRUE(advance_archived_by_created(raw(), backend(), kEach + 1).ok());
  EXPECT_FALSE(exists("korvel:archived:by_created:complete"));
  EXPECT_EQ(number(Command("ZCARD").arg(archived_by_created_key(backend(), kFinished.front()))), kEach);
  EXPECT_EQ(number(Command("ZCARD").arg(archived_by_created_key(backend(), kFinished.back()))), 0);
  whole("while the backfill runs");

  std::array<Listed, kFinished.size()> across;
  for (size_t s = 0; s < kFinished.size(); ++s) read_pages(kFinished[s], across[s], 3);
  for (int step = 0; step < 20 && !exists("korvel:archived:by_created:complete"); ++step) {
    ASSERT_TRUE(advance_archived_by_created(raw(), backend(), kEach).ok());
  }
  ASSERT_TRUE(exists("korvel:archived:by_created:complete"));
  for (size_t s = 0; s < kFinished.size(); ++s) read_pages(kFinished[s], across[s], kEach);
  check("across the end of the backfill", across);
  whole("after the backfill");
}

// An archived job settled at a time before its created_at (the clock of the worker that settled it
// behind the enqueuer's) keeps its place among the newest: a listing that reads the archive from the
// latest settled down does not stop before it.
TEST_F(RedisJobReadsTest, AnArchivedJobSettledBeforeItsCreationKeepsItsPlace) {
  Job top = finished("top", JobStatus::Complete, 10'001);
  top.created_at = 10'000;
  archived_job(top);
  for (int i = 1; i <= 40; ++i) {
    Job older = finished(fmt::format("old{}", i), JobStatus::Complete, 1'000 + i);
    older.created_at = i;
    archived_job(older);
  }
  Job late = finished("late", JobStatus::Complete, 5);
  late.created_at = 20'000;
  archived_job(late);
  EXPECT_EQ(ids_of(list_jobs(backend(), {}, 1, 0)), Ids{"late"});
  EXPECT_EQ(ids_of(list_jobs(backend(), {}, 2, 0)), (Ids{"late", "top"}));
  EXPECT_EQ(ids_of(list_jobs_after(backend(), {}, 1, std::nullopt)), Ids{"late"});
}

// A listing reads a stored job without decoding its payload, yet passes over every job whose
// payload the decoder refuses, as a read by id does, and lists one whose payload it takes.
TEST_F(RedisJobReadsTest, ListingsPassOverJobsWhosePayloadDoesNotDecode) {
  const std::string written = job("x", 10).write_json();
  const std::string field = "\"payload\":[";
  const size_t from = written.find(field) + field.size();
  const std::string head = written.substr(0, from);
  const std::string tail = written.substr(written.find(']', from));
  const std::vector<std::pair<std::string, bool>> payloads = {
      {"", true}, {"0,255,7", true}, {"256", false}, {"1,007", false}, {"1,,2", false}, {"-1", false},
      {"1.5", false}, {"1,", false}, {"\"a\"", false}, {"1000", false},
  };
  for (const auto& [payload, listed] : payloads) {
    send(Command("FLUSHDB"));
    send(Command("SET").arg("korvel:job:x").arg(head + payload + tail));
    send(Command("ZADD").arg("korvel:jobs:all").arg(-10).arg("x"));
    EXPECT_EQ(ids_of(list_jobs(backend(), {}, 10, 0)), listed ? Ids{"x"} : Ids{}) << payload;
    EXPECT_EQ(storage::get_job(storage(), "x", std::nullopt).ok(), listed) << payload;
  }
}

TEST_F(RedisJobReadsTest, CountsComeFromTheIndexesOrFromTheNamespacesDocuments) {
  EXPECT_EQ(*stats(backend(), std::nullopt), QueueStats{});
  EXPECT_TRUE(stats_all_queues(backend(), std::nullopt)->empty());
  live_job(job("p1", 1));
  live_job(job("p2", 1, "ns", "a:b"));
  Job running = job("r1", 1, "ns");
  running.status = JobStatus::Running;
  live_job(running);
  send(Command("SMOVE").arg("korvel:jobs:status:0").arg("korvel:jobs:status:1").arg("r1"));
  archived_job(finished("c1", JobStatus::Complete, 5));
  Job only_archived = finished("x1", JobStatus::Dead, 5, "ns");
  only_archived.queue = "old";
  archived_job(only_archived);
  // A live document that says Complete is not counted by the server-side counts.
  Job odd = job("odd", 1);
  odd.status = JobStatus::Complete;
  send(Command("SET").arg("korvel:job:odd").arg(odd.write_json()));

  EXPECT_EQ(*stats(backend(), std::nullopt), (QueueStats{2, 1, 1, 0, 1, 0}));
  EXPECT_EQ(*stats(backend(), "ns"), (QueueStats{1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(*stats_by_queue(backend(), "default", std::nullopt), (QueueStats{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(*stats_by_queue(backend(), "default", "ns"), (QueueStats{0, 1, 0, 0, 0, 0}));
  auto all = stats_all_queues(backend(), std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at("a:b"), (QueueStats{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(all->at("old"), (QueueStats{0, 0, 0, 0, 1, 0}));
  auto scoped = stats_all_queues(backend(), "ns");
  ASSERT_TRUE(scoped.ok());
  EXPECT_EQ(scoped->size(), 3u);
  EXPECT_EQ(scoped->at("default"), (QueueStats{0, 1, 0, 0, 0, 0}));

  EXPECT_EQ(*count_pending_in_namespace(backend(), std::nullopt, JobStatus::Pending), 1);
  EXPECT_EQ(*count_pending_in_namespace(backend(), "ns", JobStatus::Running), 1);
  EXPECT_EQ(*count_pending_by_queue(backend(), "a:b"), 1);
  EXPECT_EQ(*count_running_by_task(backend(), "task", std::nullopt), 1);
  EXPECT_EQ(*count_running_by_task(backend(), "task", "ns"), 1);
  EXPECT_EQ(*count_running_by_task(backend(), "task", "other"), 0);
  send(Command("DEL").arg("korvel:job:r1"));
  EXPECT_EQ(*count_running_by_task(backend(), "task", "ns"), 0);
  EXPECT_EQ(*count_running_by_task(backend(), "task", std::nullopt), 1);
}

TEST_F(RedisJobReadsTest, ArchiveSweepAndPurgeAreStrictAtTheCutoff) {
  for (auto [id, status, at] : {std::tuple{"early", JobStatus::Complete, 999}, {"at", JobStatus::Dead, 1000},
                                {"cancelled", JobStatus::Cancelled, 10}}) {
    Job j = finished(id, status, at);
    j.result.reset();
    live_job(j);
    send(Command("SMOVE").arg("korvel:jobs:status:0").arg("korvel:jobs:status:" + std::to_string(job_status_code(status))).arg(id));
  }
  Job never = finished("no-time", JobStatus::Complete, std::nullopt);
  never.result.reset();
  live_job(never);
  send(Command("SMOVE").arg("korvel:jobs:status:0").arg("korvel:jobs:status:2").arg("no-time"));

  EXPECT_EQ(*storage::archive_old_jobs(storage(), 1000), 2);
  EXPECT_TRUE(exists("korvel:archived:early"));
  EXPECT_TRUE(exists("korvel:archived:cancelled"));
  EXPECT_TRUE(exists("korvel:job:at"));
  EXPECT_TRUE(exists("korvel:job:no-time"));
  EXPECT_EQ(number(Command("SISMEMBER").arg("korvel:archived:status:2").arg("early")), 1);
  EXPECT_EQ(*storage::archive_old_jobs(storage(), 1000), 0);

  Job unique = finished("u", JobStatus::Complete, 500);
  unique.unique_key = "k";
  archived_job(unique);
  send(Command("SET").arg("korvel:jobs:unique:-:k").arg("u"));
  send(Command("RPUSH").arg("korvel:job_errors:u").arg("e"));
  archived_job(finished("kept", JobStatus::Complete, 1000));
  archived_job(finished("dead", JobStatus::Dead, 1));
  EXPECT_EQ(*storage::purge_completed(storage(), 1000), 2);  // early and u
  EXPECT_FALSE(exists("korvel:archived:u"));
  EXPECT_FALSE(exists("korvel:jobs:unique:-:k"));
  EXPECT_FALSE(exists("korvel:job_errors:u"));
  EXPECT_TRUE(exists("korvel:archived:kept"));
  EXPECT_TRUE(exists("korvel:archived:dead"));
}

TEST_F(RedisJobReadsTest, ArchiveListingsPageByNamespaceAndReadPastVanishedDocuments) {
  archived_job(finished("a", JobStatus::Complete, 10));
  archived_job(finished("b", JobStatus::Complete, 20, "ns"));
  archived_job(finished("c", JobStatus::Dead, 30));
  archived_job(finished("d", JobStatus::Complete, 40, "ns"));
  send(Command("DEL").arg("korvel:archived:c"));  // a vanished document behind its index entry

  EXPECT_EQ(ids_of(storage::list_archived(storage(), 2, 0, std::nullopt)), (Ids{"d"}));
  EXPECT_EQ(ids_of(storage::list_archived(storage(), 10, -1, std::nullopt)), (Ids{"d", "b", "a"}));
  EXPECT_EQ(ids_of(storage::list_archived(storage(), 1, 1, "ns")), (Ids{"b"}));
  EXPECT_TRUE(ids_of(storage::list_archived(storage(), 0, 0, std::nullopt)).empty());
  EXPECT_EQ(ids_of(storage::list_archived_after(storage(), 2, std::nullopt, std::nullopt)), (Ids{"d", "b"}));
  EXPECT_EQ(ids_of(storage::list_archived_after(storage(), 1, records::KeysetCursor{40, "d"}, std::nullopt)), (Ids{"b"}));
  EXPECT_EQ(ids_of(storage::list_archived_after(storage(), 2, std::nullopt, "ns")), (Ids{"d", "b"}));
  EXPECT_TRUE(ids_of(storage::list_archived_after(storage(), 0, std::nullopt, std::nullopt)).empty());
  auto lean = storage::list_archived(storage(), 1, 0, std::nullopt);
  ASSERT_TRUE(lean.ok());
  EXPECT_TRUE(lean->front().payload.empty());
  EXPECT_FALSE(lean->front().result);
}

// Archive listings over more jobs than one read of the index takes come out whole and in order.
TEST_F(RedisJobReadsTest, ArchiveListingsReadTheIndexInPagesAndMissNothingAcrossThem) {
  Ids newest_first;
  Ids in_ns;
  for (int i = 0; i < 1203; ++i) {
    const std::string id = fmt::format("j{:04d}", i);
    const bool scoped = i % 3 == 0;
    archived_job(finished(id, JobStatus::Complete, i, scoped ? std::optional<std::string>("ns") : std::nullopt));
    if (i % 97 == 5) {
      send(Command("DEL").arg("korvel:archived:" + id));  // a vanished document behind its index entry
      continue;
    }
    newest_first.insert(newest_first.begin(), id);
    if (scoped) in_ns.insert(in_ns.begin(), id);
  }
  constexpr int64_t kAll = 10'000'000;
  EXPECT_EQ(ids_of(storage::list_archived(storage(), kAll, 0, std::nullopt)), newest_first);
  EXPECT_EQ(ids_of(storage::list_archived(storage(), kAll, 0, "ns")), in_ns);
  EXPECT_EQ(ids_of(storage::list_archived(storage(), 200, 120, "ns")), Ids(in_ns.begin() + 120, in_ns.begin() + 320));
  // Without a namespace the offset counts index ranks, a vanished document's among them (j0005).
  EXPECT_EQ(ids_of(storage::list_archived(storage(), 10, 1190, std::nullopt)),
            (Ids{"j0012", "j0011", "j0010", "j0009", "j0008", "j0007", "j0006", "j0004", "j0003"}));
  EXPECT_EQ(ids_of(storage::list_archived_after(storage(), kAll, std::nullopt, "ns")), in_ns);
}

TEST_F(RedisJobReadsTest, RetentionCountHonoursResultTimesToLive) {
  Job protected_job = finished("ttl-running", JobStatus::Complete, 100);
  protected_job.result_ttl_ms = 100000;
  archived_job(protected_job);
  Job expired = finished("ttl-out", JobStatus::Complete, 100);
  expired.result_ttl_ms = 10;
  archived_job(expired);
  archived_job(finished("old", JobStatus::Complete, 100));
  archived_job(finished("new", JobStatus::Complete, 5000));
  EXPECT_EQ(*count_archived_older_than(backend(), std::nullopt, 1000), 1u);
  EXPECT_EQ(*count_archived_older_than(backend(), 1000, 1000), 2u);
  EXPECT_EQ(*count_archived_older_than(backend(), 1000, 110), 1u);  // the TTL ends at 110, not before it
}

// The archive sweep and the retention count over stores of thousands of jobs read their sets
// and indexes a page at a time, the sweep scanning the sets it moves jobs out of: the results are
// those of the small stores above, and no command reads a whole set or passes over members it
// has already read. Many archived jobs share one time, so pages split runs of equal scores.
TEST_F(RedisJobReadsTest, ArchiveSweepAndRetentionCountReadLargeStoresInPages) {
  constexpr int kEach = 900;
  redis::Pipeline p;
  for (int i = 0; i < 3 * kEach; ++i) {
    const JobStatus status = std::array{JobStatus::Complete, JobStatus::Dead, JobStatus::Cancelled}[i % 3];
    Job live = finished(fmt::format("live{:05d}", i), status, i % 2 == 0 ? 100 : 5000);
    pipe_insert_job(backend(), p, live, live.write_json(), {});
  }
  for (int i = 0; i < 3 * kEach; ++i) {
    Job old = finished(fmt::format("old{:05d}", i), JobStatus::Complete, 100);
    if (i % 3 == 0) old.result_ttl_ms = 100000;  // still kept at 1000
    if (i % 3 == 1) old.result_ttl_ms = 10;      // due since 110
    pipe_archive_job(backend(), p, old, JobStatus::Running, old.write_json());
  }
  for (int i = 0; i < kEach; ++i) {
    Job recent = finished(fmt::format("new{:05d}", i), JobStatus::Complete, 5000);
    pipe_archive_job(backend(), p, recent, JobStatus::Running, recent.write_json());
  }
  ASSERT_TRUE(p.run(raw()).ok());

  expect_bounded_reads(commands_of([&] {
    EXPECT_EQ(*count_archived_older_than(backend(), std::nullopt, 1000), static_cast<uint64_t>(kEach));
    EXPECT_EQ(*count_archived_older_than(backend(), 1000, 1000), static_cast<uint64_t>(2 * kEach));
  }));

  send(Command("CONFIG").arg("RESETSTAT"));
  EXPECT_EQ(*storage::archive_old_jobs(storage(), 1000), 3 * kEach / 2);
  auto info = raw().query(Command("INFO").arg("commandstats"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(std::string(*info->view().text()).find("cmdstat_smembers:"), std::string::npos);
  for (int i = 0; i < 3 * kEach; ++i) {
    const std::string id = fmt::format("live{:05d}", i);
    ASSERT_EQ(exists("korvel:archived:" + id), i % 2 == 0) << id;
    ASSERT_EQ(exists("korvel:job:" + id), i % 2 != 0) << id;
  }
  EXPECT_EQ(*storage::archive_old_jobs(storage(), 1000), 0);
}

// The purge of stale execution claims over more claims than one page, many of one time: each
// claim without a settle deadline ahead goes, the others stay, and every read is bounded.
TEST_F(RedisJobReadsTest, ExecutionClaimPurgeReadsTheIndexInPages) {
  constexpr int kClaims = 1500;
  const int64_t ahead = clock::now_ms() + 600'000;
  redis::Pipeline p;
  for (int i = 0; i < kClaims; ++i) {
    const std::string id = fmt::format("c{:05d}", i);
    p.add(Command("SET").arg("korvel:exec_claim:" + id).arg("w:1.1"), true);
    p.add(Command("ZADD").arg("korvel:exec_claims:by_time").arg(i < kClaims - 100 ? 100 : 5000).arg(id), true);
    if (i % 3 == 0) p.add(Command("SET").arg("korvel:claim_settle:" + id).arg(ahead), true);
  }
  ASSERT_TRUE(p.run(raw()).ok());
  expect_bounded_reads(commands_of([&] {
    EXPECT_EQ(*storage::purge_execution_claims(storage(), 1000), (kClaims - 100) * 2 / 3);
  }));
  for (int i = 0; i < kClaims; ++i) {
    const std::string id = fmt::format("c{:05d}", i);
    ASSERT_EQ(exists("korvel:exec_claim:" + id), i % 3 == 0 || i >= kClaims - 100) << id;
  }
  EXPECT_EQ(*storage::purge_execution_claims(storage(), 1000), 0);
}

TEST_F(RedisJobReadsTest, BulkCancelsEndPendingJobsAndTheirDependents) {
  const int64_t now = clock::now_ms();
  Job expiring = job("exp", 1);
  expiring.expires_at = now - 1;
  live_job(expiring);
  Job at_now = job("at-now", 1);
  at_now.expires_at = now;
  live_job(at_now);
  live_job(job("waits", 2), {"exp"});
  Job other_ns = job("other-ns", 3, "ns", "q");
  live_job(other_ns);
  Job running = job("run", 4, std::nullopt, "q");
  running.status = JobStatus::Running;
  live_job(running);
  send(Command("SMOVE").arg("korvel:jobs:status:0").arg("korvel:jobs:status:1").arg("run"));
  send(Command("SADD").arg("korvel:jobs:status:0").arg("gone"));

  std::vector<size_t> batches;
  auto expired = storage::expire_pending_jobs_listed(storage(), now, [&](const std::vector<Job>& b) {
    batches.push_back(b.size());
    EXPECT_EQ(b.front().error, "expired");
  });
  ASSERT_TRUE(expired.ok()) << expired.error().to_string();
  EXPECT_EQ(*expired, 1u);
  EXPECT_EQ(batches, std::vector<size_t>{1});
  auto waits = storage::get_job(storage(), "waits", std::nullopt);
  ASSERT_TRUE(waits.ok() && waits->has_value());
  EXPECT_EQ((*waits)->status, JobStatus::Cancelled);
  EXPECT_EQ((*waits)->error, "dependency cancelled: exp");
  EXPECT_EQ(number(Command("ZCARD").arg("korvel:queue:default:pending")), 1);  // at-now alone
  EXPECT_TRUE(exists("korvel:job:at-now"));

  auto none = storage::revoke_task(storage(), "nothing");
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(*none, 0u);
  auto purged = storage::purge_queue(storage(), "q");
  ASSERT_TRUE(purged.ok()) << purged.error().to_string();
  EXPECT_EQ(*purged, 1u);  // every namespace; the running job stays
  EXPECT_TRUE(exists("korvel:archived:other-ns"));
  EXPECT_TRUE(exists("korvel:job:run"));
  EXPECT_EQ(*storage::revoke_task(storage(), "task"), 1u);  // at-now
  EXPECT_EQ(*storage::expire_pending_jobs(storage(), now + 1), 0u);
  EXPECT_EQ((*storage::stats(storage(), std::nullopt)).pending, 1);  // the member without a document
}

TEST_F(RedisJobReadsTest, OrphanAndSettleListingsReadClaimsAndDeadlines) {
  const int64_t now = clock::now_ms();
  auto running = [&](const std::string& id, std::optional<std::string> ns, std::optional<int64_t> started) {
    Job j = job(id, 1, std::move(ns));
    j.status = JobStatus::Running;
    j.started_at = started;
    j.timeout_ms = 1000;
    live_job(j);
    send(Command("SMOVE").arg("korvel:jobs:status:0").arg("korvel:jobs:status:1").arg(id));
  };
  running("dead-owner", std::nullopt, now - 5000);
  running("live-owner", std::nullopt, now - 5000);
  running("no-claim", std::nullopt, now - 5000);
  running("colon", "ns", now);
  running("unstarted", std::nullopt, std::nullopt);
  running("settle-later", std::nullopt, now - 5000);
  running("settle-past", std::nullopt, now - 5000);
  send(Command("SET").arg("korvel:exec_claim:dead-owner").arg("w1:123.4"));
  send(Command("SET").arg("korvel:exec_claim:live-owner").arg("w2:123"));
  send(Command("SET").arg("korvel:exec_claim:colon").arg("host:9:123.1"));
  send(Command("SET").arg("korvel:claim_settle:settle-later").arg(std::to_string(now + 60000)));
  send(Command("SET").arg("korvel:claim_settle:settle-past").arg(std::to_string(now)));

  EXPECT_TRUE(ids_of(storage::list_orphaned_jobs(storage(), {}, std::nullopt)).empty());
  auto orphans = storage::list_orphaned_jobs(storage(), {"w2"}, std::nullopt);
  ASSERT_TRUE(orphans.ok());
  std::map<std::string, std::string> owners;
  for (const OrphanedJob& o : *orphans) owners[o.job.id] = o.worker_id;
  EXPECT_EQ(owners, (std::map<std::string, std::string>{{"dead-owner", "w1"}, {"colon", "host:9"}}));
  EXPECT_EQ(ids_of(storage::list_orphaned_jobs(storage(), {"w2"}, "ns")), (Ids{"colon"}));

  auto markers = storage::list_settle_markers(storage(), now, std::nullopt);
  ASSERT_TRUE(markers.ok()) << markers.error().to_string();
  std::map<std::string, bool> seen;
  for (const SettleMarker& m : *markers) seen[m.job.id] = m.deadline_passed;
  EXPECT_EQ(seen, (std::map<std::string, bool>{
                      {"dead-owner", false}, {"live-owner", false}, {"no-claim", false}, {"settle-past", true}}));
  EXPECT_TRUE(ids_of(storage::list_settle_markers(storage(), now, "ns")).empty());
}

}  // namespace
}  // namespace korvel::storage::redis_backend
