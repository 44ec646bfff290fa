/*
 * Runs the application's GTK window: a menu bar above a WebKit view that shows one generated HTML
 * document. Requests from the page arrive as JSON text through the `quillet` message handler, pass
 * through the dispatcher to the session, and are answered on the main thread. Traffic the other
 * way is script text that push, page_hook and page_action build and js runs. create() has to come
 * before show() and set_application(), which need its widgets. The page comes up in two stages,
 * loaded (js starts to deliver) and ready (waiting folders are handed over); closed_ then stops
 * the pushes and is the stop test of the calls that wait for the main thread.
 */
#include "platform/window.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/config/version.h"
#include "core/util/log.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/drop.h"
#include "platform/main_thread.h"
#include "platform/timing.h"
#include "shell/app_session.h"
#include "shell/page/platform_words.h"
#include "shell/page/shell_document.h"
#include "shell/page/tokens.h"

namespace quillet::platform {

using shell::Json;

namespace {

auto log() {
  return util::logger("window");
}

// Arguments for page scripts: JSON with every non-ASCII character escaped.
std::string js_arg(const nlohmann::ordered_json& value) {
  // Invalid UTF-8, such as a file name in another encoding, becomes U+FFFD here, where the default
  // handler would throw.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Defines the page's bridge on top of the reply-capable message handler, and
// how the page says it is ready (views mounted, start-up done).
const char* const BRIDGE_SCRIPT =
    "window.__bridge = function (op, args) {"
    "  return window.webkit.messageHandlers.quillet.postMessage("
    "    JSON.stringify({op: op, args: args || []})).then(function (r) { return JSON.parse(r); });"
    "};"
    "window.__bridgeReady = function () { "
    "window.webkit.messageHandlers.ready.postMessage('ready'); };";

// The zoom levels Ctrl+Plus and Ctrl+Minus step through, as browsers offer them.
constexpr double ZOOM_STEPS[] = {0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                 1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

// A stored level outside the scale (a hand-edited file) is brought onto it.
double usable_zoom(double level) {
  // NaN and the infinities have no sensible place on the scale, so they go to actual size and not
  // to an end of it.
  if (!std::isfinite(level)) {
    return 1.0;
  }
  // Only the ends are enforced: 0.3 becomes 0.5 and 7 becomes 3.0, but 1.3 stays 1.3, between two
  // steps, and zoom_step copes with that.
  return std::clamp(level, ZOOM_STEPS[0], ZOOM_STEPS[std::size(ZOOM_STEPS) - 1]);
}

// The label of a menu item without its mnemonic underscore.
std::string plain_label(GtkMenuItem* item) {
  std::string label = gtk_menu_item_get_label(item) ? gtk_menu_item_get_label(item) : "";
  // Each underscore goes, wherever it stands: "_File" becomes "File" and "Zoom _In" becomes "Zoom
  // In".
  label.erase(std::remove(label.begin(), label.end(), '_'), label.end());
  return label;
}

gboolean invoke_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  // Makes GLib call the function a single time; any other value would have it run again.
  return G_SOURCE_REMOVE;
}

// GLib calls this once it is done with the function, also when the queued call is discarded
// without having run.
void destroy_fn(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

} // namespace

void run_on_main(std::function<void()> fn) {
  // Called on the thread that is running the main loop, fn runs at once, before this returns. From
  // another thread, while that loop runs, it is queued and this returns without waiting. The heap
  // copy lets fn outlive the caller's frame; destroy_fn frees it.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, invoke_once,
                             new std::function<void()>(std::move(fn)), destroy_fn);
}

// GTK and WebKit signal handlers, with access to the window's internals.
struct WindowCallbacks {
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Window*>(self)->handle_bridge_message(value, reply);
    // TRUE tells WebKit that the reply is taken care of here, which allows it to be given later,
    // after this handler has returned.
    return TRUE;
  }

  static void on_ready_message(WebKitUserContentManager*, gpointer, gpointer self) {
    static_cast<Window*>(self)->on_page_ready();
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) {
      lap("load committed");
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      static_cast<Window*>(self)->on_page_loaded();
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Responses are let through as they come; the choice between going on and refusing is made on
    // navigation actions below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A request for a new window has another type, so it falls through to the refusal even before
    // the first load is done.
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
    // TRUE says the decision has been made; after FALSE WebKit's default handler would decide for
    // itself.
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer self) {
    // Editing menus in text fields; nothing that could reload or navigate.
    if (static_cast<Window*>(self)->options_.debug) {
      return FALSE;
    }
    // FALSE lets WebKit show its menu, TRUE keeps it from appearing.
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }

