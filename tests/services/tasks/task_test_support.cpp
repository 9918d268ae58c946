/*
 * Runs the python scripts that make and summarize workbooks, builds workbooks through TaskService,
 * and reduces rows and folders to lists a test can compare in one assertion. make_fixture and
 * summarize both go through run_task_script, which records a failure without stopping the test, so
 * callers carry on with whatever text came back.
 */
#include "task_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QProcess>

#include "services/tasks/task_settings.h"
#include "support/error.h"

namespace chenglan::testing {

QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    // Only Error is caught, so an exception of another type leaves this function and fails the
    // calling test.
    return QString();
}

QString run_task_script(const QString& script, const QStringList& args) {
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{QStringLiteral(CHENGLAN_TASK_TEST_SCRIPTS "/") + script} + args);
    // Also false when python could not be started. After the kill, the second wait lets the
    // process end before QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        ADD_FAILURE() << "python did not finish: " << script.toStdString();
        process.kill();
        process.waitForFinished();
        return QString();
    }
    const QString err = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << script.toStdString() << ": " << err.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

void make_fixture(const QString& path, const QString& variant) {
    run_task_script(QStringLiteral("make_task_fixture.py"), {path, variant});
}

QJsonObject summarize(const QString& path) {
    const QString out = run_task_script(QStringLiteral("summarize_workbook.py"), {path});
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(out.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out.left(500).toStdString();
    // If parsing failed this is an empty object, so later lookups give empty values instead of
    // crashing.
    return doc.object();
}

QString helper_program() {
    return QStringLiteral(CHENGLAN_TASK_HELPER);
}

QString make_task(const TaskService& service, const QString& name, const QStringList& accounts,
                  int items, const Json& settings) {
    QStringList media;
    for (int i = 0; i < items; ++i) media.append(QStringLiteral("/素材/视频%1.mp4").arg(i));
    return service
        .generate(QString(), accounts, defaults_from_settings(settings), name, settings, media)
        .path;
}

QStringList column_of(const QList<TaskRow>& rows, const QString& header) {
    QStringList texts;
    for (const TaskRow& row : rows) texts.append(task_cell_text(row, header));
    return texts;
}

QList<int> indices_of(const QList<TaskRow>& rows) {
    QList<int> indices;
    for (int i = 0; i < rows.size(); ++i) indices.append(task_row_index(rows[i], i));
    return indices;
}

QStringList folder_entries(const QString& folder) {
    // Sorting by name gives the fixed order that comparisons with a literal list need.
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace chenglan::testing
