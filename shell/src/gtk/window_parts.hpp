#pragma once
// One window of the gtk backend as its features see it: made by WindowBuilder::build and owned
// by the window's web view (freed when the web view is), so every signal handler of a feature
// can count on it for as long as the web view can emit. It holds the window's client, and with
// it the client's handlers, as long as the web view lives.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include <shell/shell.hpp>

#include "../app_impl.hpp"
#include "../feature.hpp"

namespace shell::gtk {

struct Backend;

struct WindowParts {
    App::Impl& app;  // for the application's log (App::Impl::tell)
    Backend& backend;
    std::string label;  // the window's, as it was built
    WebKitWebView* view;
    // The window's one child, holding the web view; features lay their own widgets over it.
    GtkOverlay* overlay;
    std::shared_ptr<WindowClient> client;  // never null
    // What each feature keeps between events, one slot per feature.
    FeatureSlots slots;
    // The GtkWindow the web view goes into, set before the features attach.
    GtkWidget* window = nullptr;
};

using WindowFeature = Feature<WindowParts>;

// Runs `work` with the Page that page handlers of `view`'s window are given (page_gtk.cpp).
void with_view_page(WebKitWebView* view, const std::function<void(Page&)>& work);

// The window that owns `view`; nullptr for a web view that is no window's (the hidden copy a
// print is made from, a view not yet given to a window).
WindowParts* parts_of(WebKitWebView* view);

// The web view of a window made by WindowBuilder::build; nullptr for any other window.
WebKitWebView* web_view_of(GtkWidget* window);

// The features of a window, one per concern file, attached in window_gtk.cpp's table. Each asks
// the client for its handler once, while attaching.
extern const WindowFeature navigation_feature;  // navigation_gtk.cpp: loads, new windows,
                                                // permissions (required)
extern const WindowFeature downloads_feature;   // downloads_gtk.cpp
extern const WindowFeature page_feature;        // page_gtk.cpp: process trouble, failed loads
extern const WindowFeature zoom_feature;        // zoom_gtk.cpp
extern const WindowFeature print_feature;       // print_gtk.cpp
extern const WindowFeature keys_feature;        // keys_gtk.cpp: the window's one key dispatcher
extern const WindowFeature menu_feature;        // menu_gtk.cpp: the context menu
extern const WindowFeature placement_feature;   // placement_gtk.cpp: the state it opens in and
                                                // is left in
extern const WindowFeature loading_feature;     // loading_gtk.cpp: the progress line

}  // namespace shell::gtk
