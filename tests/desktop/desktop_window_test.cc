// The windowed program on a virtual display: the window opens on the front-end's sign-in screen, the
// page drives it through the bridge, and closing it hides it to the tray or quits.
#include <gtest/gtest.h>

#ifdef NORLA_HAVE_GTK

#include <fcntl.h>
#include <gio/gio.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "desktop/x11_probe.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace norla::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "墨维 - 店面管理系统";

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

using norla::testing::TempDir;

// A virtual X display: Xvfb picks a free number itself (-displayfd), so tests running side by side never
// race for one. Stopped by its process id.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t test = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      norla::testing::EndWithParent(test);
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (pid > 0 && !number.empty() && DisplayOpens(":" + number)) {
      pid_ = pid;
      name_ = ":" + number;
    } else if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A session bus with a stand-in tray host: it owns the watcher name that indicators register with and
// remembers who registered, the newest being the live icon, so the test can click it the way a host does.
class FakeTrayHost {
 public:
  // refuse: how many registrations the host turns down before it takes one.
  explicit FakeTrayHost(const fs::path& dir, int refuse = 0) : dir_(dir), refuse_(refuse) {
    address_ = "unix:path=" + (dir / "bus").string();
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      norla::testing::EndWithParent(test);
      int log = ::open((dir / "dbus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
               ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    WaitFor([&] { return fs::exists(dir / "bus"); }, 10s);
    thread_ = std::thread([this] { Serve(); });
    WaitFor([&] { return ready_.load(); }, 10s);
  }
  ~FakeTrayHost() {
    while (!ready_.load()) std::this_thread::sleep_for(10ms);
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // The bus calls are dispatched on the main context of the thread that registered the object, so the
  // host runs its own loop on a thread of its own.
  void Serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Connect();
    if (conn_) loop_ = g_main_loop_new(context, FALSE);
    ready_.store(true);
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void Connect() {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      if (err) g_error_free(err);
      return;
    }
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* call, gpointer self) {
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            auto* host = static_cast<FakeTrayHost*>(self);
            std::lock_guard lock(host->mu_);
            if (host->refuse_ > 0) {
              --host->refuse_;
              g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                                         "refused");
              return;
            }
            host->items_.push_back({sender, item});
          }
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
           gpointer) -> GVariant* {
          if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* owned = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
  }

 public:
  const std::string& address() const { return address_; }
  std::string Diagnose() {
    std::stringstream ss;
    ss << "bus " << address_ << " host connected " << (conn_ != nullptr) << " daemon running "
       << (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) << "\n"
       << std::ifstream(dir_ / "dbus.log").rdbuf() << "\n";
    return ss.str();
  }
  bool HasItem() {
    std::lock_guard lock(mu_);
    return !items_.empty();
  }
  // Chooses the menu entry with that label the way a host does: the item's menu is exported over
  // dbusmenu, whose layout names each entry's id.
  bool ClickMenuItem(const std::string& label) {
    std::pair<std::string, std::string> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return false;
      item = items_.back();
    }
    GVariant* prop = g_dbus_connection_call_sync(conn_, item.first.c_str(), item.second.c_str(),
                                                 "org.freedesktop.DBus.Properties", "Get",
                                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!prop) return false;
    GVariant* boxed = nullptr;
    g_variant_get(prop, "(v)", &boxed);
    const std::string menu = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(prop);
    GVariant* layout = g_dbus_connection_call_sync(
        conn_, item.first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!layout) return false;
    int id = -1;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children) && id < 0; ++i) {
      GVariant* child_box = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(child_box);
      gint32 child_id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &child_id);
      props = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text) && label == text) id = child_id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(child_box);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (id < 0) return false;
    // A click that ends the program may never be answered, so the click counts once it is sent.
    GVariant* r = g_dbus_connection_call_sync(
        conn_, item.first.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return true;
  }

  // A secondary click on the icon, which the tray maps to "显示主窗口".
  bool SecondaryActivate() {
    std::pair<std::string, std::string> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return false;
      item = items_.back();
    }
    const std::string path = item.second.rfind('/', 0) == 0 ? item.second : "/StatusNotifierItem";
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conn_, item.first.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "SecondaryActivate",
        g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) {
      ADD_FAILURE() << "SecondaryActivate: " << err->message;
      g_error_free(err);
    }
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  fs::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  GDBusConnection* conn_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  int refuse_ = 0;
  std::vector<std::pair<std::string, std::string>> items_;  // sender, item path
};

