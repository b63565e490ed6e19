// The main window: layout, widgets, styles, the advanced panel and the drop targets.
#include "client_gui/window.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client_gui/app.h"
#include "core/version.h"
#include "state/config.h"

namespace maelstrand::gui {
namespace {

// LIST_ROW_HEIGHT must equal the 26px item height and SCROLL_BAR_WIDTH the 8px bar width in the
// style sheets below. Those are written out as text and do not follow a change made here.
constexpr int SIDEBAR_MIN_WIDTH = 310;
constexpr int LIST_ROW_HEIGHT = 26;
constexpr int CONTACT_ROWS = 3;
constexpr int TRANSFER_ROWS = 4;
constexpr int MESSAGE_LINES = 3;
constexpr int SCROLL_BAR_WIDTH = 8;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Fills the markers one colour at a time. Each arg() call replaces all occurrences of the
// lowest-numbered marker left, so a rule may repeat %1, and the colours must be listed in the
// order of the marker numbers.
QString css(const char* rule_format, std::initializer_list<const char*> colours) {
    QString rule = QString::fromLatin1(rule_format);
    for (const char* colour : colours)
        rule = rule.arg(QLatin1String(colour));
    return rule;
}

// Width of `chars` text units of `font`: the toolkit's unit is the width of the digit zero.
int chars_wide(const QFont& font, int chars) {
    // With a zero 7 pixels wide, 11 units make 77 pixels.
    return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * chars;
}

QLabel* make_label(const QString& text, const QFont& font, const char* fg, const char* bg) {
    auto* label = new QLabel(text);
    label->setFont(font);
    // The label paints its own background, so bg has to be the colour of the surface it lies on or
    // the label shows as a box.
    label->setStyleSheet(css("QLabel { color: %1; background: %2; }", {fg, bg}));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QLabel* section_label(QVBoxLayout* layout, const QString& text) {
    // The sidebar's layout has a spacing of 0, so the gaps above and below a heading come from
    // these explicit steps.
    layout->addSpacing(14);
    auto* label = make_label(text, ui_font(9, true), MUTED, SIDEBAR);
    layout->addWidget(label);
    layout->addSpacing(4);
    return label;
}

// INPUT is the sidebar's own colour, so a flat entry would be invisible until it holds text: a
// 1-px BORDER line (ACCENT while it has the focus) shows where to type.
QString entry_style(int vertical_padding) {
    // The border takes one pixel of the requested padding at the top and bottom: 8 gives 7px of
    // padding plus a 1px line. The markers follow the order of the arg() list, so %4 is ACCENT and
    // %5 is BORDER.
    return QStringLiteral(
               "QLineEdit { background: %1; color: %2; border: 1px solid %5; "
               "padding: %3px 7px; selection-background-color: %4; }"
               "QLineEdit:focus { border: 1px solid %4; }")
        .arg(QLatin1String(INPUT), QLatin1String(TEXT), QString::number(vertical_padding - 1),
             QLatin1String(ACCENT), QLatin1String(BORDER));
}

// A frame with a 1-px border around one widget.
QFrame* boxed(QWidget* inner, const char* bg, const char* object_name) {
    auto* box = new QFrame;
    box->setObjectName(QLatin1String(object_name));
    // The rule names this one frame. Labels and item views are QFrames too, so a plain QFrame rule
    // would also put the border on the widgets inside.
    box->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; }")
            .arg(QLatin1String(object_name), QLatin1String(bg), QLatin1String(BORDER)));
    auto* layout = new QVBoxLayout(box);
    // The margin of one pixel keeps the inner widget from covering the border.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    layout->addWidget(inner);
    return box;
}

// Sets a tree up as a flat table, without expanders and with one selectable row. The widths are
// starting sizes: a caller that sets a column to Stretch gives up the width passed for it.
QTreeWidget* make_list(const std::vector<std::pair<QString, int>>& columns) {
    auto* tree = new QTreeWidget;
    tree->setColumnCount(static_cast<int>(columns.size()));
    QStringList headings;
    for (const auto& column : columns)
        headings << column.first;
    tree->setHeaderLabels(headings);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    // Lets the view measure one row for all of them, which holds because the style sheet gives the
    // items one height.
    tree->setUniformRowHeights(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setFrameShape(QFrame::NoFrame);
    tree->setAllColumnsShowFocus(true);
    tree->header()->setSectionsMovable(false);
    // By default the last column takes up spare width; the callers let column 0 do that instead.
    tree->header()->setStretchLastSection(false);
    for (int index = 0; index < static_cast<int>(columns.size()); ++index)
        tree->header()->resizeSection(index, columns[static_cast<std::size_t>(index)].second);
    return tree;
}

// Never lower than the widget's natural height: a window too low scrolls the sidebar instead.
void keep_height(QWidget* widget) {
    // Before a widget is first shown, its style sheet may not be applied yet. Polishing it now
    // makes the size hint include the font, padding and border.
    widget->ensurePolished();
    widget->setMinimumHeight(widget->sizeHint().height());
}

// Heading plus `rows` rows, so the list shows exactly that many.
void show_rows(QTreeWidget* tree, int rows) {
    // Three rows take 3 * 26 + 2 = 80 pixels below the heading. The heading's hint depends on its
    // font and style, so both must be set before this call.
    tree->setFixedHeight(tree->header()->sizeHint().height() + rows * LIST_ROW_HEIGHT + 2);
}

}  // namespace

QFont ui_font(int points, bool bold) {
    QFont font(QStringList{QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                           QStringLiteral("DejaVu Sans")},
               points, bold ? QFont::Bold : QFont::Normal);
    // Guides the choice of a substitute when none of the named families is installed.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont mono_font(int points) {
    QFont font(QStringList{QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                           QStringLiteral("Noto Sans Mono")},
               points);
    font.setStyleHint(QFont::Monospace);
    return font;
}

QString button_style(const char* bg, const char* fg) {
    // Compares the colour texts; == on the two pointers would compare addresses. A button on
    // ACCENT gets its own pressed colour, and any other background changes to PANEL.
    const char* pressed = std::string_view(bg) == ACCENT ? ACCENT_HOVER : PANEL;
    return css(
        "QPushButton { background: %1; color: %2; border: none; padding: 8px 12px; }"
        "QPushButton:pressed { background: %3; color: %4; }"
        "QPushButton:disabled { color: %5; }",
        {bg, fg, pressed, TEXT, MUTED});
}

// Maps a style name to the format of a chat passage. A name not listed here falls through to TEXT
// in regular weight, so a mistyped style still shows its message. Both name styles are bold, which
// sets the sender apart from the text.
QTextCharFormat chat_style(const std::string& style) {
    QTextCharFormat format;
    format.setFont(ui_font(10));
    const char* colour = TEXT;
    if (style == "system") {
        colour = MUTED;
    } else if (style == "error") {
        colour = RED;
    } else if (style == "local_name") {
        colour = YELLOW;
        format.setFont(ui_font(10, true));
    } else if (style == "remote_name") {
        colour = REMOTE_NAME;
        format.setFont(ui_font(10, true));
    } else if (style == "file") {
        colour = GREEN;
    }
    format.setForeground(QColor(QLatin1String(colour)));
    return format;
}

// ---- Building ----

void MaelstrandApp::_build_ui() {
    // Order matters in this method: styling needs both trees, the drop targets must exist before
    // they are registered, and the notices at the end go into a chat that is already built.
    root->setObjectName(QStringLiteral("root"));
    // A plain QWidget does not reliably paint a style sheet background without this attribute.
    root->setAttribute(Qt::WA_StyledBackground, true);
    root->setStyleSheet(
        css("QWidget#root { background: %1; }"
            "QScrollBar:vertical { background: %1; width: 8px; margin: 0; }"
            "QScrollBar::handle:vertical { background: %2; min-height: 24px; border-radius: 4px; }"
            "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }"
            "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
            "QScrollBar:horizontal { background: %1; height: 8px; margin: 0; }"
            "QScrollBar::handle:horizontal { background: %2; min-width: 24px; "
            "border-radius: 4px; }",
            {BG, PANEL_ALT}));
    auto* grid = new QHBoxLayout(root);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    _build_sidebar();
    _build_main_area();
    // With stretch 0 against 1, width gained by the window goes to the main area.
    grid->addWidget(sidebar, 0);
    grid->addWidget(main_area, 1);
    _style_widgets();

    // The sidebar is left out on purpose of this list, but root lies beneath it and can still
    // receive drags over it. eventFilter() therefore checks what is under the pointer.
    _register_drop_targets({root, main_area, header, peer_label, fingerprint_label, chat,
                            transfers_section, transfers_box, transfer_tree, composer, drop_zone,
                            attach_button, message_frame, message_input});
    _refresh_contacts_view();
    _append_system(
        "Your messages, invite metadata, and files are encrypted before reaching the relay.");
    if (!DROP_AVAILABLE) {
        std::string detail = DROP_ERROR.empty() ? "" : " (" + DROP_ERROR + ")";
        _append_system(
            "Drag and drop is unavailable in this build" + detail + ". Use Attach while I fix it.",
            "error");
    }
}

void MaelstrandApp::_build_sidebar() {
    // The sidebar scrolls when the window is too low for all of it (the advanced panel open at
    // the minimum size), instead of squeezing its fields.
    auto* scroll = new QScrollArea;
    // Set before the first _button() call, which takes it as the parent. Adding a button to the
    // content's layouts later moves it into the content widget, so it scrolls with the rest.
    sidebar = scroll;
    scroll->setObjectName(QStringLiteral("sidebar"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width and fills its height when there is room, which
    // gives the stretch near the end of this method something to expand into.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(
        css("QScrollArea#sidebar { background: %1; border: none; }"
            "QScrollArea#sidebar QScrollBar:vertical { background: %1; }",
            {SIDEBAR}));
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("sidebar_content"));
    content->setAttribute(Qt::WA_StyledBackground, true);
    content->setStyleSheet(css("QWidget#sidebar_content { background: %1; }", {SIDEBAR}));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(0);

    auto* brand = new QHBoxLayout;
    brand->setSpacing(0);
    brand->addWidget(make_label(QStringLiteral("Maelstrand"), ui_font(18, true), TEXT, SIDEBAR), 1);
    brand->addSpacing(10);
    // The fixed width of 14 units keeps the brand row still while the text changes between states
    // such as "Checking" and "Downloading".
    update_button = _button(
        sidebar, QStringLiteral("Checking"), [this] { _install_update(); }, PANEL_ALT, TEXT, 14);
    // Matches the button that UpdateState begins with: "Checking", not clickable, on PANEL_ALT.
    update_button->setEnabled(false);
    brand->addWidget(update_button);
    layout->addLayout(brand);

    layout->addWidget(
        make_label(qtext("Private relay chat and file transfer  v" + std::string(APP_VERSION)),
                   ui_font(9), MUTED, SIDEBAR));
    layout->addSpacing(18);

    layout->addSpacing(8);
    advanced_button = _button(
        sidebar, QStringLiteral("Advanced settings"), [this] { _toggle_advanced(); }, PANEL_ALT);
    layout->addWidget(advanced_button);

    advanced_frame = new QFrame;
    advanced_frame->setObjectName(QStringLiteral("advanced"));
    advanced_frame->setStyleSheet(css("QFrame#advanced { background: %1; }", {SIDEBAR}));
    auto* advanced = new QVBoxLayout(advanced_frame);
    advanced->setContentsMargins(0, 8, 0, 0);
    advanced->setSpacing(0);
    relay_url_entry = _field(advanced, QStringLiteral("Relay URL"),
                             qtext(config_text(config, "relay_url", default_relay_url())));
    api_url_entry = _field(advanced, QStringLiteral("Account service URL"),
                           qtext(config_text(config, "api_url", default_api_url())));
    // This field starts empty instead of showing a configured value, and the "*" passed last
    // switches _field() to masked input.
    relay_key_entry =
        _field(advanced, QStringLiteral("Relay key (legacy)"), QString(), QLatin1Char('*'));
    layout->addWidget(advanced_frame);
    // Hidden while the window is built; _sync_advanced_visibility() later applies show_advanced to
    // the panel and to the text of its button.
    advanced_frame->setVisible(false);

    display_name_entry =
        _field(layout, QStringLiteral("Your name"), qtext(config_text(config, "display_name", "")));

    section_label(layout, QStringLiteral("Pairing invite"));
    code_entry = new QLineEdit;
    code_entry->setFont(mono_font(10));
    code_entry->setStyleSheet(entry_style(8));
    layout->addWidget(code_entry);
    // Called after the font and the style sheet are set, since both enter the height that is kept
    // as the minimum.
    keep_height(code_entry);

    layout->addSpacing(8);
    auto* invite_row = new QHBoxLayout;
    invite_row->setSpacing(12);
    create_button = _button(sidebar, QStringLiteral("Create"), [this] { _create_code(); });
    copy_button = _button(
        sidebar, QStringLiteral("Copy"), [this] { _copy_code(); }, PANEL_ALT);
    invite_row->addWidget(create_button, 1);
    invite_row->addWidget(copy_button, 1);
    layout->addLayout(invite_row);

    layout->addSpacing(10);
    connect_button = _button(sidebar, QStringLiteral("Connect"), [this] { _connect(); });
    layout->addWidget(connect_button);

    section_label(layout, QStringLiteral("Saved contacts"));
    contact_tree = make_list({{QStringLiteral("Name"), 160}, {QStringLiteral("Last"), 82}});
    // This must stay below the 82 pixels of the "Last" column, because a section cannot be made
    // narrower than the minimum.
    contact_tree->header()->setMinimumSectionSize(70);
    contact_tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    contact_tree->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    // Leaves at least about 100 pixels for the name beside the fixed 82 of "Last". The 82 repeats
    // the column width given to make_list(), so the two change together.
    contact_tree->setMinimumWidth(100 + 82);
    connect(contact_tree, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { _connect_contact_from_event(item); });
    layout->addWidget(boxed(contact_tree, PANEL, "contacts_box"));

    layout->addSpacing(8);
    auto* contact_row = new QHBoxLayout;
    contact_row->setSpacing(8);
    contact_connect_button = _button(
        sidebar, QStringLiteral("Connect"), [this] { _connect_selected_contact(); }, PANEL_ALT);
    rename_button = _button(
        sidebar, QStringLiteral("Rename"), [this] { _rename_selected_contact(); }, PANEL_ALT);
    forget_button = _button(
        sidebar, QStringLiteral("Forget"), [this] { _forget_selected_contact(); }, PANEL_ALT);
    // Equal stretch divides the row evenly, whatever the length of the three captions.
    for (auto* button : {contact_connect_button, rename_button, forget_button})
        contact_row->addWidget(button, 1);
    layout->addLayout(contact_row);

    section_label(layout, QStringLiteral("Downloads"));
    auto* download_row = new QHBoxLayout;
    download_row->setSpacing(0);
    save_dir_entry = new QLineEdit(qtext(config_text(config, "save_dir", default_save_dir())));
    save_dir_entry->setFont(ui_font(9));
    save_dir_entry->setStyleSheet(entry_style(7));
    // A path longer than the field then shows its beginning; the cursor would otherwise sit at the
    // end and scroll the start out of view.
    save_dir_entry->setCursorPosition(0);
    keep_height(save_dir_entry);
    download_row->addWidget(save_dir_entry, 1);
    download_row->addSpacing(8);
    browse_button = _button(
        sidebar, QStringLiteral("..."), [this] { _browse_save_dir(); }, PANEL_ALT, TEXT, 4);
    download_row->addWidget(browse_button);
    download_row->addSpacing(8);
    open_folder_button = _button(
        sidebar, QStringLiteral("Open"), [this] { _open_download_folder(); }, PANEL_ALT, TEXT, 6);
    download_row->addWidget(open_folder_button);
    layout->addLayout(download_row);

    layout->addSpacing(8);
    auto_download_check = new QCheckBox(QStringLiteral("Auto-download received files"));
    auto_download_check->setFont(ui_font(9));
    // The member is read only from an object that contains it. Otherwise a null value is passed
    // on, together with true as the setting to use by default.
    auto_download_check->setChecked(_config_bool(
        config.is_object() && config.contains("auto_download") ? config["auto_download"] : json(),
        true));
    // Colours by palette, so the style still draws its check mark: the box filled with INPUT,
    // the mark in TEXT, the label MUTED.
    QPalette palette = auto_download_check->palette();
    // The style draws the box's outline a shade darker than the palette's window colour; this
    // one makes that outline the BORDER colour. The widget itself is not filled, so the sidebar
    // shows behind it.
    palette.setColor(QPalette::Window, QColor(QLatin1String(BORDER)).lighter(140));
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(MUTED)));
    palette.setColor(QPalette::Base, QColor(QLatin1String(INPUT)));
    palette.setColor(QPalette::Button, QColor(QLatin1String(INPUT)));
    palette.setColor(QPalette::Text, QColor(QLatin1String(TEXT)));
    auto_download_check->setPalette(palette);
    // Connected after setChecked(), so restoring the setting does not call _remember_settings()
    // while the rest of the window is still being built.
    connect(auto_download_check, &QCheckBox::toggled, this, [this] { _remember_settings(); });
    layout->addWidget(auto_download_check);

    // Takes up spare height, which holds the status label at the bottom of a tall window.
    layout->addStretch(1);

    layout->addSpacing(12);
    // Gets its colours and padding from _set_status_colour(), not from a style sheet set here.
    status_label = new QLabel(QStringLiteral("Offline"));
    status_label->setFont(ui_font(10, true));
    layout->addWidget(status_label);

    // The content's layout has to be in place before this call, which also makes the scroll area
    // the owner of the content.
    scroll->setWidget(content);
    // A content hint of 290 gives 310 + 8 = 318 pixels, and a hint of 340 gives 348. The extra 8
    // leave room for the vertical scroll bar. With the maximum set to the same value, the sidebar
    // has a fixed width.
    scroll->setMinimumWidth(std::max(SIDEBAR_MIN_WIDTH, content->sizeHint().width()) +
                            SCROLL_BAR_WIDTH);
    scroll->setMaximumWidth(scroll->minimumWidth());
}

