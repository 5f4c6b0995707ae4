// The desktop module's entry point, application object, tray icon and UI loop.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLibraryInfo>
#include <QMenu>
#include <QPixmap>
#include <QProcessEnvironment>
#include <QScreen>
#include <QSpacerItem>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QtGlobal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "desktop/qt/qt_common.h"

namespace tamvik_qt {

const tamvik_desktop_host* g_host = nullptr;
QWidget* g_root = nullptr;

namespace {

QSystemTrayIcon* g_tray = nullptr;
QMenu* g_menu = nullptr;
std::vector<QAction*> g_actions;

// Keeps the toolkit's own chatter out of the agent's log on standard error, whose lines
// have a fixed format, unless the user asked for it with QT_LOGGING_RULES.
void quiet_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    static const bool wanted = !qEnvironmentVariableIsEmpty("QT_LOGGING_RULES");
    if (type == QtFatalMsg || wanted) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        if (type == QtFatalMsg) std::abort();
    }
}

// Work handed to the UI thread from any thread; it runs in the UI loop's order of arrival.
void post_to_ui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

QString text_of(const char* utf8) {
    return QString::fromUtf8(utf8 ? utf8 : "");
}

// Texts from the server (a branch name, a refusal's reason) reach the hover title and the
// balloon, and go to the tray as the plain texts they are: trays that draw their own hover
// titles and notification servers show them as given. The one place where the toolkit reads
// a text as markup when it looks like some is its own hover title for an XEmbed tray, drawn
// by the icon's window: that window alone gets the text in escaped form.
void apply_title(const QString& title) {
    if (!g_tray) return;
    g_tray->setToolTip(title);
    const QString drawn = Qt::mightBeRichText(title) ? "<qt>" + title.toHtmlEscaped() + "</qt>" : title;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QSystemTrayIconSys")) w->setToolTip(drawn);
}

// The toolkit ends the process when its platform plugin is missing: look for it first.
bool platform_plugin_installed(const QString& platform) {
    QStringList dirs;
    const QString env = qEnvironmentVariable("QT_PLUGIN_PATH");
    for (const QString& d : env.split(QDir::listSeparator(), Qt::SkipEmptyParts))
        dirs << d;
    dirs << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    for (const QString& d : dirs) {
        QDir platforms(d + "/platforms");
        if (!platforms.entryList({"libq" + platform + ".so*"}, QDir::Files).isEmpty()) return true;
    }
    return false;
}

struct MenuState {
    QString text;
    bool enabled = false;
    bool visible = false;
    bool set = false;
};

void put_menu_state(void* sink, const char* text, int enabled, int visible) {
    auto* s = static_cast<MenuState*>(sink);
    s->text = QString::fromUtf8(text ? text : "");
    s->enabled = enabled != 0;
    s->visible = visible != 0;
    s->set = true;
}

void refresh_actions() {
    for (std::size_t i = 0; i < g_actions.size(); ++i) {
        MenuState state;
        g_host->menu_item(static_cast<int>(i), &state, put_menu_state);
        if (!state.set) continue;
        g_actions[i]->setText(literal_ampersands(state.text));
        g_actions[i]->setEnabled(state.enabled);
        g_actions[i]->setVisible(state.visible);
    }
}

int init(const tamvik_desktop_host* host, const char* platform, char* err, size_t err_size) {
    try {
        if (QCoreApplication::instance()) return 0;
        if (!host || host->version != TAMVIK_DESKTOP_API_VERSION) {
            put_error(err, err_size, "the agent and its desktop module do not match");
            return -1;
        }
        const QString name = QString::fromUtf8(platform ? platform : "");
        if (!platform_plugin_installed(name)) {
            put_error(err, err_size, "the Qt platform plugin '" + name.toStdString() + "' is not installed");
            return -1;
        }
        g_host = host;
        qInstallMessageHandler(quiet_messages);
        // The application object keeps these for its whole life.
        static std::string platform_arg = name.toStdString();
        static char arg0[] = "tamvik-agent";
        static char arg1[] = "-platform";
        static char* argv[] = {arg0, arg1, platform_arg.data(), nullptr};
        static int argc = 3;
        new QApplication(argc, argv);
        // Closing the setup or an About window must not end the agent.
        QApplication::setQuitOnLastWindowClosed(false);
        return 0;
    } catch (const std::exception& e) {
        put_error(err, err_size, e.what());
        return -1;
    }
}

