/*
 * Shows GTK choosers and message boxes without blocking: each function returns once its dialog is
 * shown, and the answer comes later from the "response" handler on the main loop. The caller's
 * callback travels to that handler in a heap-allocated Answer, passed as the signal's user data.
 * The two pickers share run_chooser and differ in title and chooser action. Without a parent
 * window no dialog appears, and a waiting caller gets the cancelled answer at once.
 */
#include "platform/dialogs.h"

#include <memory>

#include <gtk/gtk.h>

#include "core/config/app_dir.h"

namespace quillet::platform {

namespace {

// Carries a std::function through GTK's untyped user data. The response handler takes ownership in
// a unique_ptr, so it is freed after its one answer.
template <typename T> struct Answer { std::function<void(T)> fn; };

} // namespace

namespace {

// Runs a chooser of `action` and answers its file or folder.
void run_chooser(GtkWidget* parent, const char* title, GtkFileChooserAction action,
                 const std::string& start, std::function<void(std::optional<std::string>)> answer) {
  // The callback runs here before the function returns, so a caller must be ready for an answer
  // during the call itself.
  if (!parent) {
    answer(std::nullopt);
    return;
  }
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title, GTK_WINDOW(parent), action, "_Open", "_Cancel");
  const std::string folder =
      start.empty() ? config::home_dir().string() : config::expand_home(start);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  g_signal_connect(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        std::unique_ptr<Answer<std::optional<std::string>>> a(
            static_cast<Answer<std::optional<std::string>>*>(data));
        // run_chooser's reference is handed on to here: the chooser lives until it answers.
        g_autoptr(GtkFileChooserNative) chooser = GTK_FILE_CHOOSER_NATIVE(d);
        std::optional<std::string> chosen;
        // Any other response leaves `chosen` empty, and so does an accepted item that has no local
        // path, for which GTK returns null.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (g_autofree gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            chosen = f;
          }
        }
        a->fn(chosen);
      }),
      new Answer<std::optional<std::string>>{std::move(answer)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

} // namespace

void pick_folder_dialog(GtkWidget* parent, const std::string& start,
                        std::function<void(std::optional<std::string>)> answer) {
  run_chooser(parent, "Choose a folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, start,
              std::move(answer));
}

void pick_file_dialog(GtkWidget* parent, const std::string& title, const std::string& start,
                      std::function<void(std::optional<std::string>)> answer) {
  run_chooser(parent, title.c_str(), GTK_FILE_CHOOSER_ACTION_OPEN, start, std::move(answer));
}

void confirm_dialog(GtkWidget* parent, const std::string& title, const std::string& message,
                    std::function<void(bool)> answer) {
  if (!parent) {
    answer(false);
    return;
  }
  // The title goes through "%s" because GTK reads this argument as a printf format: a "%" in a
  // title such as "100% done" must stay plain text.
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_OK_CANCEL, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Answer<bool>> a(static_cast<Answer<bool>*>(data));
                     // Closing the dialog by its frame gives a response other than OK, so it
                     // answers false. The callback runs before the dialog is destroyed.
                     a->fn(response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   new Answer<bool>{std::move(answer)});
  gtk_widget_show(dialog);
}

void info_dialog(GtkWidget* parent, const std::string& title, const std::string& text) {
  if (!parent) {
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // gtk_widget_destroy gets the dialog as its first argument and ignores the response, so no
  // Answer is needed.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

} // namespace quillet::platform