  static void on_shown(GtkWidget*, gpointer) { lap("window SHOWN"); }

  // Returning TRUE stops GTK's default answer to the event, which would destroy the widget while
  // window_ and view_ still point at it.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Window*>(self)->close();
    return TRUE; // hidden now, destroyed once the session is down
  }
};

// Wires callbacks only; the widgets come with create(). menu_ is a member because build_menu_bar
// requires the commands to outlive the window.
Window::Window(Options options) : options_(options) {
  shell::CallDispatcher::Options calls;
  calls.should_stop = [this] { return closed_.load(); };
  dispatcher_ = std::make_unique<shell::CallDispatcher>(
      [this](const std::string& op, const nlohmann::json& args) {
        // A call that arrives while no session is attached fails with the CLOSING text instead of
        // reaching through a null pointer.
        if (!session_) {
          throw std::runtime_error(shell::CallDispatcher::CLOSING);
        }
        return session_->call(op, args);
      },
      std::move(calls));
  menu_.page_action = [this](const std::string& action) { page_action(action); };
  menu_.about = [this] { show_about(); };
  menu_.help = [this] {
    page_panel_or("__showHelp", [this] {
      info_dialog(window_, "Quillet Help", shell::platform_words::HELP_TEXT);
    });
  };
  menu_.zoom = [this](int step) { zoom_step(step); };
  menu_.close = [this] { close(); };
  // Quit and Close do the same: there is one window, and closing it also ends the main loop.
  menu_.quit = [this] { close(); };
  drop_handler_ = [this](const std::vector<std::string>& paths) { on_drop(paths); };
}

// The dispatcher is stopped before the widgets go, because its callbacks use this object's
// members. Destroying the window destroys the view packed inside it as well, so both pointers are
// cleared together.
Window::~Window() {
  finish_calls();
  if (window_) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
}

void Window::finish_calls() {
  // Set before stop(), so that the stop tests given to the dispatcher and to wait_on_main already
  // report true while it shuts down.
  closed_ = true;
  dispatcher_->stop();
}

void Window::create(double zoom_level) {
  lap("create() entered");
  const std::string document = shell::shell_document(shell::DocumentForm::Inline);
  lap("shell document assembled (" + std::to_string(document.size() / 1024) + " KiB)");

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  // Connected before the name is registered, because from then on the page can post to it. The
  // part after "::" has to match both the registered name and the messageHandlers entry used in
  // BRIDGE_SCRIPT.
  g_signal_connect(content, "script-message-with-reply-received::quillet",
                   G_CALLBACK(WindowCallbacks::on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillet",
                                                                         nullptr);
  // A plain handler without a reply: __bridgeReady does not look at any result.
  g_signal_connect(content, "script-message-received::ready",
                   G_CALLBACK(WindowCallbacks::on_ready_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  // The manager keeps a reference of its own to the script, and the view to the manager.
  g_autoptr(WebKitUserScript) bridge =
      webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // Runs at document start, so window.__bridge and window.__bridgeReady exist before the page's
  // own scripts; frames inside the page do not get them.
  webkit_user_content_manager_add_script(content, bridge);

  // The content manager can be given only at construction, which is why the handlers and the
  // script are set up before the view.
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  lap("web view created");
  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(ws, options_.debug);
  webkit_settings_set_allow_file_access_from_file_urls(ws, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
  GdkRGBA bg;
  gdk_rgba_parse(&bg, shell::light_token("bg").c_str());
  // This colour shows until the document paints its own background.
  webkit_web_view_set_background_color(view_, &bg);
  // Needs view_ to be set already; otherwise the level would be remembered but not applied.
  // Nothing is saved here, unlike in zoom_step.
  apply_zoom(zoom_level);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowCallbacks::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowCallbacks::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(WindowCallbacks::on_context_menu), this);
  // Passes the address of the member, not of a local, so the pointer stays good after create()
  // returns.
  accept_file_drops(GTK_WIDGET(view_), &drop_handler_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), shell::APP_NAME);
  gtk_window_set_icon_name(GTK_WINDOW(window_), config::APP_ID);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1080, 740);
  GdkGeometry geometry{};
  geometry.min_width = 860;
  geometry.min_height = 580;
  // Only the fields named in the mask count, so the zeros in the rest of geometry have no effect.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  menu_bar_ = build_menu_bar(window_, menu_);
  gtk_box_pack_start(GTK_BOX(box), menu_bar_, FALSE, FALSE, 0);
  // The view takes all the space left over, while the menu bar keeps its own height.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  g_signal_connect(window_, "map", G_CALLBACK(WindowCallbacks::on_shown), this);
  // Whether news should go to a desktop notification: only while the window
  // is hidden or another window has the focus.
  g_signal_connect(window_, "notify::is-active",
                   G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                     static_cast<Window*>(self)->active_ = gtk_window_is_active(GTK_WINDOW(w)) &&
                                                           gtk_widget_get_visible(GTK_WIDGET(w));
                   }),
                   this);
  // Hiding clears the flag directly, since the handler above runs only when the active state
  // changes.
  g_signal_connect(window_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Window*>(self)->active_ = false;
                   }),
                   this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowCallbacks::on_delete), this);
  // A named origin of its own, so script errors in the page keep their
  // messages for window.__err; nothing is ever loaded from it.
  webkit_web_view_load_html(view_, document.c_str(), "quillet://app/");
  lap("load_html called");
}

