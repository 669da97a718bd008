// fake_clock.h
//
// A Clock whose time moves only when it is told to, or when something sleeps
// through it, so that a test can make hours pass at once. Wall and steady
// time move together, unless the wall clock is set. Every member may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/clock.h"

namespace quorvel::test_support {

class FakeClock final : public Clock {
 public:
  // Starts at `wallNs` since the epoch (steady time at 0).
  explicit FakeClock(std::int64_t wallNs) : wallNs_(wallNs) {}

  std::int64_t wallNs() override { return wallNs_.load(); }
  std::int64_t steadyNs() override { return steadyNs_.load(); }
  void sleepNs(std::int64_t ns) override {
    if (ns > 0) advance(ns);
  }

  void advance(std::int64_t ns) {
    wallNs_.fetch_add(ns);
    steadyNs_.fetch_add(ns);
  }

  // Sets the wall clock alone, as an administrator or a time service may
  // set it back or ahead; steady time goes on from where it was.
  void setWall(std::int64_t wallNs) { wallNs_.store(wallNs); }

 private:
  std::atomic<std::int64_t> wallNs_;
  std::atomic<std::int64_t> steadyNs_{0};
};

}  // namespace quorvel::test_support
