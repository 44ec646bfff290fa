#include "platform/window.h"

#include <filesystem>
#include <future>
#include <pthread.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/app_dir.h"
#include "engine/engine.h"
#include "model/server_probe.h"
#include "platform/timing.h"
#include "shell/rename_api.h"
#include "shell/server_runtime.h"
#include "shell/settings_api.h"
#include "shell/shell_document.h"
#include "shell/tokens.h"
#include "util/json_text.h"
#include "util/log.h"
#include "watch/watch_service.h"

namespace quillet::platform {

namespace fs = std::filesystem;
using shell::Json;

namespace {

auto log() {
  return util::logger("webui.app_shell");
}

// Arguments for page scripts: JSON with every non-ASCII character escaped.
std::string js_arg(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Defines the page's bridge on top of the reply-capable message handler.
const char* const BRIDGE_SCRIPT =
    "window.__bridge = function (op, args) {"
    "  return window.webkit.messageHandlers.quillet.postMessage("
    "    JSON.stringify({op: op, args: args || []})).then(function (r) { return JSON.parse(r); });"
    "};";

const char* const ABOUT_TEXT =
    "Quillet\nAI file renaming that never leaves this computer.\n\nYour files are read and renamed "
    "entirely on this computer \u2014 they never leave your device.";

std::string help_text() {
  return "Getting started\n\n"
         "1.  Rename \u2014 choose or drop a folder, press Analyze, review the proposed names, "
         "edit "
         "any you like, then Rename.\n"
         "2.  Search \u2014 find files by what's inside them, not just the name.\n"
         "3.  History \u2014 undo any past batch.\n"
         "4.  Settings \u2014 analysis quality, the AI model, and watched folders.\n\n"
         "Shortcuts:  Ctrl+O open \u00b7 Ctrl+R analyze \u00b7 Ctrl+K clear \u00b7 Ctrl+F find "
         "\u00b7 Ctrl+, settings \u00b7 Ctrl+Z undo.";
}

std::vector<std::string> existing_watched(const config::Settings& s) {
  std::vector<std::string> out;
  for (const auto& f : s.watched_folders) {
    std::error_code ec;
    if (fs::is_directory(config::expand_home(f), ec)) {
      out.push_back(f);
    }
  }
  return out;
}

gboolean invoke_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

} // namespace

template <typename T> T Window::wait_unless_closed(std::future<T>& result, T if_closed) {
  // A worker waiting for a dialog must not outlive the window: once it is
  // torn down the answer can no longer come.
  while (result.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (torn_down_) {
      return if_closed;
    }
  }
  return result.get();
}

void run_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, invoke_once,
                             new std::function<void()>(std::move(fn)), destroy_fn);
}

std::optional<std::string> folder_from(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      return p;
    }
  }
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      return fs::path(p).parent_path().string();
    }
  }
  return std::nullopt;
}

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "bridge-call");
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(lock_);
          ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
          if (tasks_.empty()) {
            return;
          }
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    tasks_.clear();
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    t.join();
  }
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(lock_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

// GTK and WebKit signal handlers, with access to the window's internals.
struct WindowCallbacks {
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Window*>(self)->handle_bridge_message(value, reply);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) {
      static_cast<Window*>(self)->on_page_loaded();
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !w->first_load_done_) {
      webkit_policy_decision_use(decision); // the shell document itself
      return TRUE;
    }
    // Nothing navigates away from the shell document: dropped files, links
    // and reloads are refused; web links open only through open_external.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    log()->debug("navigation refused: {}", webkit_uri_request_get_uri(request));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer self) {
    // Editing menus in text fields; nothing that could reload or navigate.
    if (static_cast<Window*>(self)->options_.debug) {
      return FALSE;
    }
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* data, guint, guint time, gpointer self) {
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    // The page never sees the drop: no navigation to a file:// URL.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    static_cast<Window*>(self)->on_drop(paths);
  }

  static void on_shown(GtkWidget*, gpointer) { lap("window SHOWN"); }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    w->teardown();
    gtk_main_quit();
  }

  static void on_menu_item(GtkMenuItem* item, gpointer self) {
    const char* script =
        static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillet-script"));
    const char* special =
        static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillet-special"));
    auto* w = static_cast<Window*>(self);
    if (special && std::string(special) == "about") {
      w->about_or_help("__showAbout", "About Quillet", ABOUT_TEXT);
    } else if (special && std::string(special) == "help") {
      w->about_or_help("__showHelp", "Quillet Help", help_text());
    } else if (script) {
      w->menu_action(script);
    }
  }
};