void MaelstrandApp::_build_main_area() {
    main_area = new QFrame;
    main_area->setObjectName(QStringLiteral("main_area"));
    main_area->setStyleSheet(css("QFrame#main_area { background: %1; }", {BG}));
    // Stacks the header, chat, transfers, message row and progress line from top to bottom. The
    // chat is the one part added with a stretch, so it absorbs changes of the window's height.
    auto* layout = new QVBoxLayout(main_area);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    header = new QFrame;
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(18, 14, 18, 14);
    header_layout->setSpacing(4);
    peer_label = make_label(QStringLiteral("# private-session"), ui_font(15, true), TEXT, BG);
    fingerprint_label =
        make_label(QStringLiteral("Create or paste an invite to begin."), ui_font(9), MUTED, BG);
    // Lets the user select the text with the mouse to copy or compare it; a label does not allow
    // that by default.
    fingerprint_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header_layout->addWidget(peer_label);
    header_layout->addWidget(fingerprint_label);
    layout->addWidget(header);

    chat = new QTextEdit;
    chat->setObjectName(QStringLiteral("chat"));
    chat->setReadOnly(true);
    chat->setAcceptRichText(false);
    // The text is added by the program, so an undo history would grow with the chat and serve no
    // one.
    chat->setUndoRedoEnabled(false);
    chat->setLineWrapMode(QTextEdit::WidgetWidth);
    chat->setFont(ui_font(10));
    chat->setFrameShape(QFrame::NoFrame);
    chat->setStyleSheet(
        css("QTextEdit#chat { background: %1; color: %2; border: none; padding: 12px 18px; "
            "selection-background-color: %3; }",
            {BG, TEXT, ACCENT}));
    layout->addWidget(chat, 1);
    // A chat that shows its end keeps showing it when the window is resized.
    QScrollBar* chat_scroll = chat->verticalScrollBar();
    // Remembers after each move whether the view is at the end, so scrolling up turns the
    // following off and returning to the bottom turns it on again.
    connect(chat_scroll, &QScrollBar::valueChanged, this,
            [this, chat_scroll](int value) { chat_at_end_ = value == chat_scroll->maximum(); });
    // A growing range leaves the value alone, so the flag still describes the position before the
    // change. At 500 of 500, a new maximum of 650 moves the view to 650; a reader who had scrolled
    // up to 300 stays there.
    connect(chat_scroll, &QScrollBar::rangeChanged, this, [this, chat_scroll](int, int maximum) {
        if (chat_at_end_)
            chat_scroll->setValue(maximum);
    });

    transfers_section = new QFrame;
    auto* section = new QVBoxLayout(transfers_section);
    section->setContentsMargins(18, 0, 18, 10);
    section->setSpacing(6);
    auto* transfer_header = new QHBoxLayout;
    transfer_header->setSpacing(0);
    transfer_header->addWidget(make_label(QStringLiteral("Transfers"), ui_font(10, true), TEXT, BG),
                               1);
    cancel_transfer_button = _button(
        transfers_section, QStringLiteral("Cancel"), [this] { _cancel_selected_transfer(); },
        PANEL_ALT, TEXT, 8);
    retry_transfer_button = _button(
        transfers_section, QStringLiteral("Retry"), [this] { _retry_selected_transfer(); },
        PANEL_ALT, TEXT, 7);
    show_file_button = _button(
        transfers_section, QStringLiteral("Show File"), [this] { _open_selected_transfer(); },
        PANEL_ALT, TEXT, 9);
    clear_done_button = _button(
        transfers_section, QStringLiteral("Clear Done"), [this] { _clear_completed_transfers(); },
        PANEL_ALT, TEXT, 10);
    // The spacing goes before each button, so it also parts the first one from the heading. The
    // heading has the row's stretch, which pushes the buttons to the right edge.
    for (auto* button :
         {cancel_transfer_button, retry_transfer_button, show_file_button, clear_done_button}) {
        transfer_header->addSpacing(8);
        transfer_header->addWidget(button);
    }
    section->addLayout(transfer_header);
    transfer_tree = make_list({{QStringLiteral("File"), 220},
                               {QStringLiteral("Direction"), 75},
                               {QStringLiteral("Status"), 90},
                               {QStringLiteral("Progress"), 70},
                               {QStringLiteral("Size"), 80},
                               {QStringLiteral("Speed"), 95},
                               {QStringLiteral("ETA"), 65}});
    // Kept below 65, the narrowest width in the list above, so that no column is widened by it.
    transfer_tree->header()->setMinimumSectionSize(60);
    // This call sets all columns and the next one makes an exception for the file name. In the
    // opposite order the Stretch mode would be overwritten.
    transfer_tree->header()->setSectionResizeMode(QHeaderView::Fixed);
    transfer_tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    connect(transfer_tree, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { _open_transfer_from_event(item); });
    transfers_box = boxed(transfer_tree, PANEL, "transfers_box");
    section->addWidget(transfers_box);
    layout->addWidget(transfers_section);

    composer = new QFrame;
    auto* row = new QHBoxLayout(composer);
    row->setContentsMargins(18, 16, 18, 16);
    row->setSpacing(0);
    drop_zone =
        new QLabel(DROP_AVAILABLE ? QStringLiteral("Drop files") : QStringLiteral("Attach file"));
    drop_zone->setFont(ui_font(9, true));
    drop_zone->setAlignment(Qt::AlignCenter);
    drop_zone->setStyleSheet(
        css("QLabel { background: %1; color: %2; padding: 12px; }", {PANEL, MUTED}));
    // "Attach file", the longer caption, has 11 characters. The 24 pixels are the 12px padding on
    // the left and right.
    drop_zone->setFixedWidth(chars_wide(drop_zone->font(), 11) + 24);
    drop_zone->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so eventFilter() turns a mouse release on it into a click.
    // _register_drop() installs the same filter again when drops are available; Qt then moves the
    // existing entry, so an event is not filtered twice.
    drop_zone->installEventFilter(this);
    row->addWidget(drop_zone);
    row->addSpacing(10);
    attach_button = _button(
        composer, QStringLiteral("Attach"), [this] { _choose_file(); }, PANEL_ALT, TEXT, 9);
    row->addWidget(attach_button);
    row->addSpacing(10);

    message_input = new QPlainTextEdit;
    message_input->setFont(ui_font(10));
    message_input->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    message_input->setFrameShape(QFrame::NoFrame);
    // Tab moves on to the next widget instead of inserting a tab character, so the message box
    // does not trap keyboard users.
    message_input->setTabChangesFocus(true);
    message_input->setStyleSheet(
        css("QPlainTextEdit { background: %1; color: %2; border: none; padding: 8px 10px; "
            "selection-background-color: %3; }",
            {INPUT, TEXT, ACCENT}));
    // The default document margin would come on top of the style sheet's padding, and the height
    // computed next does not allow for it.
    message_input->document()->setDocumentMargin(0);
    // Room for three lines: with a line spacing of 17 this gives 17 * 3 + 16 + 4 = 71 pixels,
    // where 16 is the 8px padding above and below.
    message_input->setFixedHeight(
        QFontMetrics(message_input->font()).lineSpacing() * MESSAGE_LINES + 2 * 8 + 4);
    // Return and Enter have to be caught before the editor sees them, or it would insert a line
    // break by itself. Key presses arrive at the editor, not at its viewport, so the filter goes
    // here.
    message_input->installEventFilter(this);
    message_frame = boxed(message_input, INPUT, "message_frame");
    row->addWidget(message_frame, 1);
    row->addSpacing(10);
    send_button = _button(
        composer, QStringLiteral("Send"), [this] { _send_message(); }, ACCENT, TEXT, 10);
    row->addWidget(send_button);
    layout->addWidget(composer);

    progress = make_label(QString(), ui_font(9), MUTED, BG);
    // The surrounding layout has no margins, so the label carries the same 18 pixel side margins
    // as the rows above it.
    progress->setContentsMargins(18, 0, 18, 0);
    layout->addWidget(progress);
    layout->addSpacing(10);
}

