/*
 * Builds a list of named samples, each pairing a label with a callable that renders jobs
 * statements when it is handed a dialect. Nothing is rendered while the list is built, so the
 * callables own, copy or build what they use, or refer to file-level constants. An entry normally
 * goes through single; those that yield several statements or set backend flags in place are
 * written out. Functions with optional arguments appear more than once, with different
 * combinations.
 */
#include "core/sql/statements/jobs.h"

namespace korvel::sql {
namespace {

// A job with every optional value, routed to a subscription.
Job sample_job(std::string id) {
  Job job;
  job.id = std::move(id);
  job.queue = "default";
  job.task_name = "sample.task";
  job.payload = {1, 2, 3};
  job.created_at = 1000;
  job.scheduled_at = 1000;
  job.max_retries = 3;
  job.timeout_ms = 30000;
  job.unique_key = "u";
  job.metadata = "{}";
  // Job has no topic or subscription field of its own; the routing travels inside this JSON, so
  // clearing notes gives an unrouted job.
  job.notes = R"({"topic":"t","subscription":"s"})";
  job.expires_at = 5000;
  job.result_ttl_ms = 60000;
  job.ns = "n";
  job.has_deps = true;
  job.debounce_key = "d";
  job.enqueued_by = "e";
  return job;
}

// Adapts a function that renders one statement to the list-returning callable a sample holds, with
// one() wrapping the result. f is moved into the closure and called afresh on each run, so one
// sample can be rendered for either dialect.
StatementSample single(std::string name, std::function<Result<Statement>(Dialect)> f) {
  return {std::move(name), [f = std::move(f)](Dialect d) { return one(f(d)); }};
}

// Both constants have static storage, so the lambdas below use them without a capture and still
// find them when they run after jobs_samples has returned. Two ids make the id lists render with
// more than one element.
const std::vector<std::string> kIds = {"a", "b"};
constexpr JobStatus kLive[] = {JobStatus::Pending, JobStatus::Running};

}  // namespace

std::vector<StatementSample> jobs_samples() {
  using S = JobStatus;
  // The two page samples share this filter. It is local to the function, so their lambdas capture
  // it by value; a reference would dangle once the list is returned.
  const JobListFilter every{S::Pending, "q", "t", "m", "e", 1, 2, "n"};
  std::vector<StatementSample> out;
  out.push_back(single("insert_into_jobs", [](Dialect d) {
    const Job job = sample_job("00000000-0000-7000-8000-000000000001");
    return insert_into_jobs(d, job_insert_row(job));
  }));
  // insert_into_jobs_batch already returns a list of statements, so this entry skips single and
  // one(). The jobs of the two insert samples have ids ending in 1, 2 and 3, so no two share an
  // id.
  out.push_back({"insert_into_jobs_batch", [](Dialect d) {
                   Job a = sample_job("00000000-0000-7000-8000-000000000002");
                   a.unique_key.reset();  // one live job per unique key and namespace
                   // The copy is taken after the key is cleared, so neither row carries one;
                   // copying first would leave b with the key u.
                   Job b = a;
                   b.id = "00000000-0000-7000-8000-000000000003";
                   b.notes.reset();
                   const JobInsertRow rows[] = {job_insert_row(a), job_insert_row(b)};
                   return insert_into_jobs_batch(d, rows);
                 }});
  out.push_back(single("update_jobs_set_scheduled_at",
                       [](Dialect d) { return update_jobs_set_scheduled_at(d, 5, "a"); }));
  out.push_back(single("update_jobs_set_scheduled_at_payload",
                       [](Dialect d) { return update_jobs_set_scheduled_at_payload(d, 5, {9}, "a"); }));
  // The status to write comes first and the status the job must still have comes last: this moves
  // job a from Pending to Running with a started_at of 5. The next sample does the same for
  // several ids at once.
  out.push_back(single("update_jobs_set_status_started_at", [](Dialect d) {
    return update_jobs_set_status_started_at(d, S::Running, 5, "a", S::Pending);
  }));
  out.push_back(single("update_jobs_set_status_started_at_by_ids_returning", [](Dialect d) {
    return update_jobs_set_status_started_at_by_ids_returning(d, S::Running, 5, {"a", "b"}, S::Pending);
  }));
  // Here the move runs the other way, from Running back to Pending. The braces follow the order in
  // the function's name: status, scheduled_at 5, then started_at, completed_at and error left
  // empty. The next two samples reuse these values, one adding a cancel_requested of false, the
  // other matching on id and namespace with no expected status.
  out.push_back(single("update_jobs_set_status_scheduled_at_started_at_completed_at_error_by_id_status",
                       [](Dialect d) {
                         return update_jobs_set_status_scheduled_at_started_at_completed_at_error_by_id_status(
                             d, {S::Pending, 5, {}, {}, {}}, "a", S::Running);
                       }));
  out.push_back(single("update_jobs_set_status_scheduled_at_started_at_completed_at_error_cancel_requested",
                       [](Dialect d) {
                         return update_jobs_set_status_scheduled_at_started_at_completed_at_error_cancel_requested(
                             d, {S::Pending, 5, {}, {}, {}}, false, "a", S::Running);
                       }));
  out.push_back(single("update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered", [](Dialect d) {
    return update_jobs_set_status_scheduled_at_started_at_completed_at_error_filtered(d, {S::Pending, 5, {}, {}, {}},
                                                                                     "a", "n");
  }));
  out.push_back(single("update_jobs_set_cancel_requested",
                       [](Dialect d) { return update_jobs_set_cancel_requested(d, true, "a", S::Running, "n"); }));
  out.push_back(
      single("update_jobs_set_progress", [](Dialect d) { return update_jobs_set_progress(d, 50, "a", "n"); }));
  out.push_back(single("update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error", [](Dialect d) {
    return update_jobs_set_status_scheduled_at_retry_count_started_at_completed_at_error(d, {}, "a", 0, "n");
  }));
  out.push_back(single("delete_from_jobs_by_id", [](Dialect d) { return delete_from_jobs_by_id(d, "a"); }));
  out.push_back(single("delete_from_jobs_by_ids", [](Dialect d) { return delete_from_jobs_by_ids(d, kIds); }));
  out.push_back(single("select_jobs_waiting_on", [](Dialect d) { return select_jobs_waiting_on(d, kIds); }));
  out.push_back(
      single("update_jobs_release_waiting_on", [](Dialect d) { return update_jobs_release_waiting_on(d, kIds); }));
  out.push_back(single("update_jobs_release_waiting", [](Dialect d) { return update_jobs_release_waiting(d, kIds); }));

  // The claim query appears several times because its arguments vary in kind: with or without a
  // namespace, in the default or the newest-first order, and with no task filter, an only list or
  // an except list.
  out.push_back(single("select_jobs_claim_candidates", [](Dialect d) {
    return select_jobs_claim_candidates(d, "q", S::Pending, 5, "n", false, 100);
  }));
  out.push_back(single("select_jobs_claim_candidates_newest_first", [](Dialect d) {
    return select_jobs_claim_candidates(d, "q", S::Pending, 5, std::nullopt, true, 100);
  }));
  out.push_back(single("select_jobs_claim_candidates_of_tasks", [](Dialect d) {
    return select_jobs_claim_candidates(d, "q", S::Pending, 5, "n", false, 100, TaskFilter::only({"t", "u"}));
  }));
  // The except filter is rendered twice: here with one name, no namespace and newest first, and
  // below with two names, a namespace and the default order.
  out.push_back(single("select_jobs_claim_candidates_but_tasks", [](Dialect d) {
    return select_jobs_claim_candidates(d, "q", S::Pending, 5, std::nullopt, true, 100, TaskFilter::except({"t"}));
  }));
  out.push_back(single("select_jobs_claim_candidates_but_tasks_in_namespace", [](Dialect d) {
    return select_jobs_claim_candidates(d, "q", S::Pending, 5, "n", false, 100, TaskFilter::except({"t", "u"}));
  }));
  out.push_back(single("select_jobs_task_names", [](Dialect d) { return select_jobs_task_names(d); }));
  out.push_back(single("select_jobs_marks_by_task_names_status", [](Dialect d) {
    return select_jobs_marks_by_task_names_status(d, {"t", "u"}, S::Pending, 64);
  }));
  out.push_back(single("select_jobs_claim_head", [](Dialect d) {
    return select_jobs_claim_head(d, "q", S::Pending, 5, "n");
  }));
  out.push_back(single("select_jobs_claim_keys_by_id", [](Dialect d) { return select_jobs_claim_keys_by_id(d, 32); }));
  // One sample yields two statements, first without a namespace and then with one. The return type
  // is spelled out because the body ends in a plain vector while the macro may return an error.
  // The trailing false and true leave SQLite out and PostgreSQL in.
  out.push_back({"select_jobs_due_bands",
                 [](Dialect) -> Result<std::vector<Statement>> {
                   std::vector<Statement> both;
                   for (const std::optional<std::string>& ns : {std::optional<std::string>(), std::optional<std::string>("n")}) {
                     KORVEL_ASSIGN_OR_RETURN(Statement s, select_jobs_due_bands("q", S::Pending, 5, ns));
                     both.push_back(std::move(s));
                   }
                   return both;
                 },
                 false, true});
  out.push_back({"select_jobs_claim_keys_by_id_with_head",
                 [](Dialect) { return one(select_jobs_claim_keys_by_id_with_head("q", S::Pending, 5, "n", 33)); }, false,
                 true});
  // Unlike the claim samples above, this one passes a trailing band, 3, and it is switched off for
  // SQLite even though the function takes a dialect.
  out.push_back({"select_jobs_claim_candidates_of_a_band",
                 [](Dialect d) {
                   return one(select_jobs_claim_candidates(d, "q", S::Pending, 5, "n", false, 100,
                                                           TaskFilter::only({"t"}), 3));
                 },
                 false, true});
  out.push_back(single("select_jobs_debounce_matches",
                       [](Dialect d) { return select_jobs_debounce_matches(d, "k", S::Pending, "n"); }));
  out.push_back(single("select_jobs_rows_by_id", [](Dialect d) { return select_jobs_rows_by_id(d, "a"); }));
  out.push_back(single("select_jobs_rows_by_id_for_share", [](Dialect d) { return select_jobs_rows_by_id_for_share(d, "a"); }));
  out.push_back(single("select_jobs_rows_by_id_status",
                       [](Dialect d) { return select_jobs_rows_by_id_status(d, "a", S::Running, "n"); }));
  out.push_back(single("select_jobs_rows_by_status_expires_at_notnull_expires_at", [](Dialect d) {
    return select_jobs_rows_by_status_expires_at_notnull_expires_at(d, S::Pending, 5);
  }));
  out.push_back(single("select_jobs_summary_by_status_queue",
                       [](Dialect d) { return select_jobs_summary_by_status_queue(d, S::Pending, "q"); }));
  out.push_back(single("select_jobs_summary_by_status_task_name",
                       [](Dialect d) { return select_jobs_summary_by_status_task_name(d, S::Pending, "t"); }));
  out.push_back(single("select_jobs_summary_by_statuses_completed_before", [](Dialect d) {
    return select_jobs_summary_by_statuses_completed_before(d, {S::Dead, S::Cancelled}, 5);
  }));
  out.push_back(single("select_jobs_namespace_by_id", [](Dialect d) { return select_jobs_namespace_by_id(d, "a"); }));
  out.push_back(single("select_jobs_cancel_requested_namespace_by_id",
                       [](Dialect d) { return select_jobs_cancel_requested_namespace_by_id(d, "a"); }));
  out.push_back(single("select_jobs_status_retry_count_namespace_by_id",
                       [](Dialect d) { return select_jobs_status_retry_count_namespace_by_id(d, "a"); }));
  // The function takes no dialect and so has just one form. single leaves the backend flags at
  // their defaults, so the sample is held in a local to clear sqlite before it is moved into the
  // list.
  StatementSample locking = single("select_jobs_status_retry_count_namespace_by_id_for_update", [](Dialect) {
    return select_jobs_status_retry_count_namespace_by_id_for_update("a");
  });
  locking.sqlite = false;
  out.push_back(std::move(locking));

  out.push_back(single("select_jobs_count_by_queue_status",
                       [](Dialect d) { return select_jobs_count_by_queue_status(d, "q", S::Pending); }));
  out.push_back(single("select_jobs_count_by_id_status",
                       [](Dialect d) { return select_jobs_count_by_id_status(d, kIds, S::Complete); }));
  out.push_back(single("select_jobs_min_created_at_by_subscription",
                       [](Dialect d) { return select_jobs_min_created_at_by_subscription(d, S::Pending); }));
  out.push_back(single("select_jobs_count_by_subscription_status",
                       [](Dialect d) { return select_jobs_count_by_subscription_status(d, kLive); }));
  // The grouped counts come in two shapes: by status with four filter choices (none, queue,
  // namespace, both), and by queue and status with two (none, namespace). Each choice is a
  // separate function, so each needs its own entry.
  out.push_back(single("select_jobs_status_count_id_all_grouped",
                       [](Dialect d) { return select_jobs_status_count_id_all_grouped(d); }));
  out.push_back(single("select_jobs_status_count_id_by_queue_grouped",
                       [](Dialect d) { return select_jobs_status_count_id_by_queue_grouped(d, "q"); }));
  out.push_back(single("select_jobs_status_count_id_by_namespace_grouped",
                       [](Dialect d) { return select_jobs_status_count_id_by_namespace_grouped(d, "n"); }));
  out.push_back(single("select_jobs_status_count_id_by_queue_namespace_grouped",
                       [](Dialect d) { return select_jobs_status_count_id_by_queue_namespace_grouped(d, "q", "n"); }));
  out.push_back(single("select_jobs_queue_status_count_id_all_grouped",
                       [](Dialect d) { return select_jobs_queue_status_count_id_all_grouped(d); }));
  out.push_back(single("select_jobs_queue_status_count_id_by_namespace_grouped",
                       [](Dialect d) { return select_jobs_queue_status_count_id_by_namespace_grouped(d, "n"); }));

  out.push_back(single("select_jobs_running_timed_out",
                       [](Dialect d) { return select_jobs_running_timed_out(d, 5, "n"); }));
  // The same filter goes through both ways of paging: with two plain numbers, 10 and 20, and after
  // a cursor made of 5 and c.
  out.push_back(single("select_jobs_page", [every](Dialect d) { return select_jobs_page(d, every, 10, 20); }));
  out.push_back(single("select_jobs_page_after",
                       [every](Dialect d) { return select_jobs_page_after(d, every, JobCursor{5, "c"}, 10); }));
  out.push_back(single("select_jobs_summary_by_ids_status",
                       [](Dialect d) { return select_jobs_summary_by_ids_status(d, kIds, S::Running, "n"); }));
  out.push_back(single("select_jobs_rows_by_ids_status",
                       [](Dialect d) { return select_jobs_rows_by_ids_status(d, kIds, S::Pending, "n"); }));
  // std::nullopt renders the form without a namespace, where the two id-list reads before it pass
  // n.
  out.push_back(single("select_jobs_rows_by_ids_status_for_update", [](Dialect d) {
    return select_jobs_rows_by_ids_status_for_update(d, kIds, S::Running, std::nullopt);
  }));
  out.push_back(single("select_jobs_rows_by_unique_key_live",
                       [](Dialect d) { return select_jobs_rows_by_unique_key_live(d, "u", "n"); }));
  out.push_back(single("select_jobs_count_by_status_namespace",
                       [](Dialect d) { return select_jobs_count_by_status_namespace(d, S::Pending, std::nullopt); }));
  out.push_back(single("select_jobs_count_by_task_name_status",
                       [](Dialect d) { return select_jobs_count_by_task_name_status(d, "t", S::Running, "n"); }));
  return out;
}

}  // namespace korvel::sql