Window::Window(Options options) : options_(options) {
  settings_ = std::make_shared<config::Settings>(config::Settings::load());
  history_ = std::make_shared<journal::History>();
  shell::AppApi::Options api_options;
  api_options.settings = settings_;
  api_options.history = history_;
  api_options.push = [this](const std::string& page, const std::string& event,
                            const Json& payload) { push(page, event, payload); };
  api_options.pick_folder = [this](const std::string& start) { return pick_folder(start); };
  api_options.confirm = [this](const std::string& t, const std::string& m) {
    return confirm(t, m);
  };
  api_options.settings_saved = [this] { restart_watch(); };
  api_options.open_uri = [](const std::string& url) {
    run_on_main([url] { g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr); });
  };
  api_ = std::make_unique<shell::AppApi>(api_options);
  runtime_ = std::make_unique<shell::ServerRuntime>(
      settings_,
      [this](const std::string& state, const std::string& text) { push_status(state, text); });
  api_->rename().set_server_manager(runtime_->mgr());
  // Well above the number of dialogs that can be open at once.
  pool_ = std::make_unique<WorkerPool>(16);
}

Window::~Window() {
  teardown();
  std::vector<std::thread> helpers;
  {
    std::lock_guard lock(helpers_lock_);
    helpers.swap(helpers_);
  }
  for (auto& t : helpers) {
    if (t.joinable()) {
      t.join();
    }
  }
  pool_.reset();
}

void Window::create() {
  lap("create() entered");
  const std::string document = shell::shell_document(shell::DocumentForm::Inline);
  lap("shell document assembled (" + std::to_string(document.size() / 1024) + " KiB)");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::quillet",
                   G_CALLBACK(WindowCallbacks::on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillet",
                                                                         nullptr);
  WebKitUserScript* bridge =
      webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(ws, options_.debug);
  webkit_settings_set_allow_file_access_from_file_urls(ws, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
  GdkRGBA bg;
  gdk_rgba_parse(&bg, shell::light_token("bg").c_str());
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowCallbacks::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowCallbacks::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(WindowCallbacks::on_context_menu), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(WindowCallbacks::on_drag_data_received),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), shell::APP_NAME);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1080, 740);
  GdkGeometry geometry{};
  geometry.min_width = 860;
  geometry.min_height = 580;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  g_signal_connect(window_, "map", G_CALLBACK(WindowCallbacks::on_shown), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(WindowCallbacks::on_destroy), this);
  // A named origin of its own, so script errors in the page keep their
  // messages for window.__err; nothing is ever loaded from it.
  webkit_web_view_load_html(view_, document.c_str(), "quillet://app/");
  lap("create_window returned");
}

void Window::build_menu() {
  struct Item {
    const char* label;
    std::string script; // empty: separator
    const char* special = nullptr;
  };
  auto show = [](const std::string& page) {
    return "window.__shellShow && window.__shellShow('" + page + "');";
  };
  auto click = [&](const std::string& page, const std::string& sel) {
    return show(page) + "var e = document.querySelector('#view-" + page + " " + sel +
           "'); if (e && !e.disabled && e.click) { e.click(); }";
  };
  auto focus = [&](const std::string& page, const std::string& sel) {
    return show(page) + "var e = document.querySelector('#view-" + page + " " + sel +
           "'); if (e) { e.focus(); if (e.select) { e.select(); } }";
  };
  const std::vector<std::pair<const char*, std::vector<Item>>> menus = {
      {"File",
       {{"Open Folder\u2026", click("rename", "#browseBtn")},
        {"Analyze", click("rename", "#analyzeBtn")},
        {"Clear List", click("rename", "#clearBtn")},
        {nullptr, ""},
        {"Settings", show("settings")}}},
      {"Edit",
       {{"Undo Last Rename Batch", click("rename", "#undoBtn")},
        {"Find in Names", focus("rename", "#findEdit")}}},
      {"View",
       {{"Rename", show("rename")},
        {"Search", show("search")},
        {"History", show("history")},
        {"Settings", show("settings")}}},
      {"Help", {{"About Quillet", "", "about"}, {"Quillet Help", "", "help"}}},
  };
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& [title, items] : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(title);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      if (!item.label) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label);
      if (!item.script.empty()) {
        g_object_set_data_full(G_OBJECT(mi), "quillet-script", g_strdup(item.script.c_str()),
                               g_free);
      }
      if (item.special) {
        g_object_set_data(G_OBJECT(mi), "quillet-special", const_cast<char*>(item.special));
      }
      g_signal_connect(mi, "activate", G_CALLBACK(WindowCallbacks::on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(window_);
}

void Window::menu_action(const std::string& script) {
  if (view_) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void Window::about_or_help(const char* page_fn, const std::string& title, const std::string& text) {
  if (!view_) {
    return;
  }
  const std::string script =
      std::string("window.") + page_fn + " ? (window." + page_fn + "(), true) : false";
  struct Ctx {
    Window* self;
    std::string title;
    std::string text;
  };
  auto* ctx = new Ctx{this, title, text};
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool shown = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) {
          g_object_unref(value);
        }
        if (!shown && c->self->window_) {
          GtkWidget* dialog =
              gtk_message_dialog_new(GTK_WINDOW(c->self->window_), GTK_DIALOG_MODAL,
                                     GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", c->text.c_str());
          gtk_window_set_title(GTK_WINDOW(dialog), c->title.c_str());
          g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
          gtk_widget_show(dialog);
        }
      },
      ctx);
}