void MaelstrandApp::_style_widgets() {
    // Fusion looks alike on the different platforms and honours the palette set for the check box.
    // create() returns null for an unknown style, and the current one then stays. The application
    // takes ownership of the new style.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    for (QTreeWidget* tree : {contact_tree, transfer_tree}) {
        tree->setFont(ui_font(9));
        tree->header()->setFont(ui_font(9, true));
        tree->setStyleSheet(
            css("QTreeWidget { background: %1; color: %2; border: none; outline: none; }"
                "QTreeWidget::item { height: 26px; border: none; }"
                "QTreeWidget::item:selected { background: %3; color: %2; }"
                "QHeaderView { background: %4; border: none; }"
                "QHeaderView::section { background: %4; color: %2; border: none; "
                "padding: 4px 6px; }",
                {PANEL, TEXT, ACCENT, SIDEBAR}));
    }
    // Follows the loop because the heights are taken from header hints, which change with the
    // fonts and padding set there.
    show_rows(contact_tree, CONTACT_ROWS);
    show_rows(transfer_tree, TRANSFER_ROWS);
}

// Adds a caption and a text entry to the layout and returns the entry, so calls appear on screen
// in the order they are made. A null `show` gives a plain field; any other character masks the
// input.
QLineEdit* MaelstrandApp::_field(QVBoxLayout* layout, const QString& label, const QString& value,
                                 QChar show) {
    layout->addSpacing(10);
    layout->addWidget(make_label(label, ui_font(9, true), MUTED, SIDEBAR));
    layout->addSpacing(4);
    auto* entry = new QLineEdit(value);
    entry->setFont(ui_font(9));
    entry->setStyleSheet(entry_style(8));
    entry->setCursorPosition(0);
    // setStyleSheet() replaces the whole sheet, so the mask rule is appended to the existing text
    // to keep the colours and border. The property takes a character number: "*" is written as 42.
    if (!show.isNull()) {
        entry->setEchoMode(QLineEdit::Password);
        // The mask character of the field's own style sheet.
        entry->setStyleSheet(
            entry->styleSheet() +
            QStringLiteral(" QLineEdit { lineedit-password-character: %1; }").arg(show.unicode()));
    }
    layout->addWidget(entry);
    // Comes last because the appended style rule must already be part of the sheet that is
    // measured.
    keep_height(entry);
    return entry;
}

