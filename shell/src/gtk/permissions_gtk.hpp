#pragma once
// What a page may ask of the machine beyond showing itself (position, notifications, camera,
// clipboard reads, …): each request goes to the window's permission hook, refused without one.

#include <webkit2/webkit2.h>

#include <shell/shell.hpp>

namespace shell::gtk {

void attach_permission_policy(WebKitWebView* view, PermissionHook hook);

}  // namespace shell::gtk
