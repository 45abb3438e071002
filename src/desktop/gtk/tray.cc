#include "desktop/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/logger.h"
#include "http/static_files.h"

namespace norla::desktop::gtk {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIconName = "morvel-desktop";
// The tray host of the desktop session registers this name; without it nobody shows the icon.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// One failing click must never end the tray.
void Guarded(const char* handler, const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    log::Warn("tray handler: panic recovered", {{"handler", handler}, {"panic", e.what()}});
  } catch (...) {
    log::Warn("tray handler: panic recovered", {{"handler", handler}, {"panic", "unknown"}});
  }
}

// The indicator takes its icon from a theme folder: the front-end's logo is written to a private one.
std::string IconThemeDir() {
  for (const auto& f : http::EmbeddedWeb()) {
    if (f.name != "logo.png") continue;
    std::error_code ec;
    fs::path dir = fs::path(g_get_user_runtime_dir()) / "morvel-desktop-icons";
    fs::create_directories(dir, ec);
    std::ofstream out(dir / (std::string(kIconName) + ".png"), std::ios::binary | std::ios::trunc);
    out.write(f.data.data(), static_cast<std::streamsize>(f.data.size()));
    if (out) return dir.string();
  }
  return "";
}

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(Shell& shell, const std::string& title, std::function<void()> before_quit)
      : shell_(shell), before_quit_(std::move(before_quit)) {
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<IndicatorTray*>(self)->OnHostAppeared();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<IndicatorTray*>(self)->host_.store(false);
        },
        this, nullptr);

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    GtkWidget* show = gtk_menu_item_new_with_label("显示主窗口");
    gtk_widget_set_tooltip_text(show, "Show main window");
    GtkWidget* quit = gtk_menu_item_new_with_label("退出");
    gtk_widget_set_tooltip_text(quit, "Quit");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    g_signal_connect(
        show, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<IndicatorTray*>(self)->OnShow(); }), this);
    g_signal_connect(
        quit, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<IndicatorTray*>(self)->OnQuit(); }), this);
    gtk_widget_show_all(menu_);
    show_ = show;
    title_ = title;
    theme_dir_ = IconThemeDir();
    CreateIndicator();
  }

  ~IndicatorTray() override { Stop(); }

  void Stop() override {
    std::call_once(stopped_, [this] {
      if (check_) g_source_remove(check_);
      check_ = 0;
      DropIndicator();
      if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        menu_ = nullptr;
      }
      if (watch_) g_bus_unwatch_name(watch_);
      watch_ = 0;
    });
  }

  bool HostAvailable() const override { return host_.load(); }

 private:
  void CreateIndicator() {
    registered_ = false;
    // An indicator that missed its host stays exported under its id's path, so a new one takes another.
    const std::string id = made_++ == 0 ? kIconName : kIconName + ("-" + std::to_string(made_));
    indicator_ = app_indicator_new(id.c_str(), theme_dir_.empty() ? "applications-office" : kIconName,
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!theme_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, theme_dir_.c_str());
    // Hosts show the title as the icon's tooltip.
    app_indicator_set_title(indicator_, title_.c_str());
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<IndicatorTray*>(self)->registered_ = connected;
                     }),
                     this);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // Indicators give the primary click to the menu; the secondary activation shows the window.
    app_indicator_set_secondary_activate_target(indicator_, show_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void DropIndicator() {
    if (!indicator_) return;
    g_signal_handlers_disconnect_by_data(indicator_, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  // The indicator learns of the host and of its own bus connection by two separate replies; when the
  // host's comes first it never registers with that host, nor can it be freed. An indicator still
  // unregistered a while after the host appeared is made again, a few times at most.
  void OnHostAppeared() {
    host_.store(true);
    retries_ = 0;
    if (check_) g_source_remove(check_);
    check_ = g_timeout_add_seconds(kRegisterGraceSeconds, &IndicatorTray::CheckRegistered, this);
  }

  static gboolean CheckRegistered(gpointer self_ptr) {
    auto* self = static_cast<IndicatorTray*>(self_ptr);
    if (self->registered_ || !self->host_.load() || self->retries_ >= kRegisterRetries) {
      self->check_ = 0;
      return G_SOURCE_REMOVE;
    }
    ++self->retries_;
    log::Warn("tray: the icon did not register with the tray host, creating it again",
              {{"attempt", self->retries_}});
    self->DropIndicator();
    self->CreateIndicator();
    return G_SOURCE_CONTINUE;
  }

  void OnShow() {
    Guarded("show", [this] { shell_.Show(); });
  }
  void OnQuit() {
    Guarded("quit", [this] {
      if (before_quit_) before_quit_();
      QuitRequested().store(true);
      shell_.Quit();
    });
  }

  Shell& shell_;
  std::function<void()> before_quit_;
  static constexpr guint kRegisterGraceSeconds = 10;
  static constexpr int kRegisterRetries = 3;

  std::string title_;
  std::string theme_dir_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* show_ = nullptr;
  guint watch_ = 0;
  guint check_ = 0;
  int retries_ = 0;  // since the host last appeared
  int made_ = 0;     // indicators made so far
  bool registered_ = false;
  std::atomic<bool> host_{false};
  std::once_flag stopped_;
};

}  // namespace

std::unique_ptr<Tray> StartTray(Shell& shell, const std::string& title, std::function<void()> before_quit) {
  return std::make_unique<IndicatorTray>(shell, title, std::move(before_quit));
}

}  // namespace norla::desktop::gtk