// Creates a button that runs `command` when clicked. A null bg or fg selects ACCENT or TEXT, and a
// width of 0 or less leaves the natural size. The caller still has to place the button in a
// layout, which may give it another parent than the one passed.
QPushButton* MaelstrandApp::_button(QWidget* parent, const QString& text,
                                    std::function<void()> command, const char* bg, const char* fg,
                                    int width) {
    auto* button = new QPushButton(text, parent);
    button->setFont(ui_font(9, true));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(button_style(bg ? bg : ACCENT, fg ? fg : TEXT));
    // Adds the 12px padding of button_style() on both sides: with a zero 7 pixels wide, a width of
    // 14 gives 98 + 24 = 122 pixels.
    if (width > 0)
        button->setFixedWidth(chars_wide(button->font(), width) + 24);
    // The connection holds the command for as long as it lasts. The command must not be empty,
    // since calling an empty std::function throws.
    connect(button, &QPushButton::clicked, this, [command = std::move(command)] { command(); });
    return button;
}

void MaelstrandApp::_set_status_colour(const char* colour) {
    status_colour = colour;
    // Replaces the label's whole sheet, so the background and padding are stated again with each
    // colour.
    status_label->setStyleSheet(
        css("QLabel { background: %1; color: %2; padding: 10px 12px; }", {PANEL, colour}));
}

