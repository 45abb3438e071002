/*
 * Runs the desktop window: a GTK top-level window around one WebKit view, from creation to the end
 * of its main loop. Run builds the window, loads a blank page and blocks in gtk_main; when that
 * page has loaded, the start-up hook runs. Calls from other threads are queued to the main loop,
 * while signals, the window's close button and Quit all meet in RequestClose, which hides or
 * destroys the window. Destroying it ends the loop, and the shutdown hook follows. Navigation
 * stays in the one view, goes out to the system browser or becomes a download.
 */
#include "desktop/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/build_info.h"
#include "core/logger.h"
#include "desktop/gtk/tray.h"
#include "desktop/web_policy.h"

namespace norla::desktop::gtk {

namespace {

namespace fs = std::filesystem;

// GTK is single-threaded: every window call made from a request or tray task is queued to the main
// loop. When the caller is already the main thread the call runs at once.
void OnMainThread(std::function<void()> fn) {
  // The heap copy outlives this call, since a queued function runs after the caller has returned.
  // The destroy callback below frees it in both cases, run at once or queued.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run per call: G_SOURCE_CONTINUE would make a queued source repeat on every turn of
        // the loop.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

fs::path DownloadDir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // GLib answers null when the user has no download folder configured; the fallback is then a
  // Downloads folder under the home directory.
  if (dir && *dir) return dir;
  return fs::path(g_get_home_dir()) / "Downloads";
}

void OpenInSystem(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    log::Warn("open in system browser failed", {{"url", uri}, {"error", err ? err->message : ""}});
    if (err) g_error_free(err);
  }
}

// All state here belongs to the main thread, so there is no lock: the public methods reach it only
// through OnMainThread, and the callbacks are run by the main loop.
class GtkShell final : public Shell {
 public:
  core::Status Run(const WindowOptions& options) override {
    // Borrowed, not copied: the caller's options must stay alive until Run returns, because the
    // callbacks read them through this pointer.
    options_ = &options;

    WebKitWebsiteDataManager* data = nullptr;
    // With a folder such as /a/b, site data goes to /a/b/data and the cache to /a/b/cache. Without
    // one, the ephemeral manager keeps everything in memory and nothing survives the run.
    if (!options.web_data_dir.empty()) {
      const std::string base = (fs::path(options.web_data_dir) / "data").string();
      const std::string cache = (fs::path(options.web_data_dir) / "cache").string();
      data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                      base.c_str(), "base-cache-directory", cache.c_str(),
                                                      nullptr));
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the manager, so ours is dropped; the same goes for
    // the context once the view has it.
    g_object_unref(data);
    g_signal_connect(context, "download-started", G_CALLBACK(&GtkShell::OnDownloadStarted), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // The front-end recognises the desktop window by this mark in the user agent.
    webkit_settings_set_user_agent_with_application_details(settings, "MorvelDesktop", core::build::kVersion);
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    if (options.inspector) webkit_settings_set_enable_developer_extras(settings, TRUE);
    const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(view_, &white);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // The window takes ownership of the view here, so destroying the window takes the view with
    // it.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::OnDeleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::OnDestroy), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::OnDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::OnCreate), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::OnLoadChanged), this);

    // A blank white page of the shell's own; the start-up hook then sends it to the local server.
    webkit_web_view_load_html(view_, "<!doctype html><html><body style=\"background:#fff\"></body></html>",
                              "about:blank");
    gtk_widget_show_all(window_);
    if (options.inspector) webkit_web_inspector_show(webkit_web_view_get_inspector(view_));

    // SIGINT and SIGTERM (a logout, a service manager) count as a quit: they are blocked in every other
    // thread, so this thread's main loop takes them.
    const guint sigterm = g_unix_signal_add(SIGTERM, &GtkShell::OnTerminate, this);
    const guint sigint = g_unix_signal_add(SIGINT, &GtkShell::OnTerminate, this);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Unblocked only once both handlers are installed: a signal arriving earlier stays pending
    // instead of ending the process by its default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    // Blocks until OnDestroy calls gtk_main_quit; a window that is merely hidden keeps the loop
    // running.
    gtk_main();

    // Blocked again before the handlers are removed, so that a late signal cannot cut the shutdown
    // hook short.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_source_remove(sigterm);
    g_source_remove(sigint);

    if (options.on_shutdown) options.on_shutdown();
    options_ = nullptr;
    return {};
  }

