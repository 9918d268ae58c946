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
// "" when cancelled.
QString open_file(QWidget* parent, const QString& title, const QString& dir, const QString& filter);
QString open_folder(QWidget* parent, const QString& title, const QString& dir);
QString save_file(QWidget* parent, const QString& title, const QString& path, const QString& filter);

// Test seam: while scripted, nothing modal is shown; messages are recorded and questions and file
// dialogs take the queued answers (a question with none queued answers No, a dialog "").
struct Shown {
    QString kind;  // "information", "warning", "critical", "question"
    QString title;
    QString text;
};
void script_begin();
void script_end();
void queue_answer(const QString& answer);  // "yes", "no", or a path
QList<Shown> shown();

}  // namespace chenglan::dialogs