void Window::show() {
  // GTK 3 widgets start out hidden, so the box, the menu bar and the view have to be shown along
  // with the window.
  gtk_widget_show_all(window_);
  lap("create_window returned");
}

void Window::show_about() {
  page_panel_or("__showAbout", [this] { show_native_about(); });
}

void Window::show_native_about() {
  if (!window_) {
    return;
  }
  GtkWidget* about = gtk_about_dialog_new();
  gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window_));
  gtk_window_set_modal(GTK_WINDOW(about), TRUE);
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), shell::APP_NAME);
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), config::APP_VERSION);
  gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), shell::platform_words::ABOUT_COMMENTS);
  gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about), config::APP_ID);
  gtk_about_dialog_set_license_type(GTK_ABOUT_DIALOG(about), GTK_LICENSE_CUSTOM);
  // No pointer to the dialog is kept: any response, closing it included, destroys it.
  g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(about);
}

void Window::open_folder(const std::string& folder) {
  // The page's drop handler is in place, and its own start-up done, once it
  // has said it is ready.
  if (!page_ready_) {
    // pending_folders_ has no lock and on_page_ready empties it on the main thread, so calls
    // belong on that thread too.
    pending_folders_.push_back(folder);
    return;
  }
  page_hook("__dropFolder", Json::array({folder}));
}

void Window::set_theme(const std::string& mode) {
  run_on_main([mode] {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) {
      return;
    }
    // "system" leaves the desktop's own preference in force.
    if (mode == "dark" || mode == "light") {
      // The comparison supplies the boolean: "dark" sets TRUE, "light" sets FALSE.
      g_object_set(settings, "gtk-application-prefer-dark-theme", mode == "dark", nullptr);
    } else {
      // Any other word counts as "system". The reset undoes an earlier forced value, so a change
      // from "dark" to "system" takes effect at once.
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    }
  });
}

void Window::present() {
  // After close() the window is hidden on purpose, and presenting it would bring it back on
  // screen.
  if (window_ && !closed_) {
    gtk_window_present(GTK_WINDOW(window_));
  }
}

void Window::set_application(void* gtk_application) {
  if (!window_) {
    return;
  }
  // notify() finds the application through this link and sends nothing until it is set.
  gtk_window_set_application(GTK_WINDOW(window_), GTK_APPLICATION(gtk_application));
  // What a notification's click does: the window comes up on the Rename page.
  g_autoptr(GSimpleAction) show = g_simple_action_new("show-rename", nullptr);
  g_signal_connect(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     auto* w = static_cast<Window*>(self);
                     w->present();
                     w->page_action("show-rename");
                   }),
                   this);
  // The map takes its own reference, so the local one can be dropped. notify() refers to this
  // action as "app.show-rename", with the prefix GIO gives an application's actions.
  g_action_map_add_action(G_ACTION_MAP(gtk_application), G_ACTION(show));
}

