#include "client_gui/desktop.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <system_error>

#include "state/local_files.h"

namespace maelstrand::gui {
namespace {

QString native(const std::filesystem::path& path) {
    return QString::fromStdString(path_to_utf8(path));
}

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
    return error ? std::filesystem::absolute(path) : absolute;
}

#ifdef _WIN32
class WindowsDesktop : public Desktop {
  public:
    void open_path(const std::filesystem::path& path) override {
        QProcess::startDetached(QStringLiteral("explorer"), {native(path)});
    }
    void show_in_file_manager(const std::filesystem::path& path) override {
        QProcess::startDetached(QStringLiteral("explorer"),
                                {QStringLiteral("/select,"), native(resolved(path))});
    }
};
#else
// The freedesktop opener; the file manager shows the folder that holds a file.
class LinuxDesktop : public Desktop {
  public:
    void open_path(const std::filesystem::path& path) override {
        QProcess::startDetached(QStringLiteral("xdg-open"), {native(path)});
    }
    void show_in_file_manager(const std::filesystem::path& path) override {
        auto target = resolved(path);
        std::error_code error;
        if (std::filesystem::is_regular_file(target, error))
            target = target.parent_path();
        open_path(target);
    }
};
#endif

}  // namespace

std::shared_ptr<Desktop> platform_desktop() {
#ifdef _WIN32
    return std::make_shared<WindowsDesktop>();
#else
    return std::make_shared<LinuxDesktop>();
#endif
}

}  // namespace maelstrand::gui
