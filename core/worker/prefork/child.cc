#include "core/worker/prefork/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/relay/frame.h"
#include "core/relay/header.h"
#include "core/relay/limits.h"
#include "core/text/unicode.h"

extern char** environ;

namespace korvel::worker::prefork {

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Closes the descriptors it holds unless released.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open(std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = std::strerror(errno);
      return false;
    }
    read = fds[0];
    write = fds[1];
    return true;
  }
  int release_read() { return std::exchange(read, -1); }
  int release_write() { return std::exchange(write, -1); }
};

// The descriptor the child finds the read end of its lifeline at.
constexpr int kLifelineFd = 3;

// This process's environment with the variables the pool sets for each child in place of any
// inherited ones: the claim owner (when there is one), the pid of the worker the child dies with
// and the descriptor of its lifeline.
std::vector<std::string> child_environment(const SpawnConfig& config) {
  static constexpr std::string_view kOwner = "KORVEL_CLAIM_OWNER=";
  static constexpr std::string_view kParent = "KORVEL_PREFORK_PARENT=";
  static constexpr std::string_view kLifeline = "KORVEL_PREFORK_LIFELINE=";
  static constexpr std::string_view kPath = "KORVEL_PREFORK_PATH=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(kOwner) || entry.starts_with(kParent) || entry.starts_with(kLifeline) ||
        entry.starts_with(kPath)) {
      continue;
    }
    env.emplace_back(entry);
  }
  if (config.claim_owner) env.push_back(std::string(kOwner) + *config.claim_owner);
  if (config.import_path) env.push_back(std::string(kPath) + *config.import_path);
  env.push_back(fmt::format("{}{}", kParent, ::getpid()));
  env.push_back(fmt::format("{}{}", kLifeline, kLifelineFd));
  return env;
}


// How long a child whose output ended before its hello is given to exit, for its exit status.
constexpr std::chrono::milliseconds kEndedWait{2000};

// The text of a child's start failure frame; none for any other line.
std::optional<std::string> start_failure_of(std::string_view line) {
  auto doc = relay::parse_header(line);
  if (!doc.ok()) return std::nullopt;
  relay::HeaderFields f(doc.value());
  if (f.text("type") != "start_failed") return std::nullopt;
  std::string error = f.text("error");
  if (f.error()) return fmt::format("sent a start failure without its text ({})", *f.error());
  return error;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      pidfd_(std::exchange(o.pidfd_, -1)),
      lifeline_(std::exchange(o.lifeline_, -1)),
      reaped_(o.reaped_),
      status_(o.status_) {
  o.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill();
    wait();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (lifeline_ >= 0) ::close(lifeline_);
}

void ChildProcess::kill() {
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    return;
  }
#endif
  if (!reaped_) (void)::kill(pid_, SIGKILL);
}

bool ChildProcess::try_wait() {
  if (reaped_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  if (r == pid_) status_ = status;
  reaped_ = true;  // reaped now, or the check failed (the child is not ours to wait for)
  return true;
}

void ChildProcess::wait() {
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_) status_ = status;
    reaped_ = true;
  }
}

void ChildProcess::wait_deadline(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (!try_wait()) {
    if (std::chrono::steady_clock::now() - start >= limit) {
      kill();
      wait();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(100, limit.count())));
  }
}

std::string ChildProcess::end_text() const {
  if (!reaped_) return "still running";
  if (WIFSIGNALED(status_)) return fmt::format("killed by signal {}", WTERMSIG(status_));
  if (WIFEXITED(status_)) return fmt::format("exit status {}", WEXITSTATUS(status_));
  return "ended";
}

std::string interpreter_from_env(const std::string& fallback) {
  const char* v = std::getenv("KORVEL_PYTHON");
  return v && text::is_valid_utf8(v) ? std::string(v) : fallback;
}