// ---- Advanced panel ----

void MaelstrandApp::_toggle_advanced() {
    // The flag changes first, because the next call reads it; the settings are remembered once the
    // panel matches.
    show_advanced = !show_advanced;
    _sync_advanced_visibility();
    _remember_settings();
}

void MaelstrandApp::_sync_advanced_visibility() {
    // Does nothing before the panel exists. advanced_button is created ahead of advanced_frame in
    // _build_sidebar(), so a frame that is present implies a button whose text can be set.
    if (!advanced_frame)
        return;
    advanced_frame->setVisible(show_advanced);
    advanced_button->setText(show_advanced ? QStringLiteral("Hide advanced settings")
                                           : QStringLiteral("Advanced settings"));
}

// ---- Drops and keys ----

void MaelstrandApp::_register_drop(QWidget* widget) {
    if (!DROP_AVAILABLE || !widget)
        return;
    // Each part is needed: without setAcceptDrops() no drag event arrives, without the filter
    // eventFilter() does not see it, and without the entry in drop_targets_ it is passed over
    // there.
    auto take = [this](QWidget* target) {
        target->setAcceptDrops(true);
        target->installEventFilter(this);
        drop_targets_.insert(target);
    };
    take(widget);
    // A scroll area's content gets its drops through its viewport.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
        take(area->viewport());
}

