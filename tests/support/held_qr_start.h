#pragma once
// The ECO platform with its QR-login start held: every such call waits inside the fake until the
// holder opens it, so the server request that made the call stays inside its handler. What tests
// and benchmarks use to keep a chosen number of workers busy.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/fake_eco_platform.h"

namespace test_support {

class HeldQrStart {
 public:
  HeldQrStart();
  // Opens, so that no call is left waiting on what is being destroyed.
  ~HeldQrStart();

  // False when fewer than `count` calls arrived within `within`.
  bool await_held(int count, std::chrono::seconds within);
  // How many calls have arrived since construction or the last reset.
  int held();
  // Lets every held call and every later one through.
  void open();
  // Closed again, with no call counted (every earlier one has been answered).
  void reset();

 private:
  void hold();

  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;

 public:
  // Last, so that it ends (joining its threads) before what they wait on.
  FakeEcoPlatform eco;
};

}  // namespace test_support