  void Quit() override {
    // Asks for a close rather than forcing one: on_before_close may still turn it into a hide. The
    // queued function captures this, so the shell must outlive it, as with the calls below.
    OnMainThread([this] { RequestClose(); });
  }
  void Hide() override {
    OnMainThread([this] {
      // Tested inside the queued function, not before queueing: the window may be destroyed
      // between the two.
      if (window_) gtk_widget_hide(window_);
    });
  }
  void Show() override {
    OnMainThread([this] {
      if (!window_) return;
      // A hidden window has to be shown and a minimised one restored before present can bring it
      // to the front.
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Maximise() override {
    OnMainThread([this] {
      if (window_) gtk_window_maximize(GTK_WINDOW(window_));
    });
  }
  void Unmaximise() override {
    OnMainThread([this] {
      if (window_) gtk_window_unmaximize(GTK_WINDOW(window_));
    });
  }
  void Fullscreen() override {
    OnMainThread([this] {
      if (window_) gtk_window_fullscreen(GTK_WINDOW(window_));
    });
  }
  void Unfullscreen() override {
    OnMainThread([this] {
      if (window_) gtk_window_unfullscreen(GTK_WINDOW(window_));
    });
  }
  void ExecJS(const std::string& script) override {
    // The script is captured by value because the caller's string may be gone when this runs.
    // Length -1 means null-terminated, and with no callback the script's result and errors are
    // dropped.
    OnMainThread([this, script] {
      if (view_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
  }

 private:
  // The one way a close goes, whether the user closed the window or the program asked to quit.
  void RequestClose() {
    // Null before Run has made the window and after it is destroyed, so a repeated close does
    // nothing.
    if (!window_) return;
    // True from the hook means keep running: the window is only hidden and Show can bring it back.
    // False, or no hook, destroys it and so ends Run.
    if (options_ && options_->on_before_close && options_->on_before_close()) {
      gtk_widget_hide(window_);
      return;
    }
    gtk_widget_destroy(window_);
  }

  static gboolean OnTerminate(gpointer self) {
    // Set before the close, so on_before_close already runs with the flag raised.
    QuitRequested().store(true);
    static_cast<GtkShell*>(self)->RequestClose();
    // Keeps the source installed: a later signal is still handled, and Run can remove the source
    // by its id.
    return G_SOURCE_CONTINUE;
  }

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->RequestClose();
    return TRUE;  // RequestClose destroys the window itself when it may go
  }

  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Cleared before the loop ends, so that calls still queued find null instead of freed widgets.
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    gtk_main_quit();
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Every later page also reports a finished load; started_ lets only the first one, normally
    // the blank page, run the start-up hook.
    if (event != WEBKIT_LOAD_FINISHED || shell->started_) return;
    shell->started_ = true;
    if (shell->options_ && shell->options_->on_startup) shell->options_->on_startup();
  }

  // TRUE tells WebKit that the decision was taken here; FALSE leaves it to WebKit's default
  // handling.
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const std::string origin = shell->options_ ? shell->options_->local_origin : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* raw = webkit_uri_request_get_uri(request);
      const std::string uri = raw ? raw : "";
      // Tested before the new-window case, so an outside link goes to the system browser whichever
      // way it was opened.
      if (OpensOutside(uri, origin)) {
        // The start-up hook's own navigation to the local server is the one that must stay inside.
        webkit_policy_decision_ignore(decision);
        OpenInSystem(uri);
        return TRUE;
      }
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // One window only: a page of our own asked for in a new window opens in this one.
        webkit_policy_decision_ignore(decision);
        // This load returns to this handler as an ordinary navigation and then passes through to
        // FALSE.
        webkit_web_view_load_uri(view, uri.c_str());
        return TRUE;
      }
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
      const char* disposition =
          headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
      // Compares just the first 10 characters, ignoring case: "Attachment; filename=a.pdf"
      // matches, "inline" does not. Responses without HTTP headers have no disposition and depend
      // on the type check alone.
      const bool attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
      if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    // Reached only when the policy above let a new window through; keep to one window.
    auto* shell = static_cast<GtkShell*>(self);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (raw && shell->view_) webkit_web_view_load_uri(shell->view_, raw);
    // Null tells WebKit that no new view was made; the address has been loaded in the existing one
    // instead.
    return nullptr;
  }

  static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Each download is an object of its own, so its handlers are connected anew every time.
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkShell::OnDecideDestination), nullptr);
    g_signal_connect(
        download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
          log::Info("download saved",
                    {{"path", webkit_download_get_destination(d) ? webkit_download_get_destination(d) : ""}});
        }),
        nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* err, gpointer) {
                       log::Warn("download failed", {{"error", err ? err->message : ""}});
                     }),
                     nullptr);
  }

  static gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
    const fs::path dir = DownloadDir();
    std::error_code ec;
    // The error-code form does not throw on a file system error, which must not unwind through the
    // C code that called this handler.
    fs::create_directories(dir, ec);
    const std::string path = UniqueDownloadPath(dir.string(), SafeDownloadName(suggested ? suggested : ""));
    // WebKit takes the destination as a file URI here, not as a plain path; the converted string
    // is ours to free.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
      webkit_download_set_destination(download, uri);
      g_free(uri);
    }
    return TRUE;
  }

  // Set only while Run is active, hence the null checks in the callbacks.
  const WindowOptions* options_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Never reset, so the start-up hook runs at most once per shell object.
  bool started_ = false;
};

}  // namespace

Platform NewPlatform() {
  Platform p;
  p.new_window_shell = []() -> std::unique_ptr<Shell> {
    // GTK is initialised only when a shell is asked for, so building the Platform itself needs no
    // display.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkShell>();
  };
  p.start_tray = [](Shell& shell, const std::string& tooltip, std::function<void()> before_quit) {
    return StartTray(shell, tooltip, std::move(before_quit));
  };
  return p;
}

}  // namespace norla::desktop::gtk
