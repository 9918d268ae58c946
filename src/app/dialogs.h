#pragma once

#include <QString>
#include <QStringList>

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
void queue_answer(const QString& answer);  // "yes", "no", or a path
QList<Shown> shown();

// Picture mode: every message box is shown just long enough to save it as
// "dialog-{title without white space}.png" in `dir`, and questions are answered No.
void capture_begin(const QString& dir);
QStringList captured();          // the pictures saved
QStringList capture_failures();  // the pictures that could not be saved
void capture_end();

}  // namespace chenglan::dialogs
