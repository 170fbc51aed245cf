#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/cancellation.hpp"
#include "core/child_groups.hpp"
#include "core/output_tail.hpp"
#include "core/progress_scope.hpp"

extern char** environ;

namespace bc {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Best effort: a closed or full stderr must not stop the child's run.
void echo(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
using namespace std::chrono_literals;

// How often a wait looks at the cancellation check and the clock.
constexpr milliseconds kCheckInterval = 100ms;
// How long a group told to stop has before it is killed: enough for a
// runner to remove its staging files, short enough for Ctrl-C to feel prompt.
constexpr milliseconds kStopGrace = 500ms;
// How long the pipes may stay open after the child exited: a helper that
// escaped the group (a daemon in a session of its own) must not keep us.
constexpr milliseconds kLinger = 1000ms;

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read.fd = fds[0];
    write.fd = fds[1];
    return 0;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  int status = posix_spawn_file_actions_init(&actions);
  SpawnActions() = default;
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (status == 0) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  int status = posix_spawnattr_init(&attr);
  SpawnAttributes() = default;
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (status == 0) posix_spawnattr_destroy(&attr);
  }
};

int prepare_actions(const ProcessRequest& job, const Pipe& in, const Pipe& out, const Pipe& err,
                    posix_spawn_file_actions_t* a) {
  int rc = 0;
  if (job.input == ProcessRequest::Input::Null) {
    rc = posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
  } else if (job.input == ProcessRequest::Input::Bytes) {
    rc = posix_spawn_file_actions_adddup2(a, in.read.fd, 0);
  }
  if (rc == 0 && job.capture_output) {
    rc = posix_spawn_file_actions_adddup2(a, out.write.fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(a, err.write.fd, 2);
  } else if (rc == 0 && job.output_to_stderr) {
    rc = posix_spawn_file_actions_adddup2(a, 2, 1);
  }
  return rc;
}

int prepare_attributes(posix_spawnattr_t* attr) {
  // A process that ignores SIGPIPE or SIGXFSZ (Python does) would pass that
  // on, and a thread may block signals; tools get what a shell gives them.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&none);
  // A session of its own: no controlling terminal (a tool that would write
  // to /dev/tty writes to its pipes instead, and the terminal's Ctrl-C is
  // ours to handle), and a process group we can end as a whole.
  const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
  int rc = posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(attr, flags);
  return rc;
}

// Blocks SIGPIPE on this thread while we write to a child that may close
// its stdin early, and swallows a pending one before unblocking.
class PipeSignalGuard {
 public:
  explicit PipeSignalGuard(bool active) : active_(active) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    if (active_) pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalGuard() {
    if (!active_) return;
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  bool active_;
  sigset_t set_, old_;
};

// A started child, the leader of its own process group. On every way out
// it has been ended with its group and reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) { list_child_group(pid_); }
  ~Child() {
    if (finished_) return;
    signal_group(SIGKILL);
    (void)reap(nullptr, nullptr);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // 0, with `exited` telling whether the leader has exited (it is left
  // unreaped, so that its group number stays ours), or an errno.
  int poll_exit(bool& exited) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // Somebody else reaped it (SIGCHLD ignored, or a waitpid(-1) elsewhere).
      if (errno == ECHILD) gone_ = true;
      return errno;
    }
    exited = info.si_pid == pid_;
    return 0;
  }

  void signal_group(int sig) {
    if (!gone_) ::kill(-pid_, sig);
  }

  // Asks the group to stop, gives the leader a short grace, then kills it.
  void end_group() {
    signal_group(SIGTERM);
    const auto until = Clock::now() + kStopGrace;
    milliseconds pause = 1ms;
    bool exited = false;
    while (Clock::now() < until && poll_exit(exited) == 0 && !exited) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, milliseconds(20));
    }
    signal_group(SIGKILL);
  }

  // 0 or an errno. The group leaves the list first: once reaped, its number
  // may be given to a stranger.
  int reap(int* status, rusage* usage) {
    unlist_child_group(pid_);
    finished_ = true;
    if (gone_) return ECHILD;
    int ignored = 0;
    while (::wait4(pid_, status != nullptr ? status : &ignored, 0, usage) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    return 0;
  }

 private:
  pid_t pid_;
  bool gone_ = false;
  bool finished_ = false;
};

std::string child_name(const ProcessRequest& job) {
  if (!job.name.empty()) return job.name;
  size_t slash = job.program.rfind('/');
  return slash == std::string::npos ? job.program : job.program.substr(slash + 1);
}

}  // namespace

