// Sending files, drops and the download folder.
#include "client_gui/files.h"

#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

#include <system_error>

#include "client_gui/app.h"
#include "core/platform.h"
#include "core/text_util.h"
#include "state/local_files.h"

namespace maelstrand::gui {

void MaelstrandApp::_choose_file() {
    if (!_ready_or_warn())
        return;
    for (const QString& path : dialogs->open_files(root, QStringLiteral("Send files")))
        _send_file(path.toStdString());
}

void MaelstrandApp::_drop_files(const QMimeData& data) {
    if (!_ready_or_warn())
        return;
    std::vector<std::string> paths;
    for (const QUrl& url : data.urls()) {
        if (auto path = _drop_item_to_path(url.toString().toStdString()))
            paths.push_back(*path);
    }
    if (paths.empty() && data.hasText())
        paths = _extract_drop_paths(data.text().toStdString());
    if (paths.empty()) {
        _append_system("That drop did not include a readable file path.", "error");
        return;
    }
    for (const auto& path : paths)
        _send_file(path);
}

void MaelstrandApp::_send_file(const std::string& path) {
    auto running = session();
    if (!running)
        return;
    std::error_code error;
    auto file = std::filesystem::u8path(path);
    if (std::filesystem::is_regular_file(file, error)) {
        _append_file(
            "You",
            "Sending " + path_to_utf8(file.filename()) + " (" +
                _format_bytes(static_cast<std::int64_t>(std::filesystem::file_size(file, error))) +
                ")");
        running->send_file(file);
    } else if (std::filesystem::is_directory(file, error)) {
        _append_system("Folder sending is not supported yet. Send a file or zip the folder first.",
                       "error");
    } else {
        _append_system("Could not find that file: " + path, "error");
    }
}

std::vector<std::string> MaelstrandApp::_extract_drop_paths(const std::string& data) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= data.size()) {
        std::size_t end = data.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = data.size();
        if (auto path = _drop_item_to_path(data.substr(start, end - start)))
            paths.push_back(*path);
        start = end + 1;
    }
    return paths;
}

std::optional<std::string> MaelstrandApp::_drop_item_to_path(const std::string& raw_item) {
    std::string item = trim_text(raw_item);
    if (item.empty())
        return std::nullopt;
    QUrl url(QString::fromStdString(item));
    if (url.isLocalFile())
        return url.toLocalFile().toStdString();
    return item;
}

void MaelstrandApp::_browse_save_dir() {
    QString start = save_dir_entry->text();
    QString folder = dialogs->choose_folder(
        root, QStringLiteral("Download folder"),
        start.isEmpty() ? QString::fromStdString(path_to_utf8(platform::user_home_folder()))
                        : start);
    if (folder.isEmpty())
        return;
    save_dir_entry->setText(folder);
    _remember_settings();
}

void MaelstrandApp::_open_download_folder() {
    auto folder = _download_folder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    _open_path(folder);
}

void MaelstrandApp::_open_path(const std::filesystem::path& path) {
    desktop->open_path(path);
}

void MaelstrandApp::_show_in_file_manager(const std::filesystem::path& path) {
    desktop->show_in_file_manager(path);
}

}  // namespace maelstrand::gui
