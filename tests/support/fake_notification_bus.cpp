/*
 * Gives tests a notification service on a bus of their own. PrivateSessionBus spawns a dbus-daemon
 * listening on a socket in a fresh /tmp folder and reads the address it prints.
 * FakeNotificationServer connects to such an address from a thread with its own GLib main context,
 * exports the notification interface, claims the well-known name and records each Notify call. Its
 * constructor waits for that thread to set started_ (with failure_ holding any setup error), and
 * its destructor waits for the same flag before quitting the loop and joining.
 */
#include "support/fake_notification_bus.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/scratch.hpp"

extern char** environ;

namespace korvel::testing {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kServiceName = "org.freedesktop.Notifications";

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Runs on the server thread's context; user_data is the FakeNotificationServer registered in
// serve. Method names not handled here get the UnknownMethod error.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* server = static_cast<FakeNotificationServer*>(user_data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    for (const std::string& cap : server->capabilities()) {
      g_variant_builder_add(&caps, "s", cap.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake-notifications", "korvel-tests", "1.0", "1.2"));
  } else if (name == "Notify") {
    const gchar* app_name = nullptr;
    guint32 replaces_id = 0;
    const gchar* app_icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // The &s formats borrow strings from parameters, so they are copied into the notice before
    // this call returns; the actions array, hints and timeout are skipped by passing null.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces_id, &app_icon, &summary,
                  &body, nullptr, nullptr, nullptr);
    ReceivedNotice notice{app_name, replaces_id, app_icon, summary, body};
    // The id comes from record, the count of notices so far, so the first Notify answers 1;
    // replaces_id is stored but does not change the id.
    const std::uint32_t id = server->record(std::move(notice));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    // CloseNotification is accepted and does nothing, answering with an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

// Builds "what: message" from the GError and clears it, so the same error pointer can be reused by
// the next call.
std::string take_error(GError*& error, const std::string& what) {
  std::string text = what + ": " + (error != nullptr ? error->message : "unknown error");
  g_clear_error(&error);
  return text;
}

// G_SOURCE_REMOVE detaches the idle source after its first run, so the quit happens once.
gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  // A socket path holds at most 107 bytes: a short folder of its own rather than a scratch one.
  char folder[] = "/tmp/korvel-bus-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << errno;
    return;
  }
  dir_ = folder;
  const std::filesystem::path log = dir_ / "daemon.err";
  // The daemon's standard output goes to this pipe, where --print-address=1 writes the bus address
  // followed by a newline.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return;
  }
  const std::string listen = "--address=unix:path=" + (dir_ / "bus").string();
  std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", listen,
                                   "--print-address=1"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Its standard error (a warning about the fd limit, say) goes to a file, shown on failure.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    ::close(fds[0]);
    ADD_FAILURE() << "dbus-daemon could not be started: " << spawned;
    return;
  }
  std::string line;
  // Reads until a whole line arrives, for at most 20 seconds in 100 ms polls; end of stream or a
  // read error stops at once.
  const auto until = Steady::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && Steady::now() < until) {
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  const std::size_t end = line.find('\n');
  if (end == std::string::npos) {
    // address_ stays empty, and the daemon's own error log is added to the failure message.
    ADD_FAILURE() << "dbus-daemon printed no address: '" << line << "'\n" << read_file(log);
    return;
  }
  address_ = line.substr(0, end);
}

PrivateSessionBus::~PrivateSessionBus() {
  // pid_ is -1 when spawning failed; waitpid is retried on EINTR so the daemon is reaped before
  // its folder is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

FakeNotificationServer::FakeNotificationServer(const std::string& address,
                                               std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)) {
  // address is copied into the lambda because the thread may outlive the constructor's reference
  // argument.
  thread_ = std::thread([this, address] { serve(address); });
  std::unique_lock lock(mutex_);
  // On a 30-second timeout only failure_ is set; the destructor still waits for started_ with no
  // limit.
  if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_; })) {
    failure_ = "the notification server did not start in time";
  }
}

FakeNotificationServer::~FakeNotificationServer() {
  {
    std::unique_lock lock(mutex_);
    // After started_, loop_ is settled: null when setup failed, in which case serve is already
    // cleaning up and join simply waits for it.
    changed_.wait(lock, [&] { return started_; });
    if (loop_ != nullptr) {
      // Through the loop's own context: a quit before g_main_loop_run starts would be lost.
      auto* loop = static_cast<GMainLoop*>(loop_);
      GSource* quit = g_idle_source_new();
      g_source_set_callback(quit, quit_loop, loop, nullptr);
      g_source_attach(quit, g_main_loop_get_context(loop));
      g_source_unref(quit);
    }
  }
  thread_.join();
}

void FakeNotificationServer::serve(const std::string& address) {
  // A private context pushed as the thread default, so the connection's callbacks and method calls
  // are dispatched on this thread rather than the test's default context.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  std::string failure;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) failure = take_error(error, "connecting to " + address);
  // Each setup step runs only if all earlier ones succeeded; the first error stays in failure, and
  // the teardown below releases whatever was made.
  if (failure.empty()) {
    node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) failure = take_error(error, "introspection data");
  }
  if (failure.empty()) {
    // interfaces[0] is the only interface in kIntrospection; this is passed as user_data to
    // on_method_call.
    registration = g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[0],
                                                     &kVTable, this, nullptr, &error);
    if (registration == 0) failure = take_error(error, "registering the object");
  }
  if (failure.empty()) {
    // DBUS_NAME_FLAG_DO_NOT_QUEUE; the answer 1 is DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kServiceName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (reply == nullptr) {
      failure = take_error(error, "RequestName");
    } else {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      if (answer != 1) failure = "RequestName answered " + std::to_string(answer);
    }
  }

  // The loop is created before started_ is published, so the destructor finds it and can queue its
  // quit even before run begins.
  GMainLoop* loop = failure.empty() ? g_main_loop_new(context, FALSE) : nullptr;
  {
    std::lock_guard lock(mutex_);
    loop_ = loop;
    failure_ = failure;
    started_ = true;
  }
  changed_.notify_all();
  if (loop != nullptr) {
    g_main_loop_run(loop);
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }

  // Teardown undoes setup in reverse, skipping anything never made, and finally pops the context
  // pushed at the start.
  if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
  if (connection != nullptr) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (node != nullptr) g_dbus_node_info_unref(node);
  if (loop != nullptr) g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void FakeNotificationServer::set_capabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_ = std::move(capabilities);
}

std::vector<std::string> FakeNotificationServer::capabilities() const {
  std::lock_guard lock(mutex_);
  return capabilities_;
}

std::uint32_t FakeNotificationServer::record(ReceivedNotice notice) {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(notice));
    // The id is the notice's 1-based position in notices_, so the third notice gets 3.
    id = static_cast<std::uint32_t>(notices_.size());
  }
  changed_.notify_all();
  return id;
}

std::vector<ReceivedNotice> FakeNotificationServer::wait_for_notices(std::size_t count,
                                                                     std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // Returns all notices so far, which may be fewer than count if limit passes first; callers must
  // check the size.
  changed_.wait_for(lock, limit, [&] { return notices_.size() >= count; });
  return notices_;
}

}  // namespace korvel::testing