void Window::notify(const std::string& id, const std::string& title, const std::string& body) {
  run_on_ui([this, id, title, body] {
    GtkApplication* app = window_ ? gtk_window_get_application(GTK_WINDOW(window_)) : nullptr;
    // Tested when the queued call runs, not when notify() was called, so a window closed in
    // between sends nothing.
    if (!app || closed_) {
      return;
    }
    g_autoptr(GNotification) n = g_notification_new(title.c_str());
    g_notification_set_body(n, body.c_str());
    g_notification_set_default_action(n, "app.show-rename");
    // A notification sent under an id that is still showing replaces the earlier one.
    g_application_send_notification(G_APPLICATION(app), id.c_str(), n);
  });
}

void Window::page_action(const std::string& action) {
  // What a menu item does happens in the page: the keyboard goes back there
  // when the menu closes, where the page puts it.
  if (view_) {
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  // js_arg supplies the quotes: open-folder gives window.__action("open-folder"). The test in
  // front makes the script do nothing when the page has no such function.
  js("window.__action && window.__action(" + js_arg(action) + ")");
}

void Window::apply_zoom(double level) {
  zoom_ = usable_zoom(level);
  if (view_) {
    webkit_web_view_set_zoom_level(view_, zoom_);
  }
}

// Moves to the neighbouring step, also from a level between two steps: from 1.3, +1 gives 1.5 and
// -1 gives 1.25. Step 0 skips both branches and gives 1.0.
void Window::zoom_step(int step) {
  const double now = zoom_;
  double next = 1.0;
  if (step > 0) {
    // The end of the scale is the starting value, so at 3.0 the loop finds nothing larger and the
    // level stays 3.0.
    next = ZOOM_STEPS[std::size(ZOOM_STEPS) - 1];
    for (double z : ZOOM_STEPS) {
      // The margin keeps a press from being spent on a difference nobody sees: from 1.0999 the
      // next step is 1.25, not 1.1.
      if (z > now + 0.001) {
        next = z;
        break;
      }
    }
  } else if (step < 0) {
    next = ZOOM_STEPS[0];
    for (auto it = std::rbegin(ZOOM_STEPS); it != std::rend(ZOOM_STEPS); ++it) {
      if (*it < now - 0.001) {
        next = *it;
        break;
      }
    }
  }
  apply_zoom(next);
  // The new level is already in force at this point; without a session it just is not stored.
  if (!session_ || closed_) {
    return;
  }
  // Saved off the main thread; the level is read when the save runs, so the
  // last of several quick presses is what stays.
  dispatcher_->post([this] {
    try {
      session_->settings().update_and_save([this](config::Settings& s) { s.zoom_level = zoom_; },
                                           {"zoom_level"});
    } catch (const std::exception& e) {
      log()->warn("the zoom level was not saved: {}", e.what());
    }
  });
}

bool Window::press_accelerator(const std::string& accel) {
  return wait_on_main<bool>(
      [this, accel](std::function<void(bool)> answer) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(accel.c_str(), &key, &mods);
        GdkWindow* target = window_ ? gtk_widget_get_window(window_) : nullptr;
        // An unparsable accelerator leaves key at 0, and a window not yet realized has no
        // GdkWindow; in both cases nothing can be pressed.
        if (!target || !key) {
          answer(false);
          return;
        }
        // A key press as the keyboard sends it, handed to the window's own
        // handling of accelerators, which comes before the page sees a key.
        g_autoptr(GdkEvent) event = gdk_event_new(GDK_KEY_PRESS);
        // The event holds a reference to its window, released with the event.
        event->key.window = GDK_WINDOW(g_object_ref(target));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = key;
        event->key.state = mods;
        g_autofree GdkKeymapKey* keys = nullptr;
        gint n = 0;
        GdkDisplay* display = gdk_window_get_display(target);
        // GTK's lookup of accelerators works from the keycode and group, not from the symbol
        // alone, so the first key that yields the symbol on this keymap is filled in.
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &keys,
                                              &n) &&
            n > 0) {
          event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
          event->key.group = static_cast<guint8>(keys[0].group);
        }
        GdkSeat* seat = gdk_display_get_default_seat(display);
        if (GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr) {
          gdk_event_set_device(event, keyboard);
        }
        // True when the window had a binding for the key and activated it, so false can also mean
        // that the combination is not an accelerator.
        answer(gtk_window_activate_key(GTK_WINDOW(window_), &event->key));
      },
      false, [this] { return closed_.load(); }, 5.0);
}

