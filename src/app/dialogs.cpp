/*
 * Puts message boxes, inputs, file pickers and the program's own dialogs through one of three
 * paths. While the script is active a call shows nothing itself and is answered from the queues;
 * else, with a picture folder set, boxes and dialogs are saved as PNG files and calls count as
 * refused or cancelled; else the real Qt dialog runs. The script is tested first, so it wins when
 * both are set. Both states are shared by the whole process and have no lock, so calls belong on
 * the GUI thread.
 */
#include "app/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QRegularExpression>

namespace chenglan::dialogs {

namespace {
// Answers and handlers are two separate first-in, first-out queues: a dialog run through exec()
// uses up no answer itself, and a question uses up no handler.
struct Script {
    bool active = false;
    QStringList answers;
    QList<Shown> shown;
    QList<std::function<int(QDialog&)>> dialogs;
};
Script& script() {
    static Script s;
    return s;
}

struct Capture {
    QString dir;
    QStringList written;
    QStringList failed;
};
Capture& capture() {
    static Capture c;
    return c;
}

// True tells the caller that the script has taken the call, so it must show nothing. The entry is
// added before the answer is taken, so cancelled inputs are listed too.
bool record(const QString& kind, const QString& title, const QString& text) {
    if (!script().active) return false;
    script().shown.append({kind, title, text});
    return true;
}

// With the queue empty the null string counts as No for a question and as cancelled for a file
// picker, but text_input() returns it as an empty text, since only CANCEL cancels there.
QString next_answer() {
    return script().answers.isEmpty() ? QString() : script().answers.takeFirst();
}

// The widget must be shown and its events handled before grab(), so that layout and painting match
// what an operator would see. Two widgets with the same cleaned title write to the same path, and
// the later picture replaces the earlier.
void save_picture(QWidget& widget, const QString& title) {
    widget.show();
    QApplication::processEvents();
    // The title names the file: nothing in it may lead out of the folder.
    QString name = title;
    // The separators and white space go first, because removing them can bring two dots together:
    // ". ." becomes "..", which the next step then removes.
    name.remove(QRegularExpression(QStringLiteral("[\\s/\\\\:*?\"<>|]")));
    name.remove(QStringLiteral(".."));
    const QString path = QDir(capture().dir).filePath(QStringLiteral("dialog-%1.png").arg(name));
    (widget.grab().save(path) ? capture().written : capture().failed).append(path);
    widget.close();
}

// Shows the box modally, or, while capturing, only long enough to save its picture (a
// question is then answered No).
QMessageBox::StandardButton show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(default_button);
    // Qt's own button texts are English unless its translations are installed.
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText(QStringLiteral("确定"));
    if (QAbstractButton* yes = box.button(QMessageBox::Yes)) yes->setText(QStringLiteral("是"));
    if (QAbstractButton* no = box.button(QMessageBox::No)) no->setText(QStringLiteral("否"));
    if (capture().dir.isEmpty()) return QMessageBox::StandardButton(box.exec());
    save_picture(box, title);
    return QMessageBox::No;
}
}  // namespace

void information(QWidget* parent, const QString& title, const QString& text) {
    if (!record(QStringLiteral("information"), title, text))
        show_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void warning(QWidget* parent, const QString& title, const QString& text) {
    if (!record(QStringLiteral("warning"), title, text))
        show_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void critical(QWidget* parent, const QString& title, const QString& text) {
    if (!record(QStringLiteral("critical"), title, text))
        show_box(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool question(QWidget* parent, const QString& title, const QString& text) {
    if (record(QStringLiteral("question"), title, text)) return next_answer() == QLatin1String("yes");
    return show_box(QMessageBox::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::Yes) == QMessageBox::Yes;
}

bool warning_question(QWidget* parent, const QString& title, const QString& text) {
    if (record(QStringLiteral("warning_question"), title, text))
        return next_answer() == QLatin1String("yes");
    return show_box(QMessageBox::Warning, parent, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) == QMessageBox::Yes;
}

// A marker of its own is needed because an empty answer is a valid typed text.
const QString CANCEL = QStringLiteral("<cancel>");

int exec(QDialog& dialog) {
    if (record(QStringLiteral("dialog"), dialog.windowTitle(), QString())) {
        if (script().dialogs.isEmpty()) return QDialog::Rejected;
        // The handler leaves the queue before it runs, so a dialog it opens through exec() gets
        // the next handler, not the same one.
        return script().dialogs.takeFirst()(dialog);
    }
    if (!capture().dir.isEmpty()) {
        save_picture(dialog, dialog.windowTitle());
        return QDialog::Rejected;
    }
    return dialog.exec();
}

void queue_dialog(std::function<int(QDialog&)> handler) {
    script().dialogs.append(std::move(handler));
}

std::optional<QString> text_input(QWidget* parent, const QString& title, const QString& label,
                                  const QString& text) {
    if (record(QStringLiteral("text_input"), title, label)) {
        const QString answer = next_answer();
        if (answer == CANCEL) return std::nullopt;
        return answer;
    }
    if (!capture().dir.isEmpty()) return std::nullopt;
    bool ok = false;
    const QString typed = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
    if (!ok) return std::nullopt;
    return typed;
}

std::optional<QString> choose_item(QWidget* parent, const QString& title, const QString& label,
                                   const QStringList& items, int current) {
    if (record(QStringLiteral("choose_item"), title, label)) {
        const QString answer = next_answer();
        // A scripted choice outside `items` counts as cancelled, since the real list could not
        // return it.
        if (answer == CANCEL || !items.contains(answer)) return std::nullopt;
        return answer;
    }
    if (!capture().dir.isEmpty()) return std::nullopt;
    bool ok = false;
    const QString chosen = QInputDialog::getItem(parent, title, label, items, current, false, &ok);
    if (!ok) return std::nullopt;
    return chosen;
}

QString open_file(QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
    if (script().active) return next_answer();
    if (!capture().dir.isEmpty()) return QString();  // pictures only: a file dialog is cancelled
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QString open_folder(QWidget* parent, const QString& title, const QString& dir) {
    if (script().active) return next_answer();
    if (!capture().dir.isEmpty()) return QString();  // pictures only: a file dialog is cancelled
    return QFileDialog::getExistingDirectory(parent, title, dir);
}

QString save_file(QWidget* parent, const QString& title, const QString& path, const QString& filter) {
    if (script().active) return next_answer();
    if (!capture().dir.isEmpty()) return QString();  // pictures only: a file dialog is cancelled
    return QFileDialog::getSaveFileName(parent, title, path, filter);
}

// Starting again drops the lists of the run before. An empty `dir` leaves picture mode off.
void capture_begin(const QString& dir) {
    capture() = Capture{dir, {}, {}};
}
void capture_widget(QWidget& widget, const QString& name) {
    if (!capture().dir.isEmpty()) save_picture(widget, name);
}
QStringList captured() {
    return capture().written;
}
QStringList capture_failures() {
    return capture().failed;
}
void capture_end() {
    capture() = Capture{};
}

// The whole state is replaced, so answers and handlers must be queued after this call; any queued
// before it are lost.
void script_begin() {
    script() = Script{true, {}, {}, {}};
}
void script_end() { script() = Script{}; }
void queue_answer(const QString& answer) { script().answers.append(answer); }
QList<Shown> shown() { return script().shown; }

}  // namespace chenglan::dialogs
