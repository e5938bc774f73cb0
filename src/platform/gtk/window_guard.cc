// The shell's own handling of the window "main": script dialogs, the close
// request, the navigation policy and drops (see window_guard.h).
#include "platform/gtk/window_guard.h"

#include <memory>

namespace kelvory::platform {

namespace {

// Puts the shell between the user, the window and the page by answering GTK and WebKit signals.
// guard_main_window makes one Guard, owned by the window, which the handlers for script dialogs,
// closing and navigation share; the drag handlers need no state. A close request is held back
// while a script asks the page, and on_may_close then destroys the window or leaves it open for a
// later request. Script dialogs do not block either: a PageDialog record tied to the GTK dialog
// carries the answer back to WebKit.
struct Guard {
  GtkWindow* window;
  std::string title;
  std::string origin;
  bool asking = false;  // a close request waits for the page's answer
};

// ---- Script dialogs -------------------------------------------------------

// One page dialog shown as a GTK dialog. The page's script waits until
// webkit_script_dialog_close; the event loop runs on meanwhile.
struct PageDialog {
  // A counted reference, taken in on_script_dialog and dropped in the destructor; it keeps the
  // script dialog alive, and the page waiting, after the signal handler has returned.
  WebKitScriptDialog* script;
  GtkWidget* entry = nullptr;  // the prompt's text field
  bool closed = false;

  // Hands the user's choice to WebKit once; later calls do nothing. After OK, finish(true) answers
  // the page, and the finish(false) that follows from the destructor returns at the first line
  // instead of turning the answer into a cancel.
  void finish(bool accepted) {
    if (closed) return;
    closed = true;
    switch (webkit_script_dialog_get_dialog_type(script)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(script, accepted);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // A cancelled prompt answers null: no text set.
        if (accepted && entry != nullptr) {
          webkit_script_dialog_prompt_set_text(script, gtk_entry_get_text(GTK_ENTRY(entry)));
        }
        break;
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    // Must come after the answer is set, because it lets the page's script go on.
    webkit_script_dialog_close(script);
  }

  // A record that goes away unanswered counts as cancelled: a confirm gets false, a prompt gets
  // null. This path does not read the entry, which may already be gone. The reference is dropped
  // last because finish still uses it.
  ~PageDialog() {
    finish(false);
    webkit_script_dialog_unref(script);
  }
};

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  // The page's message is passed as an argument to "%s", so a percent sign in it is shown and not
  // read as a format directive.
  GtkWidget* dialog = gtk_message_dialog_new(
      guard->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(script));
  gtk_window_set_title(GTK_WINDOW(dialog), guard->title.c_str());
  if (!alert) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto* page_dialog = new PageDialog{webkit_script_dialog_ref(script)};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script));
    // Enter in the field then triggers the default response set above, which is OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
    page_dialog->entry = entry;
  }
  // The dialog owns the record: it answers the page when it is destroyed,
  // however that happens (a button, Escape, the window going away).
  g_object_set_data_full(G_OBJECT(dialog), "kelvory-page-dialog", page_dialog,
                         [](gpointer p) { delete static_cast<PageDialog*>(p); });
  // finish has to run before the destroy: it reads the entry's text, and destroying the dialog
  // deletes the record, which would answer the page with a cancel.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     auto* record =
                         static_cast<PageDialog*>(g_object_get_data(G_OBJECT(d), "kelvory-page-dialog"));
                     record->finish(response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  gtk_widget_show(dialog);
  // TRUE tells WebKit that the dialog is handled here, so it shows none of its own.
  return TRUE;
}

// ---- Closing the window ---------------------------------------------------

struct CloseAsk {
  // Owned by the window, so it stays valid as long as the reference in the next field is held.
  Guard* guard;
  GtkWidget* window;
};

// Receives the page's answer to the question put by on_delete_event and frees the CloseAsk on
// return.
void on_may_close(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CloseAsk> ask(static_cast<CloseAsk*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Only a plain "no" from the page keeps the window; an error lets it close.
  bool may_close = true;
  if (value != nullptr) {
    // Only the boolean false gives false here. True, undefined or a number all leave may_close
    // true.
    may_close = !(jsc_value_is_boolean(value) && !jsc_value_to_boolean(value));
    g_object_unref(value);
  }
  g_clear_error(&error);
  // Reset before the reference is released, since dropping the last one frees the Guard. After a
  // "no", the next close request can ask again.
  ask->guard->asking = false;
  // Destroying the window emits no new delete-event, so the page is not asked a second time.
  if (may_close) gtk_widget_destroy(ask->window);
  g_object_unref(ask->window);
}

// Returning TRUE keeps the window open for now; FALSE lets GTK carry on with its default, which
// destroys it. With no web view, no address or a foreign page there is nobody to ask, so the
// window closes at once.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  // A question is already on its way, so a second click on the close button is swallowed.
  if (guard->asking) return TRUE;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) return FALSE;
  const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
  if (uri == nullptr || !is_own_page(uri, guard->origin)) return FALSE;
  guard->asking = true;
  // The extra reference keeps the window, and with it the Guard, alive until on_may_close runs,
  // even if the window is destroyed in the meantime.
  auto* ask = new CloseAsk{guard, GTK_WIDGET(g_object_ref(window))};
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), kMayCloseScript.data(),
                                      static_cast<gssize>(kMayCloseScript.size()), nullptr, nullptr,
                                      nullptr, on_may_close, ask);
  return TRUE;  // the answer closes the window, or not
}

// ---- Navigation -----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_own_page(uri, guard->origin)) return FALSE;  // WebKit's default: go
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Refused whatever the address, the page's own origin included.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    // The remaining kind, decisions on responses, stays with WebKit's default handling.
    default:
      return FALSE;
  }
}

// ---- Drops ----------------------------------------------------------------

// A drag from outside the program that carries files or links.
bool outside_uri_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // from our own page
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    // Atoms are interned, so equal names are the same pointer and no string comparison is needed.
    if (GDK_POINTER_TO_ATOM(target->data) == uris) return true;
  }
  return false;
}

// Runs before the web view's own drag handling, and TRUE keeps the drag from reaching it. Drags
// within the page, or without a URI list, return FALSE and go on to WebKit.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!outside_uri_drag(context)) return FALSE;
  // Reports the spot as accepting a copy, so that the drop is delivered to on_drag_drop.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!outside_uri_drag(context)) return FALSE;
  // Ends the drag as a success without asking for its data; the FALSE tells the source not to
  // delete the original.
  gtk_drag_finish(context, TRUE, FALSE, time);
  return TRUE;
}

}  // namespace

bool is_own_page(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

// The window owns the Guard and frees it when it is finalized, while the view's handlers hold a
// plain pointer to it. The view must therefore emit none of these signals after the window is
// gone.
void guard_main_window(GtkWindow* window, WebKitWebView* view, const std::string& title,
                       std::string_view origin) {
  auto* guard = new Guard{window, title, std::string(origin)};
  g_object_set_data_full(G_OBJECT(window), "kelvory-window-guard", guard,
                         [](gpointer p) { delete static_cast<Guard*>(p); });
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), guard);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), guard);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), guard);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
}

}  // namespace kelvory::platform