// Looks one level deep, for an item directly inside a top-level menu, and compares both labels
// without their underscores. The first match wins.
bool Window::pick_menu_item(const std::string& menu, const std::string& item) {
  return wait_on_main<bool>(
      [this, menu, item](std::function<void(bool)> answer) {
        GtkMenuItem* found = nullptr;
        // The lists own only their links, not the widgets.
        g_autoptr(GList) tops =
            menu_bar_ ? gtk_container_get_children(GTK_CONTAINER(menu_bar_)) : nullptr;
        for (GList* t = tops; t && !found; t = t->next) {
          GtkWidget* sub = GTK_IS_MENU_ITEM(t->data)
                               ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))
                               : nullptr;
          if (!sub || plain_label(GTK_MENU_ITEM(t->data)) != menu) {
            continue;
          }
          g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(sub));
          for (GList* i = items; i && !found; i = i->next) {
            // A separator is a menu item too as far as GTK's types go, so it has to be ruled out
            // by name.
            if (GTK_IS_MENU_ITEM(i->data) && !GTK_IS_SEPARATOR_MENU_ITEM(i->data) &&
                plain_label(GTK_MENU_ITEM(i->data)) == item) {
              found = GTK_MENU_ITEM(i->data);
            }
          }
        }
        if (found) {
          // The item's handlers run inside this call, so they have finished by the time the caller
          // gets true.
          gtk_menu_item_activate(found);
        }
        answer(found != nullptr);
      },
      false, [this] { return closed_.load(); }, 5.0);
}

bool Window::page_has_focus() {
  return wait_on_main<bool>(
      [this](std::function<void(bool)> answer) {
        // This asks for the real input focus: false while another window is active, even if the
        // view is the focused widget of this one.
        answer(view_ && gtk_widget_has_focus(GTK_WIDGET(view_)));
      },
      false, [this] { return closed_.load(); }, 5.0);
}

int Window::dialogs_shown() {
  // The -1 given as the substitute result cannot be a count, so it stays distinct from 0, no
  // dialogs.
  return wait_on_main<int>(
      [this](std::function<void(int)> answer) {
        int shown = 0;
        g_autoptr(GList) all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next) {
          GtkWindow* other = GTK_WINDOW(w->data);
          // Leaves out this window itself, hidden windows, and popups such as open menus and
          // tooltips, which have another window type.
          if (GTK_WIDGET(other) != window_ && gtk_widget_get_visible(GTK_WIDGET(other)) &&
              gtk_window_get_window_type(other) == GTK_WINDOW_TOPLEVEL) {
            ++shown;
          }
        }
        answer(shown);
      },
      -1, [this] { return closed_.load(); }, 5.0);
}

// Asks the page to show its own panel and falls back to `native` when it cannot. The script for
// __showAbout reads "window.__showAbout ? (window.__showAbout(), true) : false"; the comma makes
// the result true whatever the function returns. The answer comes later, so this returns before
// either panel is up.
void Window::page_panel_or(const char* page_fn, std::function<void()> native) {
  if (!view_) {
    return;
  }
  const std::string script =
      std::string("window.") + page_fn + " ? (window." + page_fn + "(), true) : false";
  struct Ctx {
    std::function<void()> native;
  };
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
        g_autoptr(JSCValue) value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // A script that throws gives no value, which counts as not shown and brings up the native
        // panel.
        const bool shown = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (!shown) {
          c->native();
        }
      },
      new Ctx{std::move(native)});
}

