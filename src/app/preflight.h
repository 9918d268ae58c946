#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace chenglan {

struct PreflightLogin {
    QString name;
    bool ok = false;
    QString detail;
};

// What the pre-run check found. `logins` is absent when no login was checked.
struct PreflightFindings {
    QStringList problems;
    int account_count = 0;
    int task_count = 0;
    std::optional<QList<PreflightLogin>> logins;
};

// The text of the "运行前检测" box.
QString preflight_report(const PreflightFindings& findings);

}  // namespace chenglan
