/*
 * Answers a page's script dialogs with modal GTK dialogs. One signal handler, connected per view,
 * builds a box suited to the dialog's type, runs it in a nested main loop and writes the user's
 * answer back into the engine's dialog object before returning.
 */
#include <string>

#include "cmd/window.h"
#include "cmd/window_webkit.h"

namespace lumaq::cmd {
namespace {

// Outside a window the toplevel is the widget itself, so the type is checked; the box then has no
// parent.
GtkWindow* parentOf(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

// The page waits for the answer, as it does for the engine's own dialog.
gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const char* message = webkit_script_dialog_get_message(dialog);
  bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  // The page's text goes in through "%s", so a message such as "100% done" is shown as it stands
  // and not read as a format.
  GtkWidget* box = gtk_message_dialog_new(
      parentOf(view), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", message != nullptr ? message : "");
  gtk_window_set_title(GTK_WINDOW(box), std::string(kWindowTitle).c_str());
  if (asks) gtk_dialog_add_button(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    const char* given = webkit_script_dialog_prompt_get_default_text(dialog);
    gtk_entry_set_text(GTK_ENTRY(entry), given != nullptr ? given : "");
    // Enter in the field gives the default response, OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
    gtk_widget_show(entry);
  }
  // Anything but OK, such as Escape or closing the box, counts as a refusal.
  bool ok = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, ok);
  }
  // A declined prompt answers null, which the engine gives when no text is set.
  if (entry != nullptr && ok) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  // Only now, since the entry's text above belongs to the box.
  gtk_widget_destroy(box);
  // TRUE keeps the engine from showing its own dialog.
  return TRUE;
}

}  // namespace

void useOwnScriptDialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
}

}  // namespace lumaq::cmd
