#pragma once
// A tray backend that records the menu it is given and every change to it, and plays scripted
// menu clicks, one per poll.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "watch/tray.hpp"

namespace korvel::testing {

// Outlives the backends it makes. Safe to read from the test while the tray thread runs.
class FakeTray {
 public:
  // Which set-up step fails (with ContextError `failure_text`).
  enum class Step { None, MakeIcon, Append, Show };

  // A backend for one tray thread, recording into this object.
  std::unique_ptr<tray::TrayBackend> make();

  // Queues a click on the item appended with `text`; an empty text is a pass without a click.
  void click(std::string text);
  // Queues a click on an identifier that names no item.
  void click_unknown();
  void fail_at(Step step, std::string failure_text = "backend refused");

  // The item appended with `text` as it is now (its text may have changed since). Fails the test
  // when there is none.
  tray::MenuItem item(const std::string& text) const;
  // Every item in append order, as it is now.
  std::vector<tray::MenuItem> items() const;
  // The record of calls: "icon WxH", "show TOOLTIP CLASS", "text #N TEXT", "check #N 0|1",
  // "enable #N 0|1", "release", and what the test adds with note(); #N is the item's place in
  // append order (0-based).
  std::vector<std::string> history() const;
  void note(std::string entry);
  bool released() const;
  std::size_t polls() const;

 private:
  class Backend;
  friend class Backend;

  struct Click {
    std::optional<std::string> text;  // none: an unknown identifier
  };

  mutable std::mutex mutex_;
  std::vector<tray::MenuItem> items_;           // append order
  std::map<std::string, std::size_t> by_text_;  // first text → place in items_
  std::deque<Click> clicks_;
  std::vector<std::string> history_;
  Step fail_step_ = Step::None;
  std::string failure_text_;
  bool released_ = false;
  std::size_t polls_ = 0;
};

}  // namespace korvel::testing
