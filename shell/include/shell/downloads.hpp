#pragma once
// A window's downloads: where each file goes and what the window says once it is saved.
// Without a download handler the web view keeps its own way.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace shell {

// A file that a page of the window is about to download: a server's attachment, a file the page
// made itself (blob: or data: with a download attribute), or a type the web view cannot show.
struct DownloadRequest {
    std::string source;          // the address it comes from
    std::string suggested_name;  // as the server or the page suggests it: may be empty or unsafe
};

// How a download that was given a path ended: saved there, or the reason it was not.
struct DownloadResult {
    std::filesystem::path path;
    std::optional<std::string> error;
};

// What the window shows the user about a saved file, where the web view shows nothing of its
// own: a line naming it and a button that opens its folder, for a while.
struct DownloadNotice {
    std::string text;
    std::string open_folder;  // the button's label; empty: no button
    std::chrono::seconds shown_for{8};
};

class DownloadHandler {
  public:
    virtual ~DownloadHandler() = default;
    // Where to save it: a full path, or none to refuse the download. The path is free, or holds
    // an empty file the handler created to keep the name for this download (two that start
    // together then never get the same one); the web view writes under a temporary name and
    // gives the file that path only once it is complete, over that empty file, so a failed
    // download never leaves a partial file there. `finished` hears of the failure.
    virtual std::optional<std::filesystem::path> destination(const DownloadRequest& request) = 0;
    // Once a download given a path has really ended (a paused or resumable one has not).
    virtual std::optional<DownloadNotice> finished(const DownloadResult& result) = 0;
};

}  // namespace shell
