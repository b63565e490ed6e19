// The modal dialogs of the client: information and error boxes, yes/no questions, text input
// and the file and folder choosers. Each call returns when the user has answered; while one is
// open, a nested event loop runs. Tests put their own answers in.
//
// Threading: GUI thread.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QWidget;

namespace maelstrand::gui {

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    // nullopt when the user cancels.
    virtual std::optional<QString> text_input(QWidget* parent, const QString& title,
                                              const QString& prompt, const QString& initial) = 0;
    // Empty when the user cancels.
    virtual QStringList open_files(QWidget* parent, const QString& title) = 0;
    virtual QString choose_folder(QWidget* parent, const QString& title, const QString& start) = 0;
};

std::shared_ptr<Dialogs> qt_dialogs();

}  // namespace maelstrand::gui
