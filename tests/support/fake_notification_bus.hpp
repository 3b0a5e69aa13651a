#pragma once
// Test support: a private D-Bus session bus (a dbus-daemon child of the test) and a fake
// desktop notification server on it, run on a thread of its own with GDBus. The server records
// every Notify call and answers GetCapabilities with a list the test chooses.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// A `dbus-daemon --session` listening on a socket in a temp folder of its own; the destructor
// stops it and removes the folder.
class PrivateSessionBus {
 public:
  // Fails the current test (address() empty) when the daemon cannot be started or does not
  // print its address in time.
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // The address as the daemon printed it, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// One Notify call as the server received it.
struct ReceivedNotice {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
};

// Owns org.freedesktop.Notifications on the bus at `address` and serves
// /org/freedesktop/Notifications until destroyed.
class FakeNotificationServer {
 public:
  FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Empty when the server is up and owns its name, else why not.
  const std::string& failure() const { return failure_; }

  // What later GetCapabilities calls answer.
  void set_capabilities(std::vector<std::string> capabilities);

  // Waits until at least `count` notices have arrived; all of them so far.
  std::vector<ReceivedNotice> wait_for_notices(std::size_t count, std::chrono::seconds limit);

  // Entry points of the GDBus method-call handler (on the server's thread).
  std::vector<std::string> capabilities() const;
  std::uint32_t record(ReceivedNotice notice);

 private:
  void serve(const std::string& address);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::string failure_;
  std::vector<std::string> capabilities_;
  std::vector<ReceivedNotice> notices_;
  void* loop_ = nullptr;  // GMainLoop*, set while serving
  std::thread thread_;
};

}  // namespace korvel::testing
