// `RiDevuz` retention views: the preview of what a retention purge would delete now
// (`dry_run_retention`, the interpreter lock released around the counting) and the windows the
// elected cleaner last published for the queue's namespace (`effective_retention`, lock held).
// Both answer with JSON text.
#include "core/clock/clock.h"
#include "core/json/write.h"
#include "core/log/log.h"
#include "core/retention/windows.h"
#include "core/storage/control.h"
#include "core/storage/retention.h"
#include "python/binding/args.h"
#include "python/queue/queue.h"

namespace korvel::py_queue {

namespace {

using binding::ModuleState;

// The 0 is the number of required arguments, which makes `retention` optional.
constexpr auto kDryRunRetention = binding::params("RiDevuz.dry_run_retention()", 0, "retention");
constexpr std::string_view kRetentionLogTarget = "korvel_core::scheduler::retention";

// The preview document: one compact object, keys in their fixed order.
std::string preview_document(const EffectiveRetention& policy, const storage::RetentionCounts& counts) {
  // The text is appended piece by piece, so the order of these statements is the key order of the
  // document. Strings go through the JSON writer for quoting and escaping.
  std::string out = "{\"enabled\":";
  out += policy.enabled ? "true" : "false";
  out += ",\"defaulted\":";
  out += policy.defaulted ? "true" : "false";
  out += ",\"namespace\":";
  json::write_string(out, policy.ns);
  out += ",\"reference_time\":";
  json::write_int(out, policy.reported_at);
  out += ",\"windows\":";
  out += policy.windows.write_json();
  const std::pair<const char*, int64_t> per_table[] = {
      {"archived_jobs", counts.archived_jobs}, {"dead_letter", counts.dead_letter}, {"task_logs", counts.task_logs},
      {"task_metrics", counts.task_metrics},   {"job_errors", counts.job_errors},
  };
  // The separator doubles as the opening brace: the first pass writes '{' and later ones ','.
  // Counts of 2 and 0 thus begin as {"archived_jobs":2,"dead_letter":0. The list is never empty,
  // so the closing brace after the loop has its partner.
  char sep = '{';
  out += ",\"counts\":";
  for (const auto& [table, count] : per_table) {
    out += sep;
    json::write_string(out, table);
    out += ':';
    json::write_int(out, count);
    sep = ',';
  }
  out += "},\"total\":";
  json::write_int(out, counts.total());
  out += '}';
  return out;
}

// `explicit_config` and `single_window` as effective_windows takes them. Runs without the
// interpreter lock.
Result<std::string> preview(const Queue& q, const std::optional<RetentionConfig>& explicit_config,
                            std::optional<int64_t> single_window) {
  // One clock reading serves the policy, the cutoffs and the count, so they all describe the same
  // instant. With separate readings, rows could be counted against cutoffs that do not fit the
  // reported policy.
  const int64_t now = clock::now_ms();
  const EffectiveRetention policy = retention::effective_retention(explicit_config, single_window, q.ns, now);
  // A storage failure returns from here as an error result, so no partial document is produced.
  KORVEL_ASSIGN_OR_RETURN(const storage::RetentionCounts counts,
                          storage::dry_run_retention(q.storage, retention::retention_cutoffs(policy.windows, now), now));
  return preview_document(policy, counts);
}

// Works in two phases: the argument is turned into native entries and then a configuration while
// the interpreter lock is held, because both steps may raise; only then is the lock released for
// the count.
PyObject* dry_run_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return binding::guard(self, [&]() -> PyObject* {
    binding::Args a(kDryRunRetention);
    if (!a.bindOrRaise(args, nargsf, kwnames)) return nullptr;
    return with_queue(self, [&](const Queue& q, ModuleState&) -> PyObject* {
      std::optional<RetentionEntries> entries;
      // An omitted argument skips the conversion and leaves `entries` without a value, which later
      // selects the queue's own settings.
      if (a.given(0) && !retention_entriesOrRaise(a[0], &entries)) {
        binding::add_note_to_raised("while processing 'retention'");
        return nullptr;
      }
      std::optional<RetentionConfig> candidate;
      if (!retention_from_entriesOrRaise(entries, &candidate)) return nullptr;
      // Candidate windows (an empty map included) replace the queue's own configuration and its
      // single window alike.
      const bool given = entries.has_value();
      std::string document;
      // The choice rests on whether entries were given, not on how many: an empty map still counts
      // as given. Passing no single window with the candidate keeps the queue's `result_ttl_ms`
      // out of that preview. The captures by reference hold because the call finishes before this
      // scope ends.
      Result<std::string> result = binding::without_gil(
          [&] { return given ? preview(q, candidate, std::nullopt) : preview(q, q.retention, q.result_ttl_ms); });
      // The error becomes a Python exception only here, once the interpreter lock is held again.
      if (!binding::valueOrRaise(std::move(result), &document)) return nullptr;
      return binding::to_pythonOrRaise(document);
    });
  });
}

// Reads the document stored in the settings under a key derived from the namespace. Only that read
// gives up the interpreter lock; parsing and rewriting run with it held. A failed read raises,
// while an absent or unparseable document gives None.
PyObject* effective_retention(PyObject* self, PyObject*) {
  return binding::guard(self, [&]() -> PyObject* {
    return with_queue(self, [](const Queue& q, ModuleState&) -> PyObject* {
      std::optional<std::string> stored;
      if (!binding::valueOrRaise(binding::without_gil([&] {
                                   return storage::get_setting(q.storage, retention::effective_retention_key(q.ns));
                                 }),
                                 &stored)) {
        return nullptr;
      }
      if (!stored) Py_RETURN_NONE;
      Result<EffectiveRetention> published = EffectiveRetention::read_json(*stored);
      if (!published.ok()) {
        const CoreError& error = published.error();
        // A malformed document is logged and then treated like an absent one, so the caller gets
        // no exception. The JSON error is preferred when there is one, as it describes the parse
        // failure itself.
        KORVEL_LOG_WARN(kRetentionLogTarget, "published retention document for {} is unparseable: {}",
                        q.ns.value_or("default"),
                        error.json_error() != nullptr ? error.json_error()->to_string() : error.to_string());
        Py_RETURN_NONE;
      }
      // The parsed value is written out again, so callers get this build's form of the document
      // and not the stored text byte for byte.
      return binding::to_pythonOrRaise(published.value().write_json());
    });
  });
}

}  // namespace

// The entries hold pointers to functions and string literals, which live as long as the program,
// so they can be returned and copied by value.
std::vector<PyMethodDef> retention_methods() {
  return {
      binding::method_noargs("effective_retention", effective_retention,
                             "effective_retention($self)\n--\n\nThe retention windows the elected cleaner last "
                             "published for this\nqueue's namespace, as a JSON document, or ``None`` if no worker "
                             "has\nswept yet. See ``BINDING_CONTRACT.md``."),
      binding::method_fastcall(
          "dry_run_retention", dry_run_retention,
          "dry_run_retention($self, retention=None)\n--\n\nCount what a retention purge would delete right now, "
          "without deleting\nanything. Returns the preview as a JSON document. See\n``BINDING_CONTRACT.md``.\n\n"
          "With no `retention` argument the preview uses this queue's configured (or\ndefault-recommended) "
          "windows. Passing candidate windows previews those\ninstead \u2014 so an operator can size a window "
          "before setting it, without\nreconfiguring a worker. An explicit empty map previews a disabled policy."),
  };
}

}  // namespace korvel::py_queue