void Window::handle_bridge_message(void* value_ptr, void* reply_ptr) {
  auto* value = static_cast<JSCValue*>(value_ptr);
  auto* reply = webkit_script_message_reply_ref(static_cast<WebKitScriptMessageReply*>(reply_ptr));
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  gchar* text = jsc_value_to_string(value);
  std::string request = text ? text : "";
  g_free(text);
  pool_->submit([this, request, reply, context] {
    std::string result;
    std::string error;
    try {
      nlohmann::json call = nlohmann::json::parse(request);
      const std::string op = call.at("op").get<std::string>();
      const nlohmann::json args = call.value("args", nlohmann::json::array());
      result = api_->call(op, args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      error = e.what();
      log()->warn("bridge call failed: {}", error);
    }
    // Always answered: a reply released without an answer would resolve to undefined.
    run_on_main([reply, context, result, error] {
      if (error.empty()) {
        JSCValue* v = jsc_value_new_string(context, result.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

void Window::js(const std::string& script) {
  if (!page_ready_ || torn_down_) {
    log()->debug("js push dropped (page not ready)");
    return;
  }
  run_on_main([this, script] {
    if (!view_) {
      return;
    }
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error) {
            util::logger("webui.app_shell")->debug("js push dropped: {}", error->message);
            g_error_free(error);
          }
          if (v) {
            g_object_unref(v);
          }
        },
        nullptr);
  });
}

void Window::push(const std::string& page, const std::string& event, const Json& payload) {
  js("window.__push && window.__push(" + js_arg(page) + ", " + js_arg(event) + ", " +
     js_arg(payload.is_null() ? Json::object() : payload) + ")");
}

void Window::push_status(const std::string& state, const std::string& text) {
  js("window.__status && window.__status(" + js_arg({{"state", state}, {"text", text}}) + ")");
}

void Window::push_status_text(const std::string& message) {
  js("window.__setStatus && window.__setStatus(" + js_arg(message) + ")");
}

void Window::push_watch_state(const std::vector<std::string>& folders) {
  Json state;
  state["count"] = folders.size();
  state["folders"] = folders;
  js("window.__setWatchState && window.__setWatchState(" + js_arg(state) + ")");
}

std::optional<std::string> Window::pick_folder(const std::string& start) {
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  run_on_main([this, start, done] {
    if (!window_) {
      done->set_value(std::nullopt);
      return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Choose a folder", GTK_WINDOW(window_),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
    const std::string folder =
        start.empty() ? config::home_dir().string() : config::expand_home(start);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    auto* holder = new std::shared_ptr<std::promise<std::optional<std::string>>>(done);
    g_signal_connect(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::string>>>> p(
              static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data));
          std::optional<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = f;
              g_free(f);
            }
          }
          (*p)->set_value(chosen);
          g_object_unref(d);
        }),
        holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return wait_unless_closed(result, std::optional<std::string>());
}

bool Window::confirm(const std::string& title, const std::string& message) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  run_on_main([this, title, message, done] {
    if (!window_) {
      done->set_value(false);
      return;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_OK_CANCEL, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    auto* holder = new std::shared_ptr<std::promise<bool>>(done);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::shared_ptr<std::promise<bool>>> p(
                           static_cast<std::shared_ptr<std::promise<bool>>*>(data));
                       (*p)->set_value(response == GTK_RESPONSE_OK);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     holder);
    gtk_widget_show(dialog);
  });
  return wait_unless_closed(result, false);
}

std::string Window::evaluate(const std::string& script, double timeout) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  run_on_main([this, script, done] {
    if (!view_) {
      done->set_value("");
      return;
    }
    auto* holder = new std::shared_ptr<std::promise<std::string>>(done);
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
              static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
          GError* error = nullptr;
          JSCValue* v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          std::string out;
          if (v) {
            gchar* json = jsc_value_to_json(v, 0);
            out = json ? json : "null";
            g_free(json);
            g_object_unref(v);
          }
          if (error) {
            g_error_free(error);
          }
          (*p)->set_value(out);
        },
        holder);
  });
  if (result.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready) {
    return "";
  }
  return result.get();
}

