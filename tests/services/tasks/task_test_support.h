#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

#include "services/tasks/task_service.h"

namespace chenglan::testing {

// The message of the chenglan::Error that f throws; empty when it throws none.
QString error_of(const std::function<void()>& f);

// Runs one of this folder's python scripts with Debian's python3 and openpyxl; a failure is a test
// failure. Returns what the script printed.
QString run_task_script(const QString& script, const QStringList& args);
// make_task_fixture.py: "operator", "inserted" or "values".
void make_fixture(const QString& path, const QString& variant);
// summarize_workbook.py
QJsonObject summarize(const QString& path);

// The helper program of the process tests.
QString helper_program();

// A workbook of `items` items ("/素材/视频{i}.mp4") over the accounts, made by generate.
QString make_task(const TaskService& service, const QString& name, const QStringList& accounts,
                  int items, const Json& settings = Json::object());

// The cell texts of every task row under one header, in row order.
QStringList column_of(const QList<TaskRow>& rows, const QString& header);
QList<int> indices_of(const QList<TaskRow>& rows);

// Names of every entry of a folder, hidden ones included.
QStringList folder_entries(const QString& folder);

}  // namespace chenglan::testing