// The program run from its own temporary folder on the given display.
class WindowedProgram {
 public:
  WindowedProgram(const std::string& display, std::string bus) : display_(display), bus_(std::move(bus)) {
    fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "morvel-desktop";
    fs::copy_file(exe, dir_ / "morvel-desktop");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
  }
  ~WindowedProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void SetMinimizeOnClose(bool on) {
    std::ofstream(dir_ / "desktop-prefs.json") << Json{{"minimize_on_close", on}}.dump();
  }

  void Start() {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      norla::testing::EndWithParent(test);
      ::chdir(dir_.c_str());
      ::setenv("DISPLAY", display_.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      // A private bus (or none), so the program never meets the tray of the machine running the test.
      ::setenv("DBUS_SESSION_BUS_ADDRESS",
               bus_.empty() ? ("unix:path=" + (dir_ / "no-bus").string()).c_str() : bus_.c_str(), 1);
      ::setenv("HOME", (dir_ / "home").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
      ::setenv("NORLA_LOCK_DIR", dir_.c_str(), 1);
      ::setenv("NORLA_LOG_CONSOLE", "false", 1);
      std::string out = (dir_ / "stdout.log").string();
      std::freopen(out.c_str(), "a", stdout);
      std::freopen(out.c_str(), "a", stderr);
      ::execl((dir_ / "morvel-desktop").c_str(), "morvel-desktop", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  std::vector<Json> LogEntries() {
    std::vector<Json> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "logs", ec)) {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) entries.push_back(std::move(j));
      }
    }
    return entries;
  }
  bool Logged(const std::string& message, const std::string& path = "") {
    for (const auto& e : LogEntries())
      if (e.value("message", "") == message && (path.empty() || e.value("path", "") == path)) return true;
    return false;
  }
  std::string URL() {
    std::string url;
    WaitFor([&] {
      for (const auto& e : LogEntries())
        if (e.value("message", "") == "local HTTP server for desktop") url = e.value("url", "");
      return !url.empty();
    });
    return url;
  }
  std::string Output() {
    std::stringstream ss;
    ss << std::ifstream(dir_ / "stdout.log").rdbuf();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_ / "logs", ec))
      ss << std::ifstream(entry.path()).rdbuf();
    return ss.str();
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  bool Running() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0; }
  // The exit status once the program ended by itself within the limit, else -1.
  int WaitExit(std::chrono::milliseconds limit = 30s) {
    bool ended = WaitFor([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  const fs::path& dir() const { return dir_; }

 private:
  std::string display_;
  std::string bus_;
  TempDir tmp_{"norla-desktop-window"};  // removed after the program is stopped
  fs::path dir_ = tmp_.path();
  pid_t pid_ = -1;
  int status_ = 0;
};

// A capture of the whole virtual screen: a PNG kept as the test's artifact, and the raw pixels that
// the checks read.
class Screen {
 public:
  static constexpr int kWidth = 1280, kHeight = 900;

  // The PNG is taken after the pixels, so a screen that was still painting when they were read can
  // only show more in the kept picture, never less; the test captures until the pixels pass.
  bool Capture(const std::string& display, const std::string& png) {
    const std::string raw = png + ".rgb";
    const std::string base = "import -display " + display + " -window root ";
    if (std::system((base + "-depth 8 rgb:" + raw).c_str()) != 0 || std::system((base + png).c_str()) != 0)
      return false;
    std::ifstream in(raw, std::ios::binary);
    pixels_.assign(std::istreambuf_iterator<char>(in), {});
    std::error_code ec;
    fs::remove(raw, ec);
    return pixels_.size() == static_cast<size_t>(kWidth) * kHeight * 3;
  }

  // The sign-in button's blue fills a good part of the window, and the bottom of the window is the
  // desktop status bar's neutral near-white rather than the sign-in page's pale blue.
  bool ShowsSignIn(WindowProbe& probe) {
    int x, y, w, h;
    if (!probe.Geometry(x, y, w, h)) return false;
    int blue = 0;
    for (int py = y; py < y + h; ++py)
      for (int px = x; px < x + w; ++px)
        if (Near(px, py, 22, 119, 255)) ++blue;
    int grey = 0, samples = 0;
    for (int px = x + w / 4; px < x + w * 3 / 4; px += 10, ++samples)
      if (Light(px, y + h - 14)) ++grey;
    return blue > 5000 && grey * 10 >= samples * 9;
  }

 private:
  // A near-white neutral pixel: the status bar's surface, whatever exact shade the theme gives it.
  bool Light(int x, int y) const {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return false;
    const size_t i = (static_cast<size_t>(y) * kWidth + x) * 3;
    const int r = pixels_[i], g = pixels_[i + 1], b = pixels_[i + 2];
    return std::min({r, g, b}) >= 240 && std::max({r, g, b}) - std::min({r, g, b}) <= 6;
  }
  bool Near(int x, int y, int r, int g, int b) const {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return false;
    const size_t i = (static_cast<size_t>(y) * kWidth + x) * 3;
    auto close = [](unsigned char v, int want) { return std::abs(static_cast<int>(v) - want) <= 3; };
    return close(pixels_[i], r) && close(pixels_[i + 1], g) && close(pixels_[i + 2], b);
  }
  std::vector<unsigned char> pixels_;
};

httplib::Result PostAction(httplib::Client& client, const std::string& action) {
  return client.Post("/api/v1/_desktop/window", Json{{"action", action}}.dump(), "application/json");
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "Xvfb could not be started";
  }
  VirtualDisplay display_;
};

TEST_F(DesktopWindowTest, OpensOnTheSignInScreenAndQuitsThroughTheBridge) {
  WindowedProgram p(display_.name(), "");
  p.Start();
  const std::string url = p.URL();
  ASSERT_FALSE(url.empty()) << p.Output();
  WindowProbe probe(display_.name(), kTitle);
  ASSERT_TRUE(WaitFor([&] { return probe.Viewable(); })) << p.Output();

  // The sign-in screen shows the logo; the window knows it is the desktop when its status bar shows.
  ASSERT_TRUE(WaitFor([&] { return p.Logged("request", "/logo.png"); }, 60s)) << p.Output();
  fs::create_directories(NORLA_TEST_ARTIFACTS);
  const std::string shot = std::string(NORLA_TEST_ARTIFACTS) + "/desktop-window-signin.png";
  Screen screen;
  ASSERT_TRUE(
      WaitFor([&] { return screen.Capture(display_.name(), shot) && screen.ShowsSignIn(probe); }, 30s))
      << "see " << shot << "\n"
      << p.Output();

  httplib::Client client(url);
  auto get = client.Get("/api/v1/_desktop/window");
  ASSERT_TRUE(get);
  EXPECT_EQ(Json::parse(get->body)["data"]["shell_ctx_ready"], true);

  auto full = PostAction(client, "fullscreen");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  auto quit = PostAction(client, "quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(p.WaitExit(), 0) << p.Output();
  EXPECT_TRUE(p.Logged("desktop shutting down, cleaning up...")) << p.Output();
  // The web view keeps its storage beside the program.
  EXPECT_TRUE(fs::exists(p.dir() / "webview" / "data")) << p.Output();
}

TEST_F(DesktopWindowTest, CloseHidesToTheTrayWhilePreferredThenQuitsWhenNot) {
  TempDir bus_dir("norla-desktop-bus");
  {
    FakeTrayHost host(bus_dir.path());
    WindowedProgram p(display_.name(), host.address());
    p.Start();
    const std::string url = p.URL();
    ASSERT_FALSE(url.empty()) << p.Output();
    WindowProbe probe(display_.name(), kTitle);
    ASSERT_TRUE(WaitFor([&] { return probe.Viewable(); })) << p.Output();
    ASSERT_TRUE(WaitFor([&] { return host.HasItem(); }, 60s)) << "the tray never registered its icon\n"
                                                              << host.Diagnose() << p.Output();

    // minimize_on_close is on by default: the window goes, the program stays.
    ASSERT_TRUE(probe.Close());
    ASSERT_TRUE(WaitFor([&] { return !probe.Viewable(); })) << p.Output();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(p.Running());
    httplib::Client client(url);
    auto get = client.Get("/api/v1/_desktop/window");
    ASSERT_TRUE(get);
    EXPECT_EQ(Json::parse(get->body)["data"]["shell_ctx_ready"], true);

    // The tray brings it back.
    ASSERT_TRUE(host.SecondaryActivate());
    EXPECT_TRUE(WaitFor([&] { return probe.Viewable(); })) << p.Output();

    // With the preference off, closing quits in order.
    auto put = client.Put("/api/v1/desktop/prefs", R"({"minimize_on_close":false})", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);
    ASSERT_TRUE(probe.Close());
    EXPECT_EQ(p.WaitExit(), 0) << p.Output();
    EXPECT_TRUE(p.Logged("desktop shutting down, cleaning up...")) << p.Output();
    EXPECT_EQ(Json::parse(std::ifstream(p.dir() / "desktop-prefs.json"))["minimize_on_close"], false);
  }
}

TEST_F(DesktopWindowTest, TrayQuitEndsTheProgramEvenWhileCloseHides) {
  TempDir bus_dir("norla-desktop-bus");
  {
    FakeTrayHost host(bus_dir.path());
    WindowedProgram p(display_.name(), host.address());
    p.SetMinimizeOnClose(true);
    p.Start();
    ASSERT_FALSE(p.URL().empty()) << p.Output();
    ASSERT_TRUE(WaitFor([&] { return host.HasItem(); }, 60s)) << host.Diagnose() << p.Output();
    // Hidden first, so only the tray can end it.
    WindowProbe probe(display_.name(), kTitle);
    ASSERT_TRUE(WaitFor([&] { return probe.Viewable(); })) << p.Output();
    ASSERT_TRUE(probe.Close());
    ASSERT_TRUE(WaitFor([&] { return !probe.Viewable(); })) << p.Output();
    EXPECT_TRUE(p.Running());

    // The indicator exports its menu shortly after it registers.
    ASSERT_TRUE(WaitFor([&] { return host.ClickMenuItem("退出"); }, 20s)) << p.Output();
    EXPECT_EQ(p.WaitExit(), 0) << p.Output();
    EXPECT_TRUE(p.Logged("desktop shutting down, cleaning up...")) << p.Output();
  }
}

// An icon that did not get registered with the host is made again, so the tray still appears.
TEST_F(DesktopWindowTest, TheIconAppearsEvenWhenTheHostMissesItsFirstRegistration) {
  TempDir bus_dir("norla-desktop-bus");
  {
    FakeTrayHost host(bus_dir.path(), 1);
    WindowedProgram p(display_.name(), host.address());
    p.Start();
    ASSERT_FALSE(p.URL().empty()) << p.Output();
    ASSERT_TRUE(WaitFor([&] { return host.HasItem(); }, 60s)) << host.Diagnose() << p.Output();
    EXPECT_TRUE(p.Logged("tray: the icon did not register with the tray host, creating it again"))
        << p.Output();
    ASSERT_TRUE(WaitFor([&] { return host.ClickMenuItem("退出"); }, 20s)) << p.Output();
    EXPECT_EQ(p.WaitExit(), 0) << p.Output();
  }
}

// A logout or a service manager ends the windowed program with SIGTERM, like the headless one.
TEST_F(DesktopWindowTest, SigtermQuitsTheWindowedProgram) {
  WindowedProgram p(display_.name(), "");
  p.Start();
  ASSERT_FALSE(p.URL().empty()) << p.Output();
  WindowProbe probe(display_.name(), kTitle);
  ASSERT_TRUE(WaitFor([&] { return probe.Viewable(); })) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(), 0) << p.Output();
  EXPECT_TRUE(p.Logged("desktop shutting down, cleaning up...")) << p.Output();
}

// Hidden with nobody showing a tray icon, the window could never come back: closing quits.
TEST_F(DesktopWindowTest, CloseQuitsWithoutATrayHost) {
  WindowedProgram p(display_.name(), "");
  p.SetMinimizeOnClose(true);
  p.Start();
  ASSERT_FALSE(p.URL().empty()) << p.Output();
  WindowProbe probe(display_.name(), kTitle);
  ASSERT_TRUE(WaitFor([&] { return probe.Viewable(); })) << p.Output();
  ASSERT_TRUE(WaitFor([&] { return p.Logged("request", "/"); })) << p.Output();
  ASSERT_TRUE(probe.Close());
  EXPECT_EQ(p.WaitExit(), 0) << p.Output();
  EXPECT_TRUE(p.Logged("desktop shutting down, cleaning up...")) << p.Output();
}

}  // namespace
}  // namespace norla::desktop

#else

TEST(DesktopWindowTest, NeedsTheWindowedBuild) { GTEST_SKIP() << "built without GTK/WebKitGTK"; }

#endif
