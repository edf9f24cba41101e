// Downloads of the gtk backend: the user's download folder, and each download of a window put
// to that window's download handler, including a page answer of a type the engine cannot show,
// which it would otherwise drop. The file is written under a temporary name beside the path the
// handler chose and renamed only once it is complete, over nothing but the empty file the
// handler may have put there to hold the name; a failed download leaves no partial file. A saved
// file is announced in a small notice over the web view that offers to open its folder and goes
// away by itself.

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk-a11y.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "../app_impl.hpp"
#include "backend.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell {
namespace gtk {
namespace {

// What a download is written as until it is complete.
constexpr const char* PARTIAL_SUFFIX = ".part";

// A window's downloads: its handler, when it has one.
struct DownloadsState {
    DownloadHandler* handler = nullptr;
};

// One download of a window with a download handler. It holds the window's client: the download
// may end after the window has gone, and the handler still hears how it ended.
struct Transfer {
    std::shared_ptr<WindowClient> client;
    DownloadHandler* handler;
    GtkWidget* view = nullptr;  // weak: cleared when the web view goes
    std::filesystem::path path;
    std::filesystem::path partial;
    std::optional<std::string> error;
    bool cancelled_by_us = false;
};

void forget_view(gpointer data, GObject*) {
    static_cast<Transfer*>(data)->view = nullptr;
}

void free_transfer(gpointer data, GClosure*) {
    auto* transfer = static_cast<Transfer*>(data);
    if (transfer->view != nullptr) {
        g_object_weak_unref(G_OBJECT(transfer->view), forget_view, transfer);
    }
    delete transfer;
}

bool name_taken(const std::filesystem::path& path) {
    GStatBuf status;
    return g_lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// A name beside `path` that nothing holds yet.
std::filesystem::path partial_name(const std::filesystem::path& path) {
    std::filesystem::path candidate = path;
    candidate += PARTIAL_SUFFIX;
    for (int n = 1; name_taken(candidate) && n < 1000; ++n) {
        std::string suffix = ".";
        suffix += std::to_string(n);
        suffix += PARTIAL_SUFFIX;
        candidate = path;
        candidate += suffix;
    }
    return candidate;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto& transfer = *static_cast<Transfer*>(data);
    std::optional<std::filesystem::path> path;
    // A window that has gone saves nothing more.
    if (transfer.view != nullptr) {
        WebKitURIRequest* request = webkit().webkit_download_get_request(download);
        const char* source = request != nullptr ? webkit().webkit_uri_request_get_uri(request) : "";
        path = transfer.handler->destination(DownloadRequest{
            source != nullptr ? source : "", suggested != nullptr ? suggested : ""});
    }
    if (!path) {
        transfer.cancelled_by_us = true;
        webkit().webkit_download_cancel(download);
        return TRUE;
    }
    transfer.path = *path;
    transfer.partial = partial_name(*path);
    webkit().webkit_download_set_allow_overwrite(download, FALSE);
    webkit().webkit_download_set_destination(download, transfer.partial.c_str());
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
    auto& transfer = *static_cast<Transfer*>(data);
    transfer.error =
        error != nullptr && error->message != nullptr ? error->message : "error desconocido";
}

// An empty regular file: the name the handler held for this download from its start.
bool is_reservation(const std::filesystem::path& path) {
    GStatBuf status;
    return g_lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

// Gives the complete file its name: over the empty file that held the name for it, never over
// a file with content that appeared there meanwhile.
std::optional<std::string> move_into_place(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return std::nullopt;
    }
    if (errno == EEXIST && is_reservation(to)) {
        if (g_rename(from.c_str(), to.c_str()) == 0) {
            return std::nullopt;
        }
        return std::string(g_strerror(errno));
    }
    // A file system without that kind of rename: a hard link cannot replace anything either.
    if (errno == EINVAL || errno == ENOSYS) {
        if (link(from.c_str(), to.c_str()) == 0) {
            g_unlink(from.c_str());
            return std::nullopt;
        }
    }
    return std::string(g_strerror(errno));
}

void open_folder(GtkButton*, gpointer data) {
    const auto* folder = static_cast<const std::string*>(data);
    GFile* file = g_file_new_for_path(folder->c_str());
    gchar* uri = g_file_get_uri(file);
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
    g_object_unref(file);
}

void free_string(gpointer data, GClosure*) {
    delete static_cast<std::string*>(data);
}

gboolean hide_notice(gpointer data) {
    gtk_widget_destroy(GTK_WIDGET(data));
    return G_SOURCE_REMOVE;
}

void forget_timeout(gpointer data) {
    g_object_unref(G_OBJECT(data));
}

// The notice is a popover that assistive technology meets as a polite status message: a
// notification (a transitory message, which screen readers read out when it shows) that is
// "live" and "polite", so it waits for what is being read and never takes the keyboard from
// the page. GTK's own popover presents itself as a plain panel, so both the popover and its
// accessible are types of our own.
struct NoticeAccessible {
    GtkPopoverAccessible parent;
};
struct NoticeAccessibleClass {
    GtkPopoverAccessibleClass parent_class;
};
G_DEFINE_TYPE(NoticeAccessible, notice_accessible, GTK_TYPE_POPOVER_ACCESSIBLE)

AtkAttributeSet* add_attribute(AtkAttributeSet* set, const char* name, const char* value) {
    auto* attribute = g_new(AtkAttribute, 1);
    attribute->name = g_strdup(name);
    attribute->value = g_strdup(value);
    return g_slist_prepend(set, attribute);
}

AtkAttributeSet* notice_attributes(AtkObject* object) {
    AtkAttributeSet* set = ATK_OBJECT_CLASS(notice_accessible_parent_class)->get_attributes(object);
    set = add_attribute(set, "live", "polite");
    return add_attribute(set, "atomic", "true");
}

void notice_initialize(AtkObject* object, gpointer data) {
    ATK_OBJECT_CLASS(notice_accessible_parent_class)->initialize(object, data);
    object->role = ATK_ROLE_NOTIFICATION;
}

void notice_accessible_class_init(NoticeAccessibleClass* klass) {
    ATK_OBJECT_CLASS(klass)->get_attributes = notice_attributes;
    ATK_OBJECT_CLASS(klass)->initialize = notice_initialize;
}

void notice_accessible_init(NoticeAccessible*) {}

struct Notice {
    GtkPopover parent;
};
struct NoticeClass {
    GtkPopoverClass parent_class;
};
G_DEFINE_TYPE(Notice, notice, GTK_TYPE_POPOVER)

void notice_class_init(NoticeClass* klass) {
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), notice_accessible_get_type());
}

void notice_init(Notice*) {}

// A small notice at the foot of the web view, which stays usable underneath it and keeps the
// keyboard: the popover is not modal, so it neither grabs the pointer nor moves the focus.
void show_notice(GtkWidget* view, const DownloadNotice& notice,
                 const std::filesystem::path& folder) {
    GtkWidget* popover = GTK_WIDGET(g_object_new(notice_get_type(), "relative-to", view, nullptr));
    gtk_popover_set_modal(GTK_POPOVER(popover), FALSE);
    gtk_popover_set_position(GTK_POPOVER(popover), GTK_POS_TOP);
    GtkAllocation area;
    gtk_widget_get_allocation(view, &area);
    const GdkRectangle foot{area.width / 2, area.height - 8, 1, 1};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &foot);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(row), 8);
    GtkWidget* label = gtk_label_new(notice.text.c_str());
    gtk_container_add(GTK_CONTAINER(row), label);
    // Read out as its text; the button keeps its own label as its name.
    AtkObject* accessible = gtk_widget_get_accessible(popover);
    atk_object_set_name(accessible, notice.text.c_str());
    atk_object_add_relationship(accessible, ATK_RELATION_LABELLED_BY,
                                gtk_widget_get_accessible(label));
    if (!notice.open_folder.empty()) {
        GtkWidget* button = gtk_button_new_with_label(notice.open_folder.c_str());
        g_signal_connect_data(button, "clicked", G_CALLBACK(open_folder),
                              new std::string(folder.string()), free_string, GConnectFlags{});
        gtk_container_add(GTK_CONTAINER(row), button);
    }
    gtk_container_add(GTK_CONTAINER(popover), row);
    gtk_widget_show_all(row);
    gtk_popover_popup(GTK_POPOVER(popover));
    const guint seconds = static_cast<guint>(std::max<long long>(1, notice.shown_for.count()));
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, seconds, hide_notice, g_object_ref(popover),
                               forget_timeout);
}

