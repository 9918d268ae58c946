#include "app/dialogs.h"

#include <QFileDialog>
#include <QList>
#include <QMessageBox>

namespace chenglan::dialogs {

namespace {
struct Script {
    bool active = false;
    QStringList answers;
    QList<Shown> shown;
};
Script& script() {
    static Script s;
    return s;
}

bool record(const QString& kind, const QString& title, const QString& text) {
    if (!script().active) return false;
    script().shown.append({kind, title, text});
    return true;
}

QString next_answer() {
    return script().answers.isEmpty() ? QString() : script().answers.takeFirst();
}
}  // namespace

void information(QWidget* parent, const QString& title, const QString& text) {
    if (!record(QStringLiteral("information"), title, text))
        QMessageBox::information(parent, title, text);
}

void warning(QWidget* parent, const QString& title, const QString& text) {
    if (!record(QStringLiteral("warning"), title, text)) QMessageBox::warning(parent, title, text);
}

void critical(QWidget* parent, const QString& title, const QString& text) {
    if (!record(QStringLiteral("critical"), title, text)) QMessageBox::critical(parent, title, text);
}

bool question(QWidget* parent, const QString& title, const QString& text) {
    if (record(QStringLiteral("question"), title, text)) return next_answer() == QLatin1String("yes");
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

QString open_file(QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
    if (script().active) return next_answer();
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QString open_folder(QWidget* parent, const QString& title, const QString& dir) {
    if (script().active) return next_answer();
    return QFileDialog::getExistingDirectory(parent, title, dir);
}

QString save_file(QWidget* parent, const QString& title, const QString& path, const QString& filter) {
    if (script().active) return next_answer();
    return QFileDialog::getSaveFileName(parent, title, path, filter);
}

void script_begin() { script() = Script{true, {}, {}}; }
void script_end() { script() = Script{}; }
void queue_answer(const QString& answer) { script().answers.append(answer); }
QList<Shown> shown() { return script().shown; }

}  // namespace chenglan::dialogs
