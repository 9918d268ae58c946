#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace chenglan::dialogs {

// Every message box and file dialog of the program goes through here, so that a test can answer
// them in advance and read what was shown.
void information(QWidget* parent, const QString& title, const QString& text);
void warning(QWidget* parent, const QString& title, const QString& text);
void critical(QWidget* parent, const QString& title, const QString& text);
bool question(QWidget* parent, const QString& title, const QString& text);
// A question with a warning icon and No preselected.
bool warning_question(QWidget* parent, const QString& title, const QString& text);
// A line of text typed by the operator; absent when cancelled.
std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                  const QString& text);
// One of `items` (not editable), preset to `current`; absent when cancelled.
std::optional<QString> choose_item(QWidget* parent, const QString& title, const QString& label,
                                   const QStringList& items, int current);
// Runs one of the program's own dialogs modally and returns its result.
int exec(QDialog& dialog);
// "" when cancelled.
QString open_file(QWidget* parent, const QString& title, const QString& dir, const QString& filter);
QString open_folder(QWidget* parent, const QString& title, const QString& dir);
QString save_file(QWidget* parent, const QString& title, const QString& path, const QString& filter);

// Test seam: while scripted, nothing modal is shown; messages are recorded and questions and file
// dialogs take the queued answers (a question with none queued answers No, a dialog "").
struct Shown {
    QString kind;  // "information", "warning", "critical", "question", "warning_question"
    QString title;
    QString text;
};
void script_begin();
void script_end();
// "yes", "no", a path, a typed text or a chosen item; CANCEL cancels an input or a choice.
void queue_answer(const QString& answer);
extern const QString CANCEL;
// The next dialog run through exec() is handed to `handler` instead of running modally; its
// return value is the dialog's result. Without one queued, a scripted exec() rejects at once.
void queue_dialog(std::function<int(QDialog&)> handler);
QList<Shown> shown();

// Picture mode: every message box and dialog is shown just long enough to save it as
// "dialog-{title without white space}.png" in `dir`; questions are answered No and dialogs
// rejected.
void capture_begin(const QString& dir);
// In picture mode, saves `widget` (shown for the moment) as "dialog-{name}.png".
void capture_widget(QWidget& widget, const QString& name);
QStringList captured();          // the pictures saved
QStringList capture_failures();  // the pictures that could not be saved
void capture_end();

}  // namespace chenglan::dialogs
