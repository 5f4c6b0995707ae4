// The setup window (first run, before the tray exists) and the About window (tray mode).
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "desktop/qt/qt_common.h"

namespace tamvik_qt {
namespace {

constexpr int SETUP_WIDTH = 380;
constexpr int SETUP_HEIGHT = 210;
constexpr int ABOUT_WIDTH = 420;
constexpr int ABOUT_HEIGHT = 280;
constexpr int ABOUT_ON_TOP_MS = 200;

QLabel* plain_label(const QString& text, const char* colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Texts such as the branch name come from the server and are never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignHCenter);
    label->setStyleSheet(QString("color: %1; background-color: %2;").arg(colour, BACKGROUND));
    return label;
}

QLabel* heading(QWidget* parent) {
    QLabel* label = plain_label("Brindell Agent", ACCENT, parent);
    QFont font = segoe_font(14);
    font.setBold(true);
    label->setFont(font);
    return label;
}

QPushButton* accent_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(literal_ampersands(text), parent);
    button->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; border: none; padding: 5px 12px; }"
                "QPushButton:pressed { background-color: #27C48A; }")
            .arg(ACCENT, BUTTON_TEXT));
    button->setAutoDefault(false);
    return button;
}

QVBoxLayout* stack(QWidget* window) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

// Both Return keys, pressed anywhere in the window.
void on_return(QWidget* window, std::function<void()> fn) {
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), window);
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, window, fn);
    }
}

// Runs an action on a left-button press on a label.
class PressFilter : public QObject {
  public:
    PressFilter(QObject* parent, std::function<void()> action)
        : QObject(parent), action_(std::move(action)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            action_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> action_;
};

void add_link(QWidget* window, QVBoxLayout* layout, const QString& text, std::function<void()> action) {
    QLabel* label = plain_label(text, ACCENT, window);
    QFont font = segoe_font(9);
    font.setUnderline(true);
    label->setFont(font);
    label->setCursor(Qt::PointingHandCursor);
    label->installEventFilter(new PressFilter(label, std::move(action)));
    add_centred(layout, label, 30, 2, 2);
}

// Ends a window's own UI loop once the window has accepted a close, whether from the title
// bar's close control or from a successful submit.
class EndLoopOnClose : public QObject {
  public:
    EndLoopOnClose(QObject* parent, QEventLoop* loop) : QObject(parent), loop_(loop) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            event->accept();
            loop_->quit();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QEventLoop* loop_;
};

struct AboutParts {
    QString facts;
    std::optional<QString> notice;
    std::vector<std::pair<QString, std::string>> links;
};

void put_about(void* sink, const char* kind, const char* text, const char* target) {
    auto* parts = static_cast<AboutParts*>(sink);
    QString t = QString::fromUtf8(text ? text : "");
    if (std::strcmp(kind, "facts") == 0) parts->facts = t;
    if (std::strcmp(kind, "notice") == 0) parts->notice = t;
    if (std::strcmp(kind, "link") == 0) parts->links.emplace_back(t, target ? target : "");
}

}  // namespace

int run_setup_window(char** token, char* err, std::size_t err_size) {
    try {
        *token = nullptr;
        if (!QApplication::instance()) {
            put_error(err, err_size, "the desktop module is not initialised");
            return -1;
        }
        std::optional<QString> result;
        auto* window = new QWidget;
        window->setWindowTitle("Brindell Agent \u2014 Setup");
        paint_background(window);
        QVBoxLayout* layout = stack(window);
        add_centred(layout, heading(window), 30, 24, 4);
        add_centred(layout,
                    plain_label("Paste your agent token \u2014 find it on the dashboard\nunder "
                                "\u201cConnect your monitoring agent\u201d.",
                                BODY_TEXT, window),
                    30, 0, 12);
        auto* entry = new QLineEdit(window);
        entry->setFixedWidth(QFontMetrics(entry->font()).horizontalAdvance(QLatin1Char('0')) * 42 + 8);
        add_centred(layout, entry, 30, 4, 4);
        QPushButton* button = accent_button("Save & Start", window);
        add_centred(layout, button, 0, 12, 24);
        layout->addStretch(1);

        auto on_submit = [&result, entry, window] {
            QString text = entry->text().trimmed();
            if (text.isEmpty()) return;
            result = text;
            window->close();
        };
        QObject::connect(button, &QPushButton::clicked, window, on_submit);
        on_return(window, on_submit);
        QObject::connect(entry, &QLineEdit::returnPressed, window, on_submit);

        window->adjustSize();
        centre_on_screen(window, SETUP_WIDTH, SETUP_HEIGHT);
        QEventLoop loop;
        window->installEventFilter(new EndLoopOnClose(window, &loop));
        window->show();
        entry->setFocus(Qt::OtherFocusReason);
        loop.exec();
        // Nothing of the window remains once it has closed.
        delete window;
        if (!result) return 0;
        QByteArray utf8 = result->toUtf8();
        *token = static_cast<char*>(std::malloc(static_cast<std::size_t>(utf8.size()) + 1));
        if (!*token) throw std::bad_alloc();
        std::memcpy(*token, utf8.constData(), static_cast<std::size_t>(utf8.size()) + 1);
        return 1;
    } catch (const std::exception& e) {
        put_error(err, err_size, e.what());
        return -1;
    }
}

void show_notice(const char* title, const char* message) {
    try {
        if (!QApplication::instance()) return;
        QMessageBox box(QMessageBox::Warning, QString::fromUtf8(title ? title : ""),
                        QString::fromUtf8(message ? message : ""), QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    } catch (const std::exception&) {
        // The caller has said the same on the console already.
    }
}

void show_about_window() {
    AboutParts parts;
    g_host->about_content(&parts, put_about);

    auto* window = new QWidget(g_root, Qt::Window | Qt::WindowStaysOnTopHint);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle("About Brindell Agent");
    paint_background(window);
    QVBoxLayout* layout = stack(window);
    add_centred(layout, heading(window), 30, 24, 6);
    add_centred(layout, plain_label(parts.facts, BODY_TEXT, window), 30, 0, parts.notice ? 4 : 14);
    if (parts.notice) add_centred(layout, plain_label(*parts.notice, NOTICE, window), 30, 0, 14);
    for (const auto& [text, target] : parts.links) {
        std::string address = target;
        add_link(window, layout, text, [address] { g_host->open_url(address.c_str()); });
    }
    QPushButton* close = accent_button("Close", window);
    QObject::connect(close, &QPushButton::clicked, window, &QWidget::close);
    add_centred(layout, close, 0, 18, 24);
    layout->addStretch(1);
    on_return(window, [window] { window->close(); });

    window->adjustSize();
    centre_on_screen(window, ABOUT_WIDTH, ABOUT_HEIGHT);
    window->show();
    window->raise();
    QPointer<QWidget> alive(window);
    QTimer::singleShot(ABOUT_ON_TOP_MS, window, [alive] {
        if (alive && alive->windowHandle()) alive->windowHandle()->setFlag(Qt::WindowStaysOnTopHint, false);
    });
    window->activateWindow();
    window->setFocus(Qt::OtherFocusReason);
}

}  // namespace tamvik_qt