void on_finished(WebKitDownload*, gpointer data) {
    auto& transfer = *static_cast<Transfer*>(data);
    if (transfer.cancelled_by_us || transfer.path.empty()) {
        return;  // refused before it started: the handler knows already
    }
    if (!transfer.error) {
        transfer.error = move_into_place(transfer.partial, transfer.path);
    }
    if (transfer.error) {
        g_unlink(transfer.partial.c_str());
    }
    const auto notice = transfer.handler->finished(DownloadResult{transfer.path, transfer.error});
    if (notice && !transfer.error && transfer.view != nullptr) {
        show_notice(transfer.view, *notice, transfer.path.parent_path());
    }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit().webkit_download_get_web_view(download);
    WindowParts* window = view != nullptr ? parts_of(view) : nullptr;
    const DownloadsState* state =
        window != nullptr ? window->slots.find<DownloadsState>() : nullptr;
    if (state == nullptr || state->handler == nullptr) {
        return;  // a window without a download handler keeps the engine's own way
    }
    auto* transfer =
        new Transfer{window->client, state->handler, GTK_WIDGET(view), {}, {}, std::nullopt, false};
    g_object_weak_ref(G_OBJECT(view), forget_view, transfer);
    // The last handler connected frees the record, once the download object goes.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), transfer);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), transfer);
    g_signal_connect_data(download, "finished", G_CALLBACK(on_finished), transfer, free_transfer,
                          GConnectFlags{});
}

}  // namespace

void watch_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

namespace {

// The engine drops a page's answer of a type it cannot show without a word, where a browser
// would save it: sent to the window's download handler instead.
gboolean on_response_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* response = reinterpret_cast<WebKitResponsePolicyDecision*>(decision);
    if (webkit().webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE ||
        webkit().webkit_response_policy_decision_is_mime_type_supported(response) != FALSE) {
        return FALSE;
    }
    webkit().webkit_policy_decision_download(decision);
    return TRUE;
}

std::expected<void, std::string> attach(WindowParts& window) {
    DownloadHandler* handler = window.client->downloads();
    if (handler == nullptr) {
        return {};
    }
    window.slots.slot<DownloadsState>().handler = handler;
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_response_policy), nullptr);
    return {};
}

}  // namespace

const WindowFeature downloads_feature{"downloads", false, &attach};

}  // namespace gtk

std::expected<std::filesystem::path, std::string> App::download_dir() const {
    // XDG_DOWNLOAD_DIR from user-dirs.dirs, as GLib reads it; GLib itself answers the home
    // folder for a user folder that is not set, and so does this when it answers nothing.
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
        return std::filesystem::path(folder);
    }
    if (const char* home = g_get_home_dir()) {
        return std::filesystem::path(home);
    }
    return std::unexpected(std::string("no se conoce la carpeta de descargas ni la personal"));
}

}  // namespace shell
