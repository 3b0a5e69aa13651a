#pragma once
// A notification backend that records what it is asked to show, and can refuse like a service.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "watch/toast.hpp"

namespace korvel::testing {

// Safe to share between the thread that shows notifications and the test that reads them.
class RecordingToastBackend final : public toast::ToastBackend {
 public:
  // Records the request, then throws ContextError with the failure text when one is set.
  void show(const toast::ToastRequest& request) override {
    const std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
    if (failure_) throw ContextError(*failure_);
  }

  // Every request so far, oldest first.
  std::vector<toast::ToastRequest> requests() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

  // From now on every show records and then fails with `text`; none shows again.
  void fail_with(std::optional<std::string> text) {
    const std::lock_guard<std::mutex> guard(mutex_);
    failure_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<toast::ToastRequest> requests_;
  std::optional<std::string> failure_;
};

}  // namespace korvel::testing