void Window::handle_bridge_message(void* value_ptr, void* reply_ptr) {
  auto* value = static_cast<JSCValue*>(value_ptr);
  // The reply and the context are needed after this handler has returned, so each gets a reference
  // of its own. `answer` releases both, and therefore has to be called exactly once per request.
  auto* reply = webkit_script_message_reply_ref(static_cast<WebKitScriptMessageReply*>(reply_ptr));
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  g_autofree gchar* text = jsc_value_to_string(value);
  std::string request = text ? text : "";
  auto answer = [reply, context](std::string result, std::string error) {
    // Always answered: a reply released without an answer would resolve to undefined.
    run_on_main([reply, context, result, error] {
      // An empty error string is the sign of success; with text in it the page's promise is
      // rejected.
      if (error.empty()) {
        g_autoptr(JSCValue) v = jsc_value_new_string(context, result.c_str());
        webkit_script_message_reply_return_value(reply, v);
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  dispatcher_->submit_text(std::move(request), [answer](shell::CallReply reply) {
    if (reply.error) {
      log()->warn("bridge call failed: {}", *reply.error);
      answer({}, *reply.error);
      return;
    }
    // The page's __bridge parses this text again with JSON.parse. It travels as a string value and
    // not as script source, so non-ASCII characters can stay as they are.
    answer(reply.result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {});
  });
}

void Window::js(const std::string& script) {
  // Scripts that come too early or too late are dropped, not queued. Whatever must survive until
  // the page is up needs its own list, as pending_folders_ is for open_folder.
  if (!loaded_ || closed_) {
    log()->debug("js push dropped (page not loaded)");
    return;
  }
  run_on_main([this, script] {
    if (!view_) {
      return;
    }
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          g_autoptr(GError) error = nullptr;
          g_autoptr(JSCValue) v =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error) {
            util::logger("window")->debug("js push dropped: {}", error->message);
          }
        },
        nullptr);
  });
}

void Window::push(const std::string& page, const std::string& event, const Json& payload) {
  // A null payload is sent as {}, so the page's handler can read fields from it without a check.
  js("window.__push && window.__push(" + js_arg(page) + ", " + js_arg(event) + ", " +
     js_arg(payload.is_null() ? Json::object() : payload) + ")");
}

// Each array element becomes one argument: ["a", 2] gives name("a", 2), and anything but an array
// gives a call without arguments. `name` goes into the script unescaped, so it must be a plain
// identifier chosen by the code.
void Window::page_hook(const std::string& name, const Json& args) {
  std::string list;
  if (args.is_array()) {
    for (const auto& a : args) {
      list += (list.empty() ? "" : ", ") + js_arg(a);
    }
  }
  js("window." + name + " && window." + name + "(" + list + ")");
}

std::optional<std::string> Window::pick_folder(const std::string& start) {
  // Gives no time limit, unlike the 5.0 used above, since a person may leave a dialog open for
  // long; closed_ is the stop test. pick_file and confirm work the same way.
  return wait_on_main<std::optional<std::string>>(
      [this, start](std::function<void(std::optional<std::string>)> answer) {
        pick_folder_dialog(closed_ ? nullptr : window_, start, std::move(answer));
      },
      std::nullopt, [this] { return closed_.load(); });
}

std::optional<std::string> Window::pick_file(const std::string& title, const std::string& start) {
  return wait_on_main<std::optional<std::string>>(
      [this, title, start](std::function<void(std::optional<std::string>)> answer) {
        pick_file_dialog(closed_ ? nullptr : window_, title, start, std::move(answer));
      },
      std::nullopt, [this] { return closed_.load(); });
}

bool Window::confirm(const std::string& title, const std::string& message) {
  return wait_on_main<bool>(
      [this, title, message](std::function<void(bool)> answer) {
        confirm_dialog(closed_ ? nullptr : window_, title, message, std::move(answer));
      },
      false, [this] { return closed_.load(); });
}

// Runs on the calling thread without going through run_on_main, as do reveal and trash below.
std::string Window::open_uri(const std::string& uri) {
  return open_in_default_app(uri);
}

std::string Window::reveal(const std::string& path) {
  return reveal_in_file_manager(path);
}

std::string Window::trash(const std::string& path) {
  return trash_file(path);
}

void Window::copy_text(const std::string& text) {
  run_on_main([text] {
    // The clipboard keeps its own copy and serves it after the call.
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    // Asks the desktop's clipboard manager, if there is one, to keep the text after the program
    // has ended.
    gtk_clipboard_store(clipboard);
  });
}

void Window::run_on_ui(std::function<void()> fn) {
  run_on_main(std::move(fn));
}

// The answer is JSON text, so a string result comes back with its quotes. An empty answer means no
// result, for example because the script threw; it is not valid JSON and cannot be mistaken for a
// value.
std::string Window::evaluate(const std::string& script, double timeout) {
  return wait_on_main<std::string>(
      [this, script](std::function<void(std::string)> answer) {
        if (!view_) {
          answer("");
          return;
        }
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
              // Takes back the function allocated for this call, so it is freed on leaving the
              // callback.
              std::unique_ptr<std::function<void(std::string)>> reply(
                  static_cast<std::function<void(std::string)>*>(data));
              g_autoptr(GError) error = nullptr;
              g_autoptr(JSCValue) v =
                  webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
              std::string out;
              if (v) {
                g_autofree gchar* json = jsc_value_to_json(v, 0);
                // A result JSON cannot express, such as undefined, gives no text and is reported
                // as null.
                out = json ? json : "null";
              }
              (*reply)(out);
            },
            new std::function<void(std::string)>(std::move(answer)));
      },
      std::string(), [this] { return closed_.load(); }, timeout);
}