void MaelstrandApp::_register_drop_targets(const std::vector<QWidget*>& widgets) {
    for (QWidget* widget : widgets)
        _register_drop(widget);
}

// Handles drags on the registered targets, Return and Enter in the message box and clicks on the
// drop zone. Returning true ends an event here, while a break hands it to the base class and so on
// to the widget itself.
bool MaelstrandApp::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop: {
            // The message box and the drop zone also carry this filter for keys and clicks, so
            // being filtered does not make a widget a drop target.
            if (!drop_targets_.count(watched))
                break;
            // Drag-enter and drag-move events derive from QDropEvent, so one cast serves all three
            // cases.
            auto* drop = static_cast<QDropEvent*>(event);
            auto* widget = static_cast<QWidget*>(watched);
            // The position is relative to the watched widget, as childAt() expects. The result is
            // null where no child lies under the pointer, and that spot counts as outside the
            // sidebar.
            QWidget* hit = widget->childAt(drop->position().toPoint());
            // isAncestorOf() does not count the widget itself, so the sidebar is compared
            // separately.
            bool on_sidebar = hit && (hit == sidebar || sidebar->isAncestorOf(hit));
            const QMimeData* data = drop->mimeData();
            if (on_sidebar || !data || (!data->hasUrls() && !data->hasText())) {
                // Refuses the drag and still ends the event, so the widget's own drop handling
                // cannot accept it after all.
                drop->ignore();
                return true;
            }
            drop->acceptProposedAction();
            // Entering and moving just signal that a drop is welcome; the data is taken once, at
            // the drop itself.
            if (event->type() == QEvent::Drop)
                _drop_files(*data);
            return true;
        }
        case QEvent::KeyPress: {
            if (watched != message_input)
                break;
            auto* key = static_cast<QKeyEvent*>(event);
            // Key_Return is the main key and Key_Enter the one on the number pad; other keys go on
            // to the editor.
            if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
                break;
            // Shift selects a new line, and without it the message is sent. The called method's
            // result decides whether the editor still gets the key.
            return key->modifiers() & Qt::ShiftModifier ? _newline_event(key)
                                                        : _send_message_event(key);
        }
        case QEvent::MouseButtonRelease: {
            if (watched != drop_zone)
                break;
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
                _choose_file();
            // Releases of other buttons on the drop zone end here too, without opening the file
            // choice.
            return true;
        }
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace maelstrand::gui
