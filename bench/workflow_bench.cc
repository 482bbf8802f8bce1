// Workflow submission beside the bare enqueue it is built on, on SQLite and (with a URL) PostgreSQL:
// submitting a 100-step DAG (a chain, and a fan-in of 99 steps into one) against one gated batch
// enqueue of 100 jobs carrying the same number of dependency rows. A batch cannot name its own
// jobs, so its jobs depend on 99 jobs stored beforehand (job i on anchor i-1 for the chain, the
// last job on all 99 for the fan-in). Each figure is the median of the repeats, both sides in one
// run on one database.
//
// Usage: korvel_bench_workflow [postgres url] [repeats]   (default repeats: 25)
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "core/quota_gate/quota_gate.h"
#include "core/storage/storage.h"
#include "core/workflow/store.h"
#include "core/workflow/submit.h"

namespace {

using namespace korvel;
using bench::fail;
using bench::request;
using bench::timed;

constexpr int kSteps = 100;

enum class Shape { Chain, FanIn };

workflow::WorkflowSubmission submission(Shape shape) {
  workflow::WorkflowGraph g;
  workflow::WorkflowSubmission s;
  s.name = shape == Shape::Chain ? "chain" : "fan_in";
  s.version = 1;
  s.queue_default = "default";
  s.default_timeout_ms = 300000;
  s.default_max_retries = 3;
  for (int i = 0; i < kSteps; ++i) {
    const std::string name = "s" + std::to_string(i);
    (void)g.add_node(name);
    if (shape == Shape::Chain && i > 0) (void)g.add_edge("s" + std::to_string(i - 1), name);
    if (shape == Shape::FanIn && i == kSteps - 1) {
      for (int p = 0; p < kSteps - 1; ++p) (void)g.add_edge("s" + std::to_string(p), name);
    }
    s.step_metadata[name].task_name = "bench.task";
    s.node_payloads[name] = Bytes(64, static_cast<uint8_t>(i));
  }
  const std::string doc = g.write_document();
  s.dag_data = Bytes(doc.begin(), doc.end());
  return s;
}

std::vector<NewJob> batch(Shape shape, const std::vector<std::string>& anchors) {
  std::vector<NewJob> jobs;
  for (int i = 0; i < kSteps; ++i) {
    NewJob j = request(i);
    if (shape == Shape::Chain && i > 0) j.depends_on = {anchors[static_cast<size_t>(i - 1)]};
    if (shape == Shape::FanIn && i == kSteps - 1) j.depends_on = anchors;
    jobs.push_back(std::move(j));
  }
  return jobs;
}

double median_ms(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2] * 1000.0;
}

void run(const char* backend, const storage::Storage& st, int repeats) {
  auto store = workflow::open(st, std::nullopt);
  if (!store.ok()) fail("open the workflow store", store.error());
  std::vector<std::string> anchors;
  for (int i = 0; i < kSteps - 1; ++i) {
    auto j = quota_gate::enqueue_gated(st, request(i));
    if (!j.ok()) fail("anchor", j.error());
    anchors.push_back(j->id);
  }
  for (Shape shape : {Shape::Chain, Shape::FanIn}) {
    const workflow::WorkflowSubmission s = submission(shape);
    std::vector<double> submit_s, batch_s;
    for (int r = 0; r < repeats; ++r) {
      submit_s.push_back(timed([&] {
        auto out = workflow::submit(*store, st, s);
        if (auto* e = std::get_if<workflow::SubmitError>(&out)) {
          std::fprintf(stderr, "submit: %s\n", workflow::submit_error_text(*e).c_str());
          std::exit(1);
        }
      }));
      std::vector<NewJob> jobs = batch(shape, anchors);
      batch_s.push_back(timed([&] {
        auto out = quota_gate::enqueue_batch_gated(st, std::move(jobs));
        if (!out.ok()) fail("enqueue_batch_gated", out.error());
      }));
    }
    const double sub = median_ms(submit_s), bat = median_ms(batch_s);
    std::printf("%-10s %-7s submit %8.2f ms   batch enqueue %8.2f ms   ratio %5.2fx\n", backend,
                shape == Shape::Chain ? "chain" : "fan-in", sub, bat, sub / bat);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 25;
  char dir[] = "/tmp/korvel-wf-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  {
    auto st = storage::open_sqlite(std::string(dir) + "/bench.db", true);
    if (!st.ok()) fail("open sqlite", st.error());
    run("sqlite", *st, repeats);
  }
  if (argc > 1) {
    const std::string schema = "bench_workflow_" + std::to_string(::getpid());
    auto st = storage::open_postgres(argv[1], schema, 4, true);
    if (!st.ok()) fail("open postgres", st.error());
    run("postgres", *st, repeats);
    auto conn = std::get<storage::PostgresBackend>(st->backend).sql().checkout();
    if (conn.ok()) (void)(*conn)->execute_text("DROP SCHEMA \"" + schema + "\" CASCADE");
  }
  (void)std::system(("rm -rf " + std::string(dir)).c_str());
  return 0;
}
