/*
 * Shows Qt's stock modal boxes behind the Dialogs interface and turns their results into plain
 * values: a bool, an optional text, a list or a path. The class holds no state, and callers get it
 * through qt_dialogs().
 */
#include "client_gui/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace maelstrand::gui {
namespace {

class QtDialogs : public Dialogs {
  public:
    void information(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::information(parent, title, text);
    }
    void error(QWidget* parent, const QString& title, const QString& text) override {
        QMessageBox::critical(parent, title, text);
    }
    bool question(QWidget* parent, const QString& title, const QString& text) override {
        // Anything but Yes counts as a no, including closing the box.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
    }
    std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& prompt,
                                      const QString& initial) override {
        bool ok = false;
        QString text =
            QInputDialog::getText(parent, title, prompt, QLineEdit::Normal, initial, &ok);
        // The flag tells a cancel from an accepted empty text, since getText returns an empty
        // string when cancelled.
        if (!ok)
            return std::nullopt;
        return text;
    }
    QStringList open_files(QWidget* parent, const QString& title) override {
        return QFileDialog::getOpenFileNames(parent, title);
    }
    QString choose_folder(QWidget* parent, const QString& title, const QString& start) override {
        // An empty string means that the user cancelled.
        return QFileDialog::getExistingDirectory(parent, title, start);
    }
};

}  // namespace

std::shared_ptr<Dialogs> qt_dialogs() {
    return std::make_shared<QtDialogs>();
}

}  // namespace maelstrand::gui
