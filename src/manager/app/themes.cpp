#include "manager/app/themes.h"

namespace orvenmark::themes {

namespace {

// The drop-down arrow is a small drawing (a downward triangle, 8 x 5, in the theme's arrow colour):
// Qt draws a zero-size box with transparent side borders as a bar, not as the triangle CSS gives.
//
// Kept as two complete sheets rather than one template: a designer compares them side by side,
// and the themes differ in structure (Mono shows tab titles, frames its group boxes) as well as colour.
const char* const DARK = R"QSS(
QMainWindow, QWidget {
    background-color: #111111;
    color: #d0d0d0;
    font-family: "General Sans", "SF Pro Display", "Segoe UI", system-ui, sans-serif;
    font-size: 12px;
}

#app_root { background-color: #111111; }
#titlebar { background-color: #111111; border: none; }
#titlebar_btn, #titlebar_close {
    background: transparent;
    border: none;
    border-radius: 6px;
    padding: 0px;
}
#titlebar_btn { color: #666666; font-size: 16px; font-weight: bold; }
#titlebar_btn:hover { background-color: #252525; color: #cccccc; }
#titlebar_close { color: #666666; font-size: 15px; }
#titlebar_close:hover { background-color: #aa3333; color: #ffffff; }
#sidebar_col { background-color: #111111; border: none; border-right: 1px solid #1e1e1e; }
#sidebar { background: transparent; }

QLineEdit, QAbstractSpinBox {
    background-color: #0d0d0d;
    border: 1px solid #2a2a2a;
    border-radius: 4px;
    padding: 7px 10px;
    color: #d0d0d0;
    font-size: 12px;
    selection-background-color: #3a3a3a;
}
QLineEdit:focus, QAbstractSpinBox:focus { border: 1px solid #505050; }
QLineEdit:disabled, QAbstractSpinBox:disabled { color: #555555; background-color: #111111; }

QTextEdit, QPlainTextEdit {
    background-color: #0d0d0d;
    border: 1px solid #2a2a2a;
    border-radius: 4px;
    color: #b0b0b0;
    padding: 8px;
    selection-background-color: #3a3a3a;
    font-family: "SF Mono", "Menlo", "Consolas", monospace;
    font-size: 11px;
}

QGroupBox {
    background: transparent;
    border: none;
    border-radius: 0px;
    margin-top: 10px;
    padding: 24px 0px 8px 0px;
    font-weight: bold;
    font-size: 12px;
    color: #d0d0d0;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 0px;
    padding: 0px;
    color: #e0e0e0;
}

QPushButton {
    background-color: #252525;
    border: 1px solid #333333;
    border-radius: 4px;
    padding: 7px 18px;
    color: #d0d0d0;
    font-weight: 600;
    font-size: 12px;
}
QPushButton:hover { background-color: #303030; border-color: #444444; }
QPushButton:pressed { background-color: #3a3a3a; }
QPushButton:disabled { background-color: #1a1a1a; border-color: #222222; color: #444444; }
QPushButton[primary="true"] { background-color: #d0d0d0; border: none; color: #111111; }
QPushButton[primary="true"]:hover { background-color: #e8e8e8; }
QPushButton[primary="true"]:pressed { background-color: #ffffff; }
QPushButton[primary="true"]:disabled { background-color: #333333; color: #555555; }
QPushButton[danger="true"] { background-color: #aa3333; border: none; color: #ffffff; }
QPushButton[danger="true"]:hover { background-color: #cc4444; }
QPushButton[danger="true"]:disabled { background-color: #1a1a1a; color: #444444; }

QTabWidget::pane { border: none; background-color: #141414; }
QTabBar { background: transparent; }
QTabBar::tab { width: 0px; height: 0px; padding: 0px; margin: 0px; border: none; }

QScrollArea { border: none; background: transparent; }

QScrollBar:vertical { background: #111111; width: 10px; margin: 0px; border: none; }
QScrollBar:horizontal { background: #1a1a1a; height: 10px; margin: 0px; border: none; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal {
    background: #3a3a3a;
    border-radius: 5px;
    margin: 2px;
}
QScrollBar::handle:vertical { min-height: 30px; }
QScrollBar::handle:horizontal { min-width: 30px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: #505050; }
QScrollBar::handle:vertical:pressed, QScrollBar::handle:horizontal:pressed { background: #606060; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QStatusBar {
    background-color: #111111;
    border-top: 1px solid #1e1e1e;
    color: #555555;
    font-size: 10px;
    padding: 4px 8px;
}
QStatusBar::item { border: none; }

QToolTip {
    background-color: #1a1a1a;
    color: #d0d0d0;
    border: 1px solid #404040;
    border-radius: 4px;
    padding: 6px 10px;
    font-size: 11px;
}

QLabel { background: transparent; }
QLabel[status="ok"] { color: #66bb66; }
QLabel[status="error"] { color: #cc5555; }
QLabel[status="warn"] { color: #cc9944; }
QLabel[status="info"] { color: #666666; }

QProgressBar {
    background-color: #1a1a1a;
    border: 1px solid #2a2a2a;
    border-radius: 3px;
    min-height: 6px;
    max-height: 6px;
}
QProgressBar::chunk { background-color: #d0d0d0; border-radius: 2px; }

QCheckBox { color: #666666; font-size: 11px; spacing: 6px; }
QCheckBox::indicator {
    width: 13px;
    height: 13px;
    border: 1px solid #3a3a3a;
    border-radius: 3px;
    background-color: #1a1a1a;
}
QCheckBox::indicator:checked { background-color: #d0d0d0; border: 1px solid #d0d0d0; }
QCheckBox::indicator:hover { border: 1px solid #666666; }

QComboBox {
    background-color: #1a1a1a;
    border: 1px solid #2a2a2a;
    border-radius: 4px;
    padding: 4px 28px 4px 8px;
    color: #aaaaaa;
    font-size: 12px;
    min-height: 22px;
}
QComboBox:hover { border: 1px solid #444444; }
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 22px;
    border: none;
    border-left: 1px solid #2a2a2a;
    border-top-right-radius: 4px;
    border-bottom-right-radius: 4px;
    background: transparent;
}
QComboBox::down-arrow {
    image: url(:/theme/combo_arrow_dark.svg);
    width: 8px;
    height: 5px;
    border: none;
}
QComboBox QAbstractItemView {
    background-color: #1a1a1a;
    border: 1px solid #333333;
    color: #aaaaaa;
    selection-background-color: #252525;
    selection-color: #e0e0e0;
    outline: none;
}
)QSS";

const char* const MONO = R"QSS(
QMainWindow, QWidget {
    background-color: #080808;
    color: #f0f0f0;
    font-family: "General Sans", "SF Pro Display", "Segoe UI", system-ui, sans-serif;
    font-size: 12px;
}

#app_root { background-color: #080808; }
#titlebar { background-color: #040404; border: none; border-bottom: 1px solid #181818; }
#titlebar_btn, #titlebar_close {
    background: transparent;
    border: none;
    border-radius: 6px;
    padding: 0px;
}
#titlebar_btn { color: #444444; font-size: 12px; font-weight: bold; }
#titlebar_btn:hover { background-color: #181818; color: #aaaaaa; }
#titlebar_close { color: #444444; font-size: 11px; }
#titlebar_close:hover { background-color: #aa3333; color: #ffffff; }
#sidebar_col { background-color: #040404; border: none; border-right: 1px solid #181818; }
#sidebar { background: transparent; }

QLineEdit, QAbstractSpinBox {
    background-color: #0c0c0c;
    border: 1px solid #2c2c2c;
    border-radius: 2px;
    padding: 7px 10px;
    color: #f0f0f0;
    font-size: 12px;
    selection-background-color: #2a2a2a;
}
QLineEdit:focus, QAbstractSpinBox:focus { border: 1px solid #666666; }
QLineEdit:disabled, QAbstractSpinBox:disabled { color: #3a3a3a; background-color: #0a0a0a; }

QTextEdit, QPlainTextEdit {
    background-color: #050505;
    border: 1px solid #1e1e1e;
    border-radius: 2px;
    color: #666666;
    padding: 8px;
    selection-background-color: #1e1e1e;
    font-family: "SF Mono", "Menlo", "Consolas", monospace;
    font-size: 11px;
}

QGroupBox {
    background-color: #0c0c0c;
    border: 1px solid #282828;
    border-radius: 3px;
    margin-top: 14px;
    padding: 28px 16px 16px 16px;
    font-weight: 700;
    font-size: 10px;
    color: #444444;
    letter-spacing: 0.1em;
    text-transform: uppercase;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 14px;
    padding: 0px 6px;
    color: #444444;
}

QPushButton {
    background: transparent;
    border: 1px solid #2c2c2c;
    border-radius: 2px;
    padding: 7px 18px;
    color: #888888;
    font-weight: 600;
    font-size: 12px;
}
QPushButton:hover { border-color: #606060; color: #f0f0f0; }
QPushButton:pressed { background-color: #141414; }
QPushButton:disabled { border-color: #181818; color: #2e2e2e; }
QPushButton[primary="true"] { background-color: #f0f0f0; border: none; color: #080808; font-weight: 700; }
QPushButton[primary="true"]:hover { background-color: #ffffff; }
QPushButton[primary="true"]:pressed { background-color: #cccccc; }
QPushButton[primary="true"]:disabled { background-color: #1e1e1e; color: #3a3a3a; }
QPushButton[danger="true"] { background: transparent; border: 1px solid #5a2020; color: #bb4444; }
QPushButton[danger="true"]:hover { border-color: #aa3333; color: #ee5555; }
QPushButton[danger="true"]:disabled { border-color: #181818; color: #2e2e2e; }

QTabWidget::pane { border: none; background-color: #080808; }
QTabBar::tab {
    background: transparent;
    color: #333333;
    padding: 10px 24px;
    font-weight: 700;
    font-size: 12px;
    border: none;
    border-bottom: 1px solid transparent;
    letter-spacing: 0.04em;
}
QTabBar::tab:selected { color: #f0f0f0; border-bottom: 1px solid #f0f0f0; }
QTabBar::tab:hover:!selected { color: #777777; }

QScrollArea { border: none; background: transparent; }

QScrollBar:vertical { background: #080808; width: 8px; margin: 0px; border: none; }
QScrollBar:horizontal { background: #080808; height: 8px; margin: 0px; border: none; }
QScrollBar::handle:vertical, QScrollBar::handle:horizontal {
    background: #242424;
    border-radius: 4px;
    margin: 2px;
}
QScrollBar::handle:vertical { min-height: 30px; }
QScrollBar::handle:horizontal { min-width: 30px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: #404040; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QStatusBar {
    background-color: #040404;
    border-top: 1px solid #181818;
    color: #333333;
    font-size: 10px;
    padding: 4px 8px;
}
QStatusBar::item { border: none; }

QToolTip {
    background-color: #0c0c0c;
    color: #f0f0f0;
    border: 1px solid #303030;
    border-radius: 2px;
    padding: 6px 10px;
    font-size: 11px;
}

QLabel { background: transparent; }
QLabel[status="ok"] { color: #66bb66; }
QLabel[status="error"] { color: #bb4444; }
QLabel[status="warn"] { color: #887744; }
QLabel[status="info"] { color: #6a6a6a; }

QProgressBar {
    background-color: #0c0c0c;
    border: 1px solid #1e1e1e;
    border-radius: 1px;
    min-height: 6px;
    max-height: 6px;
}
QProgressBar::chunk { background-color: #f0f0f0; border-radius: 0px; }

QCheckBox { color: #444444; font-size: 11px; spacing: 6px; }
QCheckBox::indicator {
    width: 13px;
    height: 13px;
    border: 1px solid #2c2c2c;
    border-radius: 1px;
    background: transparent;
}
QCheckBox::indicator:checked { background-color: #f0f0f0; border: 1px solid #f0f0f0; }
QCheckBox::indicator:hover { border: 1px solid #555555; }

QComboBox {
    background-color: #0c0c0c;
    border: 1px solid #2c2c2c;
    border-radius: 2px;
    padding: 4px 28px 4px 8px;
    color: #888888;
    font-size: 12px;
    min-height: 22px;
}
QComboBox:hover { border: 1px solid #505050; }
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 22px;
    border: none;
    border-left: 1px solid #2c2c2c;
    border-top-right-radius: 2px;
    border-bottom-right-radius: 2px;
    background: transparent;
}
QComboBox::down-arrow {
    image: url(:/theme/combo_arrow_mono.svg);
    width: 8px;
    height: 5px;
    border: none;
}
QComboBox QAbstractItemView {
    background-color: #0c0c0c;
    border: 1px solid #2c2c2c;
    color: #888888;
    selection-background-color: #161616;
    selection-color: #f0f0f0;
    outline: none;
}
)QSS";

}  // namespace

const QString& DARK_STYLE() {
    static const QString style = QString::fromUtf8(DARK);
    return style;
}

const QString& MONO_STYLE() {
    static const QString style = QString::fromUtf8(MONO);
    return style;
}

const std::vector<std::pair<QString, QString>>& THEMES() {
    static const std::vector<std::pair<QString, QString>> themes = {
        {QStringLiteral("Dark"), DARK_STYLE()},
        {QStringLiteral("Mono"), MONO_STYLE()},
    };
    return themes;
}

QString get_theme(const QString& name) {
    for (const auto& [theme_name, style] : THEMES()) {
        if (theme_name == name) {
            return style;
        }
    }
    return THEMES().front().second;
}

}  // namespace orvenmark::themes
