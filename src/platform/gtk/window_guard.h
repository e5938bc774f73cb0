// What the shell itself decides for the window "main" and its web view,
// beyond showing the page:
//   - the page's alert, confirm and prompt boxes are GTK dialogs owned by the
//     window and titled with the program's name;
//   - closing the window first asks the page whether it may close: when the
//     detail panel holds unsaved changes the page asks its own question, and
//     a "no" keeps the window and the panel as they were;
//   - the web view stays on the application's origin: every navigation to
//     another address (a file dropped on it, a load from outside the page) is
//     refused, and no second window is opened;
//   - files and links dragged onto the window from outside are taken by the
//     shell, which does nothing with them, so the web view never loads them.
//
// All of it runs on the UI thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace kelvory::platform {

// The page script that answers whether the window may close (true or false).
// It runs in the page; a page without the question (or one that throws)
// lets the window close.
inline constexpr std::string_view kMayCloseScript =
    "typeof closeDetail !== 'function' || closeDetail(false) !== false";

// True when `uri` is an address of the page's own origin `origin` (for
// instance "kelvory://app"): the origin followed by "/" and a path, or
// nothing more.
bool is_own_page(std::string_view uri, std::string_view origin);

// Connects the four behaviours above to `window` and its `view`. `title` is
// the program's name (the dialogs' title); `origin` the page's origin.
void guard_main_window(GtkWindow* window, WebKitWebView* view, const std::string& title,
                       std::string_view origin);

}  // namespace kelvory::platform
