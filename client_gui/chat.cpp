// The conversation: the composer and every line of the chat.
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>

#include "client_gui/app.h"
#include "client_gui/window.h"
#include "core/text_util.h"

namespace maelstrand::gui {

// Turns composer input into chat messages and writes each line of the conversation at the end of
// the chat view. Sending passes through a readiness check and hands the text to the session,
// adding no chat line itself. The append helpers build a heading and body or a notice, and all of
// them write through one insert routine.
bool MaelstrandApp::_send_message_event(QKeyEvent*) {
    _send_message();
    return true;
}

bool MaelstrandApp::_newline_event(QKeyEvent*) {
    message_input->textCursor().insertText(QStringLiteral("\n"));
    return true;
}

void MaelstrandApp::_send_message() {
    if (!_ready_or_warn())
        return;
    std::string text = trim_text(message_input->toPlainText().toStdString());
    // The session is fetched again because it may have gone since the check; the shared pointer
    // keeps it alive through the send.
    auto running = session();
    if (text.empty() || !running)
        return;
    // Cleared only after both checks, so a draft stays in the input when there is no ready peer.
    message_input->clear();
    running->send_chat(text);
}

bool MaelstrandApp::_ready_or_warn() {
    if (auto running = session(); running && running->is_ready())
        return true;
    _append_system("Pair with someone before chatting or sending files.");
    return false;
}

void MaelstrandApp::_append_system(const std::string& text, const std::string& style) {
    if (text.empty())
        return;
    _insert_chat(text + "\n\n", style);
}

void MaelstrandApp::_append_message(const std::string& sender, const std::string& text,
                                    bool remote) {
    if (text.empty())
        return;
    _insert_chat(sender + "  " + _chat_time_stamp() + "\n", remote ? "remote_name" : "local_name");
    _insert_chat(text + "\n\n", "message");
}

void MaelstrandApp::_append_file(const std::string& sender, const std::string& text) {
    _insert_chat(sender + "  " + _chat_time_stamp() + "\n",
                 sender == "You" ? "local_name" : "remote_name");
    _insert_chat(text + "\n\n", "file");
}

// Text goes in as plain characters in a character format: nothing the peer writes is read as
// markup.
void MaelstrandApp::_insert_chat(const std::string& text, const std::string& style) {
    // A cursor of its own, so inserting at the end leaves the reader's selection alone.
    QTextCursor cursor(chat->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(text), chat_style(style));
    chat->verticalScrollBar()->setValue(chat->verticalScrollBar()->maximum());
}

// "9:05 PM": the 12-hour clock without leading zeros.
std::string MaelstrandApp::_chat_time_stamp() {
    std::string stamp = local_time_text(unix_seconds(), "%I:%M %p");
    // "09:05 PM" loses one character, while "10:05 PM" has its first non-zero at index 0 and loses
    // none.
    stamp.erase(0, stamp.find_first_not_of('0'));
    return stamp;
}

}  // namespace maelstrand::gui