std::variant<SpawnedChild, std::string> spawn_child(const SpawnConfig& config) {
  std::string error;
  Pipe in, out, lifeline;
  if (!in.open(error) || !out.open(error) || !lifeline.open(error)) {
    return fmt::format("failed to spawn child: {}", error);
  }
  // The read end moves above the descriptors the child's are set from, so that none of those
  // dup2s overwrites it first and its own dup2 is never onto itself (which would leave it close-on-exec).
  if (lifeline.read <= kLifelineFd) {
    const int moved = ::fcntl(lifeline.read, F_DUPFD_CLOEXEC, kLifelineFd + 1);
    if (moved < 0) return fmt::format("failed to spawn child: {}", std::strerror(errno));
    ::close(std::exchange(lifeline.read, moved));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, lifeline.read, kLifelineFd);

  std::vector<std::string> args = {config.interpreter, "-m", "korvel.prefork", config.app_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(config);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Stop signals sent to the process group are the parent's: the child starts with them blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &stop_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, config.interpreter.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fmt::format("failed to spawn child: {}", std::strerror(rc));

  SpawnedChild child;
  child.process = std::make_unique<ChildProcess>(pid, open_pidfd(pid), lifeline.release_write());
  ::close(in.release_read());
  ::close(out.release_write());
  auto source = std::make_unique<relay::FdSource>(out.release_read(), true);
  relay::FdSource* raw_source = source.get();
  raw_source->set_deadline(std::chrono::steady_clock::now() + config.hello_timeout);
  child.reader = std::make_unique<relay::BufferedReader>(std::move(source), relay::kStreamBufferBytes);
  child.writer = std::make_unique<relay::BufferedWriter>(std::make_unique<relay::FdSink>(in.release_write(), true),
                                                         relay::kStreamBufferBytes);

  // From here a failure drops `child`, whose process handle kills and reaps the child.
  auto line = relay::read_header_line(*child.reader);
  if (line.ok()) {
    if (std::optional<std::string> failure = start_failure_of(line.value())) return "child " + *failure;
  }
  using FirstFrame = relay::Framed<relay::Frame<relay::ExecutorMessage>>;
  FirstFrame first = line.ok() ? relay::read_frame_after(*child.reader, line.value()) : FirstFrame(line.error());
  raw_source->set_deadline(std::nullopt);
  if (!first.ok()) {
    std::string error = fmt::format("child handshake failed: {}", first.error().to_string());
    if (first.error().kind == relay::ProtocolErrorKind::PeerClosed) {
      // Its output ended before its hello: it is ending (its status says how), or a wrapper closed
      // what it was given.
      const auto until = std::chrono::steady_clock::now() + kEndedWait;
      while (!child.process->try_wait() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (child.process->reaped()) {
        error += fmt::format(" (the child ended before its hello: {}; its standard error says why)",
                             child.process->end_text());
      }
    }
    return error;
  }
  const auto* hello = std::get_if<relay::Hello>(&first.value().message);
  if (!hello) return std::string("child sent a non-hello frame before the handshake completed");

  relay::HelloAck ack{"prefork", relay::kProtocolVersion, {std::string(relay::kCapLease)}};
  if (config.relay_steps) ack.capabilities.emplace_back(relay::kCapSteps);
  if (auto st = relay::write_scheduler_message(*child.writer, ack, {})) {
    return fmt::format("failed to acknowledge child handshake: {}", st->to_string());
  }
  if (hello->protocol_version != relay::kProtocolVersion) {
    return fmt::format(
        "child speaks worker protocol {}, we speak {} (child is {} {}; check KORVEL_PYTHON points at the same install)",
        hello->protocol_version, relay::kProtocolVersion, hello->sdk, hello->version);
  }
  child.steps = relay::has_capability(hello->capabilities, relay::kCapSteps);
  child.lease = relay::has_capability(hello->capabilities, relay::kCapLease);
  return child;
}

}  // namespace korvel::worker::prefork