Expected<ProcessResult> run_process(const ProcessRequest& job) {
  const std::string name = child_name(job);
  auto wait_failed = [&](int e) {
    return fail("waiting for " + name + " failed: " + system_error_text(e));
  };
  auto start_failed = [&](int e) {
    if (job.start_context.empty()) return fail(system_error_text(e));
    return fail_with(Error(system_error_text(e)), job.start_context);
  };
  if (cancellation_requested()) return fail(name + " was interrupted");
  const milliseconds bound = scaled_time_bound(job.time_limit.value_or(base_time_bound(job.kind)),
                                               timeout_scale_from_env());

  Pipe in, out, err;
  if (job.input == ProcessRequest::Input::Bytes) {
    if (int e = in.open()) return start_failed(e);
  }
  if (job.capture_output) {
    if (int e = out.open()) return start_failed(e);
    if (int e = err.open()) return start_failed(e);
  }

  SpawnActions actions;
  if (actions.status != 0) return start_failed(actions.status);
  if (int e = prepare_actions(job, in, out, err, &actions.actions)) return start_failed(e);
  SpawnAttributes attributes;
  if (attributes.status != 0) return start_failed(attributes.status);
  if (int e = prepare_attributes(&attributes.attr)) return start_failed(e);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(job.program.c_str()));
  for (const auto& s : job.args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  guard_child_groups();
  pid_t pid = -1;
  if (int e = ::posix_spawnp(&pid, job.program.c_str(), &actions.actions, &attributes.attr,
                             argv.data(), environ))
    return start_failed(e);
  Child child(pid);

  in.read.reset();
  out.write.reset();
  err.write.reset();

  ProcessResult result;
  OutputTail out_tail(job.capture_limit), err_tail(job.capture_limit);
  size_t written = 0;
  if (job.input == ProcessRequest::Input::Bytes && job.input_bytes.empty()) in.write.reset();
  if (in.write.fd >= 0) ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);
  PipeSignalGuard pipe_guard(in.write.fd >= 0);

  const auto started = Clock::now();
  const auto deadline = started + bound;
  std::optional<Clock::time_point> exited_at;
  milliseconds pause = 1ms;  // while every pipe is closed and the child runs on
  char buf[65536];
  for (;;) {
    if (!exited_at) {
      bool exited = false;
      if (int e = child.poll_exit(exited)) return wait_failed(e);
      if (!exited && cancellation_requested()) {
        child.end_group();
        (void)child.reap(nullptr, nullptr);
        return fail(name + " was interrupted");
      }
      if (!exited && Clock::now() >= deadline) {
        child.end_group();
        (void)child.reap(nullptr, nullptr);
        return std::unexpected(
            Error(name + " did not finish within " + seconds_text(bound) + " s").mark_timed_out());
      }
      if (exited) {
        exited_at = Clock::now();
        // Helpers it left running go with it; what anyone wrote before is
        // still in the pipes.
        child.signal_group(SIGKILL);
        if (in.write.fd >= 0) {
          result.input_short = true;
          in.write.reset();
        }
      }
    }
    progress_tick();
    const bool open = out.read.fd >= 0 || err.read.fd >= 0 || in.write.fd >= 0;
    if (exited_at && (!open || Clock::now() >= *exited_at + kLinger)) break;

    const auto limit = exited_at ? *exited_at + kLinger : deadline;
    auto left = std::chrono::duration_cast<milliseconds>(limit - Clock::now()) + 1ms;
    left = std::clamp(left, 0ms, open ? kCheckInterval : pause);
    if (!open) pause = std::min(pause * 2, kCheckInterval);

    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.read.fd >= 0) idx_out = n, fds[n++] = {out.read.fd, POLLIN, 0};
    if (err.read.fd >= 0) idx_err = n, fds[n++] = {err.read.fd, POLLIN, 0};
    if (in.write.fd >= 0) idx_in = n, fds[n++] = {in.write.fd, POLLOUT, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return wait_failed(errno);
    }
    if (ready == 0) continue;
    auto drain = [&](int idx, Fd& fd, OutputTail& sink, int stream) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(std::string_view(buf, static_cast<size_t>(got)));
        if (job.echo_to_stderr) echo(std::string_view(buf, static_cast<size_t>(got)));
        if (job.on_output) job.on_output(stream, std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out.read, out_tail, 1);
    drain(idx_err, err.read, err_tail, 2);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put =
          ::write(in.write.fd, job.input_bytes.data() + written, job.input_bytes.size() - written);
      if (put > 0) {
        written += static_cast<size_t>(put);
        if (written == job.input_bytes.size()) in.write.reset();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        result.input_short = true;
        in.write.reset();
      }
    }
  }

  int status = 0;
  rusage usage{};
  if (int e = child.reap(&status, &usage)) return wait_failed(e);
  result.peak_rss_kb = usage.ru_maxrss;
  result.wall_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.out = out_tail.take();
  result.out_dropped = out_tail.dropped();
  result.err = err_tail.take();
  result.err_dropped = err_tail.dropped();
  return result;
}

Expected<ProcessResult> run_captured(const std::string& program,
                                     const std::vector<std::string>& args) {
  ProcessRequest job;
  job.program = program;
  job.args = args;
  job.kind = ChildKind::Probe;
  return run_process(job);
}

}  // namespace bc
