#pragma once
// A clock that always answers the same instant, for behaviour bound to time windows.

#include "base/time.hpp"

namespace korvel::testing {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(SystemTime at) : at_(at) {}
  SystemTime now() const override { return at_; }
  void set(SystemTime at) { at_ = at; }

 private:
  SystemTime at_;
};

}  // namespace korvel::testing
