/*
 * Keeps one process-wide cancellation scope in globals. The first scope to open becomes the owner
 * and records its thread and check; scopes opened while it is open own nothing, and only the
 * owner's destructor clears the state.
 */
#include "core/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace bc {
namespace {

std::mutex g_scope_mutex;  // opening and closing only
bool g_scope_open = false;
std::atomic<CancellationCheck> g_check{nullptr};
std::atomic<std::thread::id> g_owner{};
std::atomic<bool> g_cancelled{false};

}  // namespace

CancellationScope::CancellationScope(CancellationCheck check) {
  std::lock_guard lock(g_scope_mutex);
  // A scope opened while another is open leaves owner_ false, so its destructor does nothing.
  if (g_scope_open) return;
  g_scope_open = owner_ = true;
  g_cancelled = false;
  g_owner = std::this_thread::get_id();
  g_check = check;
}

CancellationScope::~CancellationScope() {
  if (!owner_) return;
  std::lock_guard lock(g_scope_mutex);
  g_check = nullptr;
  g_owner = std::thread::id{};
  g_cancelled = false;
  g_scope_open = false;
}

bool cancellation_requested() {
  // Once set, this flag answers true on every thread until the owning scope closes.
  if (g_cancelled.load(std::memory_order_acquire)) return true;
  CancellationCheck check = g_check.load(std::memory_order_acquire);
  // Only the owner's thread runs the check; every other thread reads just g_cancelled.
  if (check == nullptr || g_owner.load(std::memory_order_acquire) != std::this_thread::get_id())
    return false;
  if (!check()) return false;
  g_cancelled.store(true, std::memory_order_release);
  return true;
}

}  // namespace bc
