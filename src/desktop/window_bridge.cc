/*
 * Serves the page's HTTP calls that drive the window and keep the close preference. Window actions
 * are read from JSON by hand and passed to the shell found in WindowSlot(), with a 503 answer
 * while that slot is empty; the preferences go through core::desktop and need no window. Both sets
 * of routes put LocalPageOnly in front of their handlers, so a request it refuses reaches neither
 * the shell nor the preferences.
 */
#include "desktop/window_bridge.h"

#include <array>
#include <string>

#include "core/desktop_prefs.h"
#include "core/error.h"
#include "core/logger.h"
#include "desktop/shell.h"
#include "http/request_schema.h"

namespace norla::desktop {

namespace {

constexpr const char* kBridgePath = "/api/v1/_desktop/window";
// GetWindow advertises this list, but PostWindow compares the names in its own chain, so a new
// action has to be added in both places.
constexpr std::array<const char*, 5> kActions = {"fullscreen", "unfullscreen", "maximise", "unmaximise",
                                                 "quit"};

// The bridge answers its own small objects, not the response envelope.
void Answer(http::Context& c, int status, const core::Json& body) { c.JSON(status, body); }

// What the window requests and the preferences read from their bodies by hand, declared for the API
// description as a binder's record is.
struct WindowFields {
  std::string action;
};
NORLA_FIELDS(WindowFields, action)
struct PrefsFields {
  bool minimize_on_close = false;
};
NORLA_FIELDS(PrefsFields, minimize_on_close)

void Refuse(http::Context& c, int status, const std::string& message) {
  core::Json body = core::Json::object();
  body["code"] = 1;
  body["message"] = message;
  Answer(c, status, body);
}

void GetWindow(http::Context& c) {
  core::Json data = core::Json::object();
  data["bridge_alive"] = true;
  // Lets the page learn beforehand whether an action can work: while this is false, a well-formed
  // POST gets 503.
  data["shell_ctx_ready"] = WindowSlot().load() != nullptr;
  data["supported_actions"] = core::Json::array();
  for (const char* a : kActions) data["supported_actions"].push_back(a);
  core::Json body = core::Json::object();
  body["code"] = 0;
  body["data"] = std::move(data);
  Answer(c, 200, body);
}

void PostWindow(http::Context& c) {
  http::NoteBound<WindowFields>();
  // The last argument turns parse exceptions off: malformed text gives a discarded value, which
  // the next check refuses.
  const core::Json parsed = core::Json::parse(c.Body(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("action") ||
      !parsed["action"].is_string()) {
    Refuse(c, 400, "invalid body");
    return;
  }
  const std::string action = parsed["action"].get<std::string>();
  // Loaded once, so the null check and the calls below use the same pointer even if the slot
  // changes meanwhile.
  Shell* shell = WindowSlot().load();
  if (!shell) {
    Refuse(c, 503, "shell window context not ready");
    return;
  }
  if (action == "fullscreen") {
    // Fullscreen is laid over a maximised window and "unfullscreen" undoes the two in reverse, so
    // leaving it also ends a maximised state that was set earlier by "maximise".
    shell->Maximise();
    shell->Fullscreen();
  } else if (action == "unfullscreen") {
    shell->Unfullscreen();
    shell->Unmaximise();
  } else if (action == "maximise") {
    shell->Maximise();
  } else if (action == "unmaximise") {
    shell->Unmaximise();
  } else if (action == "quit") {
    // Set first, so the close hook lets the window go even with minimise-to-tray on.
    QuitRequested().store(true);
    shell->Quit();
  } else {
    // Reached only with a shell present: without one, an unknown action gets the 503 above
    // instead.
    Refuse(c, 400, "unknown action: " + action);
    return;
  }
  log::Info("desktop window bridge", {{"action", action}});
  core::Json body = core::Json::object();
  body["code"] = 0;
  body["data"] = core::Json{{"action", action}};
  Answer(c, 200, body);
}

void GetPrefs(http::Context& c) {
  c.OK(core::Json{{"minimize_on_close", core::desktop::Get().minimize_on_close}});
}

void PutPrefs(http::Context& c) {
  http::NoteBound<PrefsFields>();
  const core::Json parsed = core::Json::parse(c.Body(), nullptr, false);
  // A JSON null decodes like an empty object (nothing to change); any other non-object is refused.
  const bool object = !parsed.is_discarded() && (parsed.is_object() || parsed.is_null());
  // Stays null when the field is missing or JSON null, which both mean "keep the current setting";
  // otherwise it points into `parsed`, which must outlive it.
  const core::Json* value = nullptr;
  if (parsed.is_object() && parsed.contains("minimize_on_close") && !parsed["minimize_on_close"].is_null())
    value = &parsed["minimize_on_close"];
  if (!object || (value && !value->is_boolean())) {
    c.FailWithCode(400, "invalid body");
    return;
  }
  // {"minimize_on_close": true} saves true, while {} saves the current setting again and answers
  // with it.
  const bool minimize = value ? value->get<bool>() : core::desktop::Get().minimize_on_close;
  if (auto st = core::desktop::Save(minimize); !st.ok()) {
    log::Warn("save desktop prefs", {{"error", st.error().Text()}});
    c.FailWithCode(500, "save failed");
    return;
  }
  c.OK(core::Json{{"minimize_on_close", minimize}});
}

}  // namespace

http::HandlerFunc LocalPageOnly(std::shared_ptr<http::LocalEndpoint> local) {
  return [local = std::move(local)](http::Context& c) {
    const std::string origin = c.Header("Origin");
    const std::string site = c.Header("Sec-Fetch-Site");
    // A missing header passes, since browsers leave Origin off many same-origin GETs and other
    // clients may send neither. A header that is present must pass its own test: no Origin but a
    // Sec-Fetch-Site of "cross-site" is refused.
    const bool origin_ok = origin.empty() || local->IsLoopbackOrigin(origin);
    const bool site_ok = site.empty() || site == "same-origin" || site == "none";
    if (!origin_ok || !site_ok) {
      c.AbortWithError(errcode::ErrForbidden);
      return;
    }
    c.Next();
  };
}

void RegisterWindowBridge(http::Router& router) {
  auto root = router.Root().Named("root");
  http::HandlerChain guard{LocalPageOnly(router.local())};
  root.Handle("GET", kBridgePath, guard, GetWindow);
  root.Handle("POST", kBridgePath, guard, PostWindow);
}

void RegisterDesktopPrefsRoutes(http::Router& router) {
  auto api = router.Group("/api/v1").Named("public");
  http::HandlerChain guard{LocalPageOnly(router.local())};
  api.Handle("GET", "/desktop/prefs", guard, GetPrefs);
  api.Handle("PUT", "/desktop/prefs", guard, PutPrefs);
}

}  // namespace norla::desktop
