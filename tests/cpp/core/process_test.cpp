#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/cancellation.hpp"

namespace bc {
namespace {

using namespace std::chrono_literals;

ProcessRequest shell(std::string script) {
  ProcessRequest job;
  job.program = "/bin/sh";
  job.args = {"-c", std::move(script)};
  return job;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Whether `pid` has ended: gone, or a zombie waiting for its new parent.
// Killing is asynchronous, so this waits (generously) for it to happen.
bool ended(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True when this process has no child left unreaped.
bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bc_proc_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

TEST(Process, CapturesBothStreamsAndStatus) {
  auto r = run_process(shell("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out_dropped + r->err_dropped, 0u);
  EXPECT_FALSE(r->success());
}

TEST(Process, DrainsLargeOutputOnBothPipesWithoutDeadlock) {
  // Far beyond a pipe's buffer on each stream at once, within the limit.
  auto r = run_process(shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
  EXPECT_TRUE(r->success());
}

TEST(Process, KeepsWholeLinesAtTheEndOfAnOversizedStream) {
  // 588,895 bytes of numbered lines on each stream, 1,000 bytes kept.
  auto job = shell("seq 1 100000; seq 1 100000 >&2");
  job.capture_limit = 1000;
  auto r = run_process(job);
  ASSERT_TRUE(r);
  for (auto [text, dropped] : {std::pair{r->out, r->out_dropped}, {r->err, r->err_dropped}}) {
    EXPECT_LE(text.size(), 1000u);
    EXPECT_GT(text.size(), 900u);
    EXPECT_EQ(text.size() + dropped, 588895u);
    EXPECT_TRUE(text.ends_with("\n99999\n100000\n"));
    // The first kept line is a whole number, the one after the last dropped.
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_EQ(std::to_string(100000 - std::count(text.begin(), text.end(), '\n') + 1), first);
  }
  EXPECT_TRUE(r->success());
}

TEST(Process, ReportsTheChildsOwnPeakMemory) {
  // The child's peak, not ours: a bare shell against one that touches 64 MiB.
  auto small = run_process(shell("true"));
  auto big = run_process(shell("exec python3 -c 'b = bytearray(64 << 20)'"));
  ASSERT_TRUE(small && big);
  EXPECT_GT(small->peak_rss_kb, 0);
  EXPECT_LT(small->peak_rss_kb, 32 * 1024);
  EXPECT_GT(big->peak_rss_kb, 64 * 1024);
}

TEST(Process, StdinIsNullByDefaultAndBytesWhenAsked) {
  auto r = run_process(shell("cat; echo done"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  auto job = shell("wc -c");
  job.input = ProcessRequest::Input::Bytes;
  job.input_bytes = std::string(300000, 'x');
  r = run_process(job);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "300000\n");
  EXPECT_FALSE(r->input_short);
}

TEST(Process, ChildClosingStdinEarlyStillAnswers) {
  // Far more than a pipe holds, so the write certainly meets the closed end.
  auto job = shell("exec 0<&-; echo closed; exit 4");
  job.input = ProcessRequest::Input::Bytes;
  job.input_bytes = std::string(4 << 20, 'x');
  auto r = run_process(job);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->input_short);
  EXPECT_EQ(r->out, "closed\n");
  EXPECT_EQ(r->exit_code, 4);
}

TEST(Process, ChildHasASessionOfItsOwn) {
  auto r = run_process(
      shell("exec python3 -c 'import os; print(os.getsid(0) == os.getpid() == os.getpgid(0))'"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "True\n");
}

TEST(Process, SignalAndStartErrors) {
  auto r = run_process(shell("kill -9 $$"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exit_code);
  EXPECT_EQ(r->signal, 9);
  EXPECT_FALSE(r->success());

  auto missing = run_captured("brindlecove-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_message(), "No such file or directory (os error 2)");

  ProcessRequest job;
  job.program = "brindlecove-no-such-tool";
  job.start_context = "failed to launch it";
  missing = run_process(job);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full_message(),
            "failed to launch it: No such file or directory (os error 2)");
  EXPECT_FALSE(missing.error().timed_out());
}

TEST(Process, TimeBoundEndsAndReaps) {
  auto job = shell("echo started; exec sleep 1000");
  job.time_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process(job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "sh did not finish within 0.3 s");
  // Callers tell a hung tool from a failed one by the mark, not the words.
  EXPECT_TRUE(r.error().timed_out());
  EXPECT_TRUE(Error::wrap(r.error(), "measure").timed_out());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100s);
  EXPECT_TRUE(no_children_left());

  // The setting scales every bound, an explicit one too; the name is the
  // caller's when given.
  ::setenv(std::string(kTimeoutScaleVariable).c_str(), "0.5", 1);
  job.time_limit = 200ms;
  job.name = "the tool";
  r = run_process(job);
  ::unsetenv(std::string(kTimeoutScaleVariable).c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "the tool did not finish within 0.1 s");
}

TEST(Process, ChildThatClosesItsPipesIsStillBounded) {
  auto job = shell("exec >&- 2>&- </dev/null; exec sleep 1000");
  job.time_limit = 300ms;
  auto r = run_process(job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "sh did not finish within 0.3 s");
}

TEST(Process, HelpersLeftBehindGoWithTheChild) {
  // The background sleep holds stdout open; it must neither keep us waiting
  // nor outlive the shell that started it.
  auto r = run_process(shell("sleep 1000 & echo $!"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success());
  const pid_t helper = std::stoi(r->out);
  EXPECT_TRUE(ended(helper));
}

// The check the cancellation tests install: true once `g_cancel_when`
// names an existing file.
std::filesystem::path g_cancel_when;
bool cancel_when_file_exists() {
  std::error_code ec;
  return std::filesystem::exists(g_cancel_when, ec) &&
         std::filesystem::file_size(g_cancel_when, ec) > 0;
}

TEST(Process, CancellationEndsTheWholeGroup) {
  TempDir dir;
  g_cancel_when = dir / "pid";
  CancellationScope scope(&cancel_when_file_exists);
  // A shell-wrapped tool: the shell waits on a sleep of its own.
  auto r = run_process(shell("sleep 1000 & echo $! > " + g_cancel_when.string() + "; wait"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "sh was interrupted");
  EXPECT_TRUE(ended(std::stoi(read_file(g_cancel_when))));
  EXPECT_TRUE(no_children_left());

  // Once cancelled, nothing more is started.
  auto next = run_process(shell("echo started > " + (dir / "second").string()));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().full_message(), "sh was interrupted");
  EXPECT_FALSE(std::filesystem::exists(dir / "second"));
}

TEST(Process, CancellationIsForTheScopesThreadToNotice) {
  TempDir dir;
  g_cancel_when = dir / "flag";
  std::ofstream(g_cancel_when) << "x";
  {
    CancellationScope scope(&cancel_when_file_exists);
    // Another thread never runs the check (it may not be safe there) ...
    bool other = true;
    std::thread([&] { other = cancellation_requested(); }).join();
    EXPECT_FALSE(other);
    // ... but sees the answer once the scope's thread got it.
    EXPECT_TRUE(cancellation_requested());
    std::thread([&] { other = cancellation_requested(); }).join();
    EXPECT_TRUE(other);
  }
  EXPECT_FALSE(cancellation_requested());
  auto r = run_process(shell("true"));
  EXPECT_TRUE(r && r->success());
}

TEST(Process, FailedWaitIsAnError) {
  // With SIGCHLD ignored the kernel reaps the child itself, so waiting for
  // it fails; the failure is reported, not a made-up exit status.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGCHLD, &ignore, &old);
  auto r = run_process(shell("exit 0"));
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "waiting for sh failed: No child processes (os error 10)");
}

// Lowers the open-file limit below what poll is asked to watch, once the
// child runs; poll then fails with EINVAL.
rlimit g_saved_files{};
bool lower_file_limit() {
  siginfo_t info{};
  const bool child_running = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  if (!child_running) return false;
  rlimit tight = g_saved_files;
  tight.rlim_cur = 1;
  ::setrlimit(RLIMIT_NOFILE, &tight);
  return false;
}

TEST(Process, FailedPollEndsAndReapsTheChild) {
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &g_saved_files), 0);
  Expected<ProcessResult> r = ProcessResult{};
  {
    CancellationScope scope(&lower_file_limit);
    r = run_process(shell("exec sleep 1000"));
  }
  ::setrlimit(RLIMIT_NOFILE, &g_saved_files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "waiting for sh failed: Invalid argument (os error 22)");
  EXPECT_TRUE(no_children_left());
}

TEST(ChildTimeBounds, KindsScaleAndText) {
  EXPECT_EQ(base_time_bound(ChildKind::Probe), 60s);
  EXPECT_EQ(base_time_bound(ChildKind::Measure), 30min);
  EXPECT_EQ(base_time_bound(ChildKind::Convert), 120min);
  ProcessRequest defaults;
  EXPECT_EQ(defaults.kind, ChildKind::Convert);

  struct Scale {
    const char* text;
    std::optional<double> value;
  } scales[] = {{"1", 1.0},
                {"2.5", 2.5},
                {"0.001", 0.001},
                {"1e2", 100.0},
                {"", std::nullopt},
                {"0", std::nullopt},
                {"-1", std::nullopt},
                {"inf", std::nullopt},
                {"nan", std::nullopt},
                {"0x10", std::nullopt},
                {"2 ", std::nullopt},
                {"1e999", std::nullopt}};
  for (const auto& s : scales) EXPECT_EQ(parse_timeout_scale(s.text), s.value) << s.text;

  EXPECT_EQ(scaled_time_bound(60s, 2.0), 120s);
  EXPECT_EQ(scaled_time_bound(60s, 1e-9), 1ms);
  EXPECT_GT(scaled_time_bound(120min, 1e300), std::chrono::hours(24 * 365 * 99));

  struct Text {
    std::chrono::milliseconds span;
    const char* text;
  } texts[] = {{1800s, "1800"}, {2500ms, "2.5"}, {60ms, "0.06"}, {1ms, "0.001"}, {0ms, "0"}};
  for (const auto& t : texts) EXPECT_EQ(seconds_text(t.span), t.text);
}

}  // namespace
}  // namespace bc
