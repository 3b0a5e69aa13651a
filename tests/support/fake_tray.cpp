#include "support/fake_tray.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "base/error.hpp"

namespace korvel::testing {

class FakeTray::Backend final : public tray::TrayBackend {
 public:
  explicit Backend(FakeTray& tray) : tray_(tray) {}

  void make_icon(const tray_icon::RgbaImage& image) override {
    const std::lock_guard<std::mutex> guard(tray_.mutex_);
    tray_.history_.push_back("icon " + std::to_string(image.width) + "x" +
                             std::to_string(image.height));
    if (tray_.fail_step_ == Step::MakeIcon) throw ContextError(tray_.failure_text_);
  }
  void append(const tray::MenuItem& item) override {
    const std::lock_guard<std::mutex> guard(tray_.mutex_);
    if (tray_.fail_step_ == Step::Append) throw ContextError(tray_.failure_text_);
    tray_.by_text_.emplace(item.text, tray_.items_.size());
    tray_.items_.push_back(item);
  }
  void show(std::string_view tooltip, std::string_view window_class) override {
    const std::lock_guard<std::mutex> guard(tray_.mutex_);
    tray_.history_.push_back("show " + std::string(tooltip) + " " + std::string(window_class));
    if (tray_.fail_step_ == Step::Show) throw ContextError(tray_.failure_text_);
  }
  void set_text(tray::MenuId id, std::string_view text) override {
    change(id, "text", std::string(text), [&](tray::MenuItem& item) { item.text = text; });
  }
  void set_enabled(tray::MenuId id, bool enabled) override {
    change(id, "enable", enabled ? "1" : "0",
           [&](tray::MenuItem& item) { item.enabled = enabled; });
  }
  void set_checked(tray::MenuId id, bool checked) override {
    change(id, "check", checked ? "1" : "0", [&](tray::MenuItem& item) { item.checked = checked; });
  }
  std::optional<tray::MenuId> poll_menu_event() override {
    const std::lock_guard<std::mutex> guard(tray_.mutex_);
    ++tray_.polls_;
    if (tray_.clicks_.empty()) return std::nullopt;
    const Click click = std::move(tray_.clicks_.front());
    tray_.clicks_.pop_front();
    if (!click.text) return std::numeric_limits<tray::MenuId>::max();
    if (click.text->empty()) return std::nullopt;
    const auto found = tray_.by_text_.find(*click.text);
    if (found == tray_.by_text_.end()) {
      ADD_FAILURE() << "click on an item that was never appended: " << *click.text;
      return std::nullopt;
    }
    return tray_.items_[found->second].id;
  }
  void pump() override {}
  void release() noexcept override {
    const std::lock_guard<std::mutex> guard(tray_.mutex_);
    tray_.history_.emplace_back("release");
    tray_.released_ = true;
  }

 private:
  template <class Apply>
  void change(tray::MenuId id, const char* what, const std::string& value, Apply apply) {
    const std::lock_guard<std::mutex> guard(tray_.mutex_);
    for (std::size_t i = 0; i < tray_.items_.size(); ++i) {
      if (tray_.items_[i].id != id) continue;
      apply(tray_.items_[i]);
      tray_.history_.push_back(std::string(what) + " #" + std::to_string(i) + " " + value);
      return;
    }
    ADD_FAILURE() << what << " on an identifier that was never appended: " << id;
  }

  FakeTray& tray_;
};

std::unique_ptr<tray::TrayBackend> FakeTray::make() { return std::make_unique<Backend>(*this); }

void FakeTray::click(std::string text) {
  const std::lock_guard<std::mutex> guard(mutex_);
  clicks_.push_back({std::move(text)});
}

void FakeTray::click_unknown() {
  const std::lock_guard<std::mutex> guard(mutex_);
  clicks_.push_back({std::nullopt});
}

void FakeTray::fail_at(Step step, std::string failure_text) {
  const std::lock_guard<std::mutex> guard(mutex_);
  fail_step_ = step;
  failure_text_ = std::move(failure_text);
}

tray::MenuItem FakeTray::item(const std::string& text) const {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = by_text_.find(text);
  if (found == by_text_.end()) {
    ADD_FAILURE() << "no item was appended with the text " << text;
    return {};
  }
  return items_[found->second];
}

std::vector<tray::MenuItem> FakeTray::items() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return items_;
}

std::vector<std::string> FakeTray::history() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return history_;
}

void FakeTray::note(std::string entry) {
  const std::lock_guard<std::mutex> guard(mutex_);
  history_.push_back(std::move(entry));
}

bool FakeTray::released() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return released_;
}

std::size_t FakeTray::polls() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return polls_;
}

}  // namespace korvel::testing
