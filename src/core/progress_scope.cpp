/*
 * Ties one ProgressDisplay to the thread that opens a ProgressScope, publishing it through
 * process-wide atomics so that work at any depth can reach it through current_progress. Opening
 * under the mutex succeeds only when no display is registered already. ProgressStep begins a step
 * when it is made, forwards updates through show, and ends the step with its final state when it
 * goes, so steps nest the way the objects do.
 */
#include "core/progress_scope.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/pending_file.hpp"

namespace bc {
namespace {

std::mutex g_scope_mutex;  // opening and closing only
std::atomic<ProgressDisplay*> g_display{nullptr};
std::atomic<std::thread::id> g_owner{};

void write_stderr(std::string_view bytes) {
  // Nowhere to report a failing stderr: the progress is lost.
  (void)write_all(bytes, [](const char* data, size_t size) { return ::write(2, data, size); });
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

size_t terminal_width() {
  winsize size{};
  // Asks the terminal on fd 2 for its columns first, then tries COLUMNS if it parses to a value
  // from 1 to 9999, and otherwise uses 80.
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const long n = std::strtol(columns, nullptr, 10);
    if (n > 0 && n < 10000) return static_cast<size_t>(n);
  }
  return 80;
}

void open_scope(std::unique_ptr<ProgressDisplay>& display) {
  std::lock_guard lock(g_scope_mutex);
  // A later scope frees its own display, so its destructor finds it null and leaves the registered
  // scope alone.
  if (g_display.load() != nullptr) {
    display.reset();
    return;
  }
  g_owner = std::this_thread::get_id();
  g_display = display.get();
}

}  // namespace

ProgressMode progress_mode_here(bool wanted) {
  if (!wanted) return ProgressMode::Off;
  const char* setting = std::getenv(kProgressVariable);
  return progress_mode(setting ? std::optional<std::string_view>(setting) : std::nullopt,
                       ::isatty(2) == 1);
}

ProgressScope::ProgressScope(ProgressMode mode)
    : display_(
          std::make_unique<ProgressDisplay>(mode, write_stderr, steady_seconds, terminal_width())) {
  open_scope(display_);
}

ProgressScope::ProgressScope(ProgressMode mode, ProgressDisplay::Writer write)
    : display_(std::make_unique<ProgressDisplay>(mode, std::move(write), steady_seconds)) {
  open_scope(display_);
}

ProgressScope::~ProgressScope() {
  if (!display_) return;
  std::lock_guard lock(g_scope_mutex);
  g_display = nullptr;
  g_owner = std::thread::id{};
}

ProgressDisplay* current_progress() {
  ProgressDisplay* display = g_display.load(std::memory_order_acquire);
  // Other threads get null even while a scope is open, because the display is not thread-safe.
  if (display == nullptr || g_owner.load(std::memory_order_acquire) != std::this_thread::get_id())
    return nullptr;
  return display;
}

ProgressStep::ProgressStep(StepProgress start)
    : state_(std::move(start)), display_(current_progress()) {
  if (display_ != nullptr) id_ = display_->begin(state_);
}

ProgressStep::~ProgressStep() {
  if (display_ != nullptr) display_->end(id_, outcome_, &state_);
}

void ProgressStep::show() {
  if (display_ != nullptr) display_->update(id_, state_);
}

void progress_tick() {
  if (ProgressDisplay* display = current_progress()) display->tick();
}

void write_progress_line(LineSink& sink, std::string_view line) {
  ProgressDisplay* display = current_progress();
  // Outside a scope the mode is decided again from the environment variable and the terminal test.
  const ProgressMode mode = display ? display->mode() : progress_mode_here(true);
  if (mode != ProgressMode::Off) sink.write_line(line);
}

}  // namespace bc