void Window::close() {
  run_on_main([this] {
    if (window_) {
      gtk_widget_destroy(window_);
    }
  });
}

void Window::on_drop(const std::vector<std::string>& paths) {
  try {
    if (auto folder = folder_from(paths)) {
      js("window.__dropFolder && window.__dropFolder(" + js_arg(*folder) + ")");
    }
  } catch (const std::exception& e) {
    log()->warn("drop handling failed: {}", e.what());
  }
}

void Window::on_page_loaded() {
  if (first_load_done_.exchange(true)) {
    return;
  }
  std::lock_guard lock(helpers_lock_);
  helpers_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "page-loaded");
    try {
      page_ready_ = true;
      lap("DOM loaded");
      push_watch_state(existing_watched(*settings_));
      js(std::string("window.__setDensity && window.__setDensity(") +
         (settings_->compact_list ? "true" : "false") + ")");
      if (!settings_->onboarded) {
        js("window.__showOnboarding && window.__showOnboarding(" +
           js_arg(api_->settings_api().onboarding_state()) + ")");
      }
    } catch (const std::exception& e) {
      log()->warn("page-load handler failed: {}", e.what());
    }
    if (torn_down_) {
      return;
    }
    try {
      auto result = api_->settings_api().check_update(false);
      if (!result["update"].is_null()) {
        js("window.__showUpdate && window.__showUpdate(" + js_arg(result) + ")");
      }
    } catch (const std::exception& e) {
      log()->debug("update check failed: {}", e.what());
    }
  });
}

void Window::start_server() {
  runtime_->start();
  restart_watch();
}

void Window::stop_watch() {
  std::unique_ptr<watch::WatchService> old;
  {
    std::lock_guard lock(watch_lock_);
    old = std::move(watch_);
  }
  if (old) {
    try {
      old->stop();
    } catch (const std::exception& e) {
      log()->debug("watch stop failed: {}", e.what());
    }
  }
}

void Window::restart_watch() {
  stop_watch();
  const auto folders = existing_watched(*settings_);
  push_watch_state(folders);
  if (folders.empty()) {
    return;
  }
  auto settings = settings_;
  auto history = history_;
  auto factory = [settings, history]() -> std::shared_ptr<engine::Engine> {
    config::Settings s = *settings;
    if (!model::is_reachable(s.base_url)) {
      if (!model::is_reachable(s.fallback_base_url)) {
        return nullptr;
      }
      s.base_url = s.fallback_base_url;
      s.model = s.fallback_model;
    }
    return std::make_shared<engine::Engine>(s, model::create_backend(s), history);
  };
  auto service = std::make_unique<watch::WatchService>(
      settings_, nullptr, history_,
      [this](const std::vector<engine::RenameProposal>& proposals) {
        Json rows = api_->rename().add_watched(proposals);
        if (!rows.empty()) {
          push("rename", "watched", Json{{"rows", rows}});
          js("window.__watchBusy && window.__watchBusy(true)");
        }
      },
      [this](const std::string& text) {
        push_status_text(text);
        js("window.__watchBusy && window.__watchBusy(true)");
      },
      runtime_->mgr(), factory);
  const int primed = service->start(true);
  util::logger("webui.app_shell")
      ->info("watch: {} folder(s), {} existing file(s) primed", folders.size(), primed);
  std::lock_guard lock(watch_lock_);
  watch_ = std::move(service);
}

void Window::teardown() {
  const bool first = !torn_down_.exchange(true);
  if (first) {
    std::error_code ec;
    fs::remove(config::heartbeat_path(), ec);
    stop_watch();
  }
  // Asking the runtime to stop again is harmless.
  if (runtime_) {
    runtime_->stop();
  }
}

} // namespace quillet::platform