int create_tray(const unsigned char* png, size_t png_size, const char* id, const char* title, char* err,
                size_t err_size) {
    try {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            put_error(err, err_size, "no system tray is available on this desktop");
            return -1;
        }
        QImage image;
        if (!image.loadFromData(png, static_cast<int>(png_size), "PNG") || image.isNull()) {
            put_error(err, err_size, "the tray icon image does not decode");
            return -1;
        }
        // The identifier names the tray's window (its class) on the desktop.
        QCoreApplication::setApplicationName(QString::fromUtf8(id ? id : ""));
        QIcon icon(QPixmap::fromImage(image));
        QApplication::setWindowIcon(icon);
        g_tray = new QSystemTrayIcon(icon);
        g_tray->setToolTip(text_of(title));
        g_menu = new QMenu;
        const int count = g_host->menu_item_count();
        for (int i = 0; i < count; ++i) {
            QAction* action = g_menu->addAction(QString());
            QObject::connect(action, &QAction::triggered, [i] { g_host->menu_activate(i); });
            g_actions.push_back(action);
        }
        QObject::connect(g_menu, &QMenu::aboutToShow, refresh_actions);
        refresh_actions();
        g_tray->setContextMenu(g_menu);
        return 0;
    } catch (const std::exception& e) {
        put_error(err, err_size, e.what());
        return -1;
    }
}

void set_title(const char* title) {
    QString text = text_of(title);
    post_to_ui([text] { apply_title(text); });
}

void show_message(const char* title, const char* message) {
    QString t = text_of(title), m = text_of(message);
    post_to_ui([t, m] {
        if (g_tray) g_tray->showMessage(t, m, g_tray->icon(), 10000);
    });
}

void refresh_menu() {
    post_to_ui([] {
        if (g_tray) refresh_actions();
    });
}

void show_about() {
    post_to_ui([] {
        if (g_root) show_about_window();
    });
}

void quit() {
    post_to_ui([] {
        if (g_tray) g_tray->hide();
        QCoreApplication::quit();
    });
}

int run_ui_loop() {
    if (!g_tray) return -1;
    g_root = new QWidget;
    g_root->setWindowTitle("Brindell Agent");
    g_root->hide();
    g_tray->show();
    // Showing the icon is what creates its window on an XEmbed tray.
    apply_title(g_tray->toolTip());
    return QApplication::exec();
}

void free_text(char* text) {
    std::free(text);
}

const tamvik_desktop_api g_api = {
    TAMVIK_DESKTOP_API_VERSION,
    init,
    run_setup_window,
    free_text,
    show_notice,
    create_tray,
    set_title,
    show_message,
    refresh_menu,
    show_about,
    quit,
    run_ui_loop,
};

}  // namespace

QFont segoe_font(int point_size) {
    QFont font;
    font.setFamilies({"Segoe UI", "DejaVu Sans", "Noto Sans", "Liberation Sans"});
    font.setPointSize(point_size);
    return font;
}

void paint_background(QWidget* window) {
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, QColor(BACKGROUND));
    window->setPalette(pal);
    window->setAutoFillBackground(true);
}

void add_centred(QVBoxLayout* layout, QWidget* widget, int sides, int above, int below) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The side space gives way first when a window of fixed size is too narrow for it, so
    // the widget stays centred instead of being cut off at the right.
    row->addStretch(1);
    row->addSpacerItem(new QSpacerItem(sides, 0, QSizePolicy::Maximum, QSizePolicy::Minimum));
    row->addWidget(widget);
    row->addSpacerItem(new QSpacerItem(sides, 0, QSizePolicy::Maximum, QSizePolicy::Minimum));
    row->addStretch(1);
    layout->addSpacing(above);
    layout->addLayout(row);
    layout->addSpacing(below);
}

void centre_on_screen(QWidget* window, int width, int height) {
    window->setFixedSize(width, height);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect s = screen->geometry();
    // Both differences are whole numbers: integer division rounds them down when >= 0, and
    // a screen smaller than the window gets the negative offset rounded down as well.
    auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    window->move(s.x() + floor_half(s.width() - width), s.y() + floor_half(s.height() - height));
}

QString literal_ampersands(const QString& text) {
    QString out = text;
    out.replace("&", "&&");
    return out;
}

}  // namespace tamvik_qt

extern "C" __attribute__((visibility("default"))) const tamvik_desktop_api* tamvik_desktop_entry(void) {
    return &tamvik_qt::g_api;
}
