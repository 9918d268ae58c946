/*
 * Holds the look of the user interface as one Qt style sheet: a fixed text with a single gap for
 * the arrow image. Rules match by widget class, by object name (the # selectors) and by state or
 * property, so a widget gets a special look only when its objectName is spelled as in the sheet,
 * such as "nav" or "primary". Nothing is applied here; the caller receives the finished text.
 */
#include "product/style.h"

#include <QDir>

namespace chenglan {

QString STYLE(const QString& combo_down_arrow_path) {
    // A backslash starts an escape in style sheet text, so a Windows path such as C:\app\arrow.png
    // has to become C:/app/arrow.png before it goes into url().
    const QString arrow = QDir::fromNativeSeparators(combo_down_arrow_path);
    // arg fills %1, so the text must not gain a literal percent sign followed by a digit, nor a
    // closing parenthesis directly before a double quote, which would end the raw string. Between
    // selectors of equal weight the later one wins: #nav:checked follows #nav:hover, so the
    // selected entry keeps its red under the mouse. Right padding leaves room for the controls
    // drawn there: 46px for the 40px drop-down, 34px for the 30px spin buttons.
    return QStringLiteral(R"(
* { font-family: "Microsoft YaHei UI"; font-size: 18px; color: #273043; }
QMainWindow, QWidget#root { background: #f4f6fa; }
QFrame#sidebar { background: #171b27; border: none; }
QLabel#brand { color: white; font-size: 18px; font-weight: 700; padding: 18px 14px; }
QPushButton#nav { color: #aeb7c9; font-size: 18px; border: none; background: transparent; text-align: left; padding: 13px 16px; border-radius: 8px; }
QPushButton#nav:hover { background: #222838; color: white; }
QPushButton#nav:checked { background: #ff5954; color: white; font-weight: 600; }
QFrame#topbar, QFrame#card { background: white; border: 1px solid #e2e6ed; border-radius: 12px; }
QLabel#title { font-size: 20px; font-weight: 700; }
QLabel#muted { color: #7f899b; font-size: 18px; }
QPushButton { min-height: 48px; padding: 0 16px; border: 1px solid #dce1e9; border-radius: 8px; background: white; }
QPushButton:hover { border-color: #ff7772; color: #e74f4a; }
QPushButton#primary { color: white; background: #ff5954; border: none; font-weight: 600; }
QPushButton#danger { color: #e4514c; background: #fff2f1; border-color: #ffd2cf; }
QLineEdit, QComboBox, QSpinBox, QDateEdit, QDateTimeEdit, QTextEdit, QPlainTextEdit { min-height: 46px; background: white; border: 1px solid #dce1e9; border-radius: 7px; padding: 7px 10px; }
QComboBox { padding-left: 10px; padding-right: 46px; }
QSpinBox, QDateEdit, QDateTimeEdit { padding-right: 34px; }
QSpinBox::up-button, QDateEdit::up-button, QDateTimeEdit::up-button { subcontrol-origin: border; subcontrol-position: top right; width: 30px; }
QSpinBox::down-button, QDateEdit::down-button, QDateTimeEdit::down-button { subcontrol-origin: border; subcontrol-position: bottom right; width: 30px; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 40px; border-left: 1px solid #e2e6ed; border-top-right-radius: 7px; border-bottom-right-radius: 7px; background: #fbfcfe; }
QComboBox::drop-down:hover { background: #fff1f0; }
QComboBox::down-arrow, QDateEdit[calendarPopup="true"]::down-arrow { image: url("%1"); width: 18px; height: 12px; }
QDateEdit[calendarPopup="true"] { padding-right: 46px; }
QDateEdit[calendarPopup="true"]::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 40px; border-left: 1px solid #e2e6ed; border-top-right-radius: 7px; border-bottom-right-radius: 7px; background: #fbfcfe; }
QComboBox QAbstractItemView::item { min-height: 48px; padding: 4px 9px; }
QTableWidget { font-size: 18px; background: white; border: 1px solid #e2e6ed; border-radius: 8px; gridline-color: #edf0f4; selection-background-color: #fff1f0; selection-color: #273043; }
QTableWidget::item { padding: 9px 8px; }
QHeaderView::section { font-size: 18px; min-height: 52px; background: #f7f8fa; color: #657086; border: none; border-bottom: 1px solid #e2e6ed; padding: 9px 8px; }
QCheckBox::indicator { width: 24px; height: 24px; }
QGroupBox { background: white; border: 1px solid #e2e6ed; border-radius: 10px; margin-top: 14px; padding: 18px 12px 12px 12px; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; left: 14px; padding: 0 5px; }
)").arg(arrow);
}

}  // namespace chenglan