void Window::close() {
  {
    // The lock keeps wait_ready from testing closed_ just before the change and then going to
    // sleep just after the notification, which it would miss.
    std::lock_guard lock(ready_lock_);
    closed_ = true;
  }
  ready_changed_.notify_all();
  run_on_main([this] {
    if (window_) {
      gtk_widget_hide(window_);
    }
    // gtk_main_quit is valid only inside a running main loop; close() may also come when there is
    // none.
    if (gtk_main_level() > 0) {
      gtk_main_quit();
    }
  });
}

void Window::on_drop(const std::vector<std::string>& paths) {
  try {
    if (auto folder = folder_from(paths)) {
      // Goes straight to the page and not through open_folder, so a folder dropped before the page
      // has loaded is not kept for later.
      page_hook("__dropFolder", Json::array({*folder}));
    }
  } catch (const std::exception& e) {
    log()->warn("drop handling failed: {}", e.what());
  }
}

void Window::lap_page_timing() {
  // Milliseconds from the start of the navigation, as the page saw them.
  const char* const script =
      "(function () { var t = performance.timing, s = t.navigationStart, out = [];"
      "  [['response', t.responseEnd], ['dom interactive', t.domInteractive],"
      "   ['DOMContentLoaded', t.domContentLoadedEventEnd], ['load', t.loadEventStart]]"
      "  .forEach(function (m) { out.push(m[0] + ' ' + (m[1] - s)); });"
      "  performance.getEntriesByType('paint').forEach(function (e) {"
      "    out.push(e.name + ' ' + Math.round(e.startTime)); });"
      "  return out.join(', '); })()";
  // The result arrives after this returns, so its line can come out later than laps that follow in
  // the code.
  webkit_web_view_evaluate_javascript(
      view_, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        g_autoptr(JSCValue) v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v) {
          g_autofree gchar* text = jsc_value_to_string(v);
          lap(std::string("page timing (ms): ") + (text ? text : ""));
        }
      },
      nullptr);
}

void Window::on_page_loaded() {
  // Only the first finished load counts. From here on on_decide_policy also refuses further
  // navigation.
  if (first_load_done_.exchange(true)) {
    return;
  }
  // Has to be set before the session and after_load_ are called, because js() drops whatever they
  // push while it is false.
  loaded_ = true;
  lap("DOM loaded");
  if (timing_enabled()) {
    lap_page_timing();
  }
  if (session_) {
    session_->page_loaded();
  }
  if (after_load_) {
    // Taken out of the member before the call, so it runs once and may itself set a new
    // after_load_.
    auto fn = std::move(after_load_);
    after_load_ = nullptr;
    fn();
  }
}

void Window::on_page_ready() {
  {
    std::lock_guard lock(ready_lock_);
    // The page may say it is ready more than once; the session and the waiting folders are served
    // the first time.
    if (page_ready_) {
      return;
    }
    page_ready_ = true;
  }
  ready_changed_.notify_all();
  lap("page ready");
  if (session_) {
    session_->page_ready();
  }
  // page_ready_ is already true, so open_folder now sends each folder instead of queueing it
  // again. The session hears first, then the folders go out in the order they came.
  auto folders = std::move(pending_folders_);
  pending_folders_.clear();
  for (const auto& folder : folders) {
    open_folder(folder);
  }
}

// Waits up to `timeout` seconds and is true only if the page got ready. close() ends the wait
// early: the condition holds through closed_, but the final test of page_ready_ gives false. Not
// for the main thread, where the ready message is delivered: waiting there would hold up the very
// event it waits for.
bool Window::wait_ready(double timeout) {
  std::unique_lock lock(ready_lock_);
  return ready_changed_.wait_for(lock, std::chrono::duration<double>(timeout), [this] {
    return page_ready_.load() || closed_.load();
  }) && page_ready_;
}

} // namespace quillet::platform
