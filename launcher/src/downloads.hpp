#pragma once
// Where the main window's downloads go: the user's download folder, under the name the server
// or the page suggested, made safe for a file name and never over a file already there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <shell/shell.hpp>

namespace quillora {

// The name a download gets when nothing usable was suggested.
inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "descarga";

// The last component of the suggested name (no folder, no "..", no leading dot, no character a
// file name cannot hold on either system), or DEFAULT_DOWNLOAD_NAME when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `name` in `folder` when nothing is there yet, else the first free "stem (n).ext", as browsers
// number a second copy, reserved: an empty file is created there in one step
// that fails when the name is taken (so two downloads of one name that start together get two
// names), and stays until the engine writes the download over it. The reason when no name
// could be had.
std::expected<std::filesystem::path, std::string> reserve_download_path(
    const std::filesystem::path& folder, std::string_view name);

// The names reserved by this program whose download has not ended yet, recorded in
// `descargas-en-curso.txt` in the data folder (one full path a line, UTF-8, replaced whole
// at each change), so that a run that ends during a download, which never hears how it
// ended, leaves its empty file to be cleared by the next start rather than in the download
// folder for good.
inline constexpr std::string_view RESERVATIONS_FILE_NAME = "descargas-en-curso.txt";
// Far beyond any real list; a larger file is not read.
inline constexpr std::size_t RESERVATIONS_MAX_BYTES = 256 * 1024;

std::filesystem::path reservations_path();

class DownloadReservations {
  public:
    // Reads what an earlier run left in the record: each name that is still an empty regular
    // file is removed (a line in the log each), anything else (a file with content, a link,
    // a folder, nothing) is left as it is, and the record is emptied. A record that cannot be
    // read is logged and left as it is, and this run records nothing in it.
    explicit DownloadReservations(std::filesystem::path file);

    // A name this program has just reserved (the empty file is ours), and one whose download
    // has ended.
    void add(const std::filesystem::path& path);
    void remove(const std::filesystem::path& path);

  private:
    void write();
    std::filesystem::path file_;
    std::vector<std::filesystem::path> held_;
    bool usable_ = true;
};

// The run's record, held by the application; made, and the earlier run's names cleared, on the
// first call (create_main_window makes that the start).
DownloadReservations& download_reservations(shell::App& app);

// The hooks of the main window: where a download goes, its name reserved and recorded (one log
// line when it cannot go anywhere), and one log line per outcome, with the notice for a saved
// file; a download that failed gives back its reserved name. Either way its record goes.
std::optional<std::filesystem::path> download_destination(shell::App& app,
                                                          const shell::DownloadRequest& request);
std::optional<shell::DownloadNotice> download_finished(shell::App& app,
                                                       const shell::DownloadResult& result);

// The main window's download handler: the two above.
class MainWindowDownloads final : public shell::DownloadHandler {
  public:
    explicit MainWindowDownloads(shell::App& app) : app_(app) {}
    std::optional<std::filesystem::path> destination(
        const shell::DownloadRequest& request) override {
        return download_destination(app_, request);
    }
    std::optional<shell::DownloadNotice> finished(const shell::DownloadResult& result) override {
        return download_finished(app_, result);
    }

  private:
    shell::App& app_;
};

}  // namespace quillora
