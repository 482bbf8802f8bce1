// One prefork child process: starting it (the interpreter with "-m", "korvel.prefork" and the app
// path, standard input and output on close-on-exec pipes, standard error inherited), the hello
// handshake, and the process handle the pool kills and reaps it through.
//
// The handle signals the child only through its process descriptor (pidfd); where the kernel has
// none it signals by process id, and only while the child is known not to have been reaped, so a
// recycled id is never hit. It also holds the only write end of the child's lifeline: a pipe whose
// read end the child watches and ends with (see `spawn_child`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/relay/stream.h"

namespace korvel::worker::prefork {

class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd, int lifeline) : pid_(pid), pidfd_(pidfd), lifeline_(lifeline) {}
  // Kills and reaps a child that was never reaped, so no zombie stays behind; then ends its lifeline.
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL; errors (the child already gone) are ignored.
  void kill();
  // Whether the child has ended, reaping it when it just did (a failing check counts as ended).
  bool try_wait();
  // Waits for the child to end and reaps it.
  void wait();
  // Waits at most `limit` (checking every 100 ms), then kills and reaps it.
  void wait_deadline(std::chrono::milliseconds limit);
  bool reaped() const { return reaped_; }
  // "exit status N", "killed by signal N", or "still running".
  std::string end_text() const;

 private:
  pid_t pid_;
  int pidfd_;     // -1 where the kernel gives none
  int lifeline_;  // the write end of the child's lifeline; -1 once closed
  bool reaped_ = false;
  int status_ = 0;
};

struct SpawnConfig {
  std::string interpreter;
  std::string app_path;
  std::optional<std::string> claim_owner;  // KORVEL_CLAIM_OWNER of the child; removed when none
  bool relay_steps = false;                // offer "steps" in the hello_ack
  std::chrono::milliseconds hello_timeout{30000};
  std::optional<std::string> import_path = std::nullopt;  // KORVEL_PREFORK_PATH of the child; removed when none
};

struct SpawnedChild {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<relay::BufferedReader> reader;  // the child's standard output
  std::unique_ptr<relay::BufferedWriter> writer;  // the child's standard input
  bool steps = false;                             // the hello claimed "steps"
  bool lease = false;                             // the hello claimed "lease"
};

// Starts one child and greets it: reads its hello (waiting at most `hello_timeout`), answers with
// the hello_ack, then checks its protocol version. Any failure after the start kills and reaps the
// child and returns the error text. The child starts with SIGINT and SIGTERM blocked: stop signals
// sent to the whole process group are its parent's to act on (`korvel.prefork` sets them aside, then
// unblocks them). The child's descriptor KORVEL_PREFORK_LIFELINE (3) is the read end of a pipe
// whose only write end the returned process handle holds (close-on-exec here, so no other process
// this one starts holds it): `korvel.prefork` has the kernel kill the child once that pipe ends,
// when this process ends however it ends or when the handle goes, and ends before its hello when
// the pipe has ended already. Whatever runs between this process and the child (a KORVEL_PYTHON
// wrapper that does not exec), a child never runs on after its worker was killed.
// KORVEL_PREFORK_PARENT holds this process's pid, for the child's messages, and
// KORVEL_PREFORK_PATH the import path the child imports its app with (`korvel.prefork`).
//
// A child that cannot load its app sends {"type":"start_failed","error":<text>} in place of its
// hello and exits; the error returned then is "child " followed by that text. A child that ends
// before any frame gives the handshake error with how it ended.
std::variant<SpawnedChild, std::string> spawn_child(const SpawnConfig& config);

// The interpreter children are started with: KORVEL_PYTHON when set to UTF-8 text (an empty value
// included), else `fallback` ("python" is looked up on the search path when a child starts).
std::string interpreter_from_env(const std::string& fallback = "python");

}  // namespace korvel::worker::prefork
