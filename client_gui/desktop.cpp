#include "client_gui/desktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
#if MAELSTRAND_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#endif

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

// The shell's own opener: the default program of a file, the file manager for a folder.
void open_with_shell(const std::filesystem::path& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(native(path)));
}

#ifdef _WIN32
class WindowsDesktop : public Desktop {
  public:
    void open_path(const std::filesystem::path& path) override { open_with_shell(path); }
    void show_in_file_manager(const std::filesystem::path& path) override {
        QProcess::startDetached(QStringLiteral("explorer"),
                                {QStringLiteral("/select,"), native(resolved(path))});
    }
};
#else
// The folder that holds a file, or a folder itself.
void open_containing_folder(const std::filesystem::path& target) {
    std::error_code error;
    open_with_shell(std::filesystem::is_regular_file(target, error) ? target.parent_path()
                                                                    : target);
}

// The freedesktop desktop: the file manager that answers on the session bus shows the item
// selected; without one, the folder that holds it opens.
class LinuxDesktop : public Desktop {
  public:
    void open_path(const std::filesystem::path& path) override { open_with_shell(path); }
    void show_in_file_manager(const std::filesystem::path& path) override {
        const auto target = resolved(path);
#if MAELSTRAND_HAVE_DBUS
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.FileManager1"),
                QStringLiteral("/org/freedesktop/FileManager1"),
                QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
            call << QStringList{QUrl::fromLocalFile(native(target)).toString()} << QString();
            // Asked without waiting: a file manager started on demand may take seconds, and the
            // window must not stop for it.
            auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, SHOW_ITEMS_TIMEOUT_MS),
                                                        QCoreApplication::instance());
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                             [target](QDBusPendingCallWatcher* answered) {
                                 if (answered->isError())
                                     open_containing_folder(target);
                                 answered->deleteLater();
                             });
            return;
        }
#endif
        open_containing_folder(target);
    }

  private:
    static constexpr int SHOW_ITEMS_TIMEOUT_MS = 10000;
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
