/*
 * Blocks calls to one path of the fake until open() is called. The override runs hold() on the
 * fake's thread, which counts the call and then waits; the test thread watches that count through
 * await_held(), and one condition variable signals both changes.
 */
#include "support/held_qr_start.h"

#include <optional>

namespace test_support {

namespace {
// A held call gives up on its own after this long, should its holder never open.
constexpr auto HOLD_BOUND = std::chrono::minutes(5);
}  // namespace

HeldQrStart::HeldQrStart() {
  eco.set_override([this](const PlatformRequest& call) -> std::optional<PlatformAnswer> {
    if (call.path == "/Api/Login/GetLoginQrCodeInfo") hold();
    return std::nullopt;
  });
}

HeldQrStart::~HeldQrStart() { open(); }

bool HeldQrStart::await_held(int count, std::chrono::seconds within) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, within, [&] { return held_ >= count; });
}

int HeldQrStart::held() {
  std::lock_guard lock(mu_);
  return held_;
}

void HeldQrStart::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  changed_.notify_all();
}

void HeldQrStart::reset() {
  // Wait until the held calls have returned: a waiter that wakes after this finds open_ false
  // again and goes back to waiting.
  std::lock_guard lock(mu_);
  open_ = false;
  held_ = 0;
}

void HeldQrStart::hold() {
  std::unique_lock lock(mu_);
  // Counted before the wait, so await_held() sees calls that are still blocked; the wait releases
  // mu_, so more can arrive.
  ++held_;
  changed_.notify_all();
  changed_.wait_for(lock, HOLD_BOUND, [&] { return open_; });
}

}  // namespace test_support
