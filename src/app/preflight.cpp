#include "app/preflight.h"

namespace chenglan {

QString preflight_report(const PreflightFindings& findings) {
    bool chrome_problem = false;
    for (const QString& problem : findings.problems) {
        chrome_problem = chrome_problem || problem.contains(QStringLiteral("Chrome"));
    }
    QString text = QStringLiteral("Chrome：%1\n账号：%2 个")
                       .arg(chrome_problem ? QStringLiteral("异常") : QStringLiteral("正常"))
                       .arg(findings.account_count);
    if (findings.logins) {
        int ok = 0;
        for (const PreflightLogin& login : *findings.logins) ok += login.ok ? 1 : 0;
        text += QStringLiteral("（实际登录正常 %1 个）").arg(ok);
    }
    text += QStringLiteral("\n任务表格：%1 个\n").arg(findings.task_count);
    if (findings.logins) {
        QStringList lines;
        for (const PreflightLogin& login : *findings.logins) {
            lines << QStringLiteral("%1 %2：%3")
                         .arg(login.ok ? QStringLiteral("✓") : QStringLiteral("✗"), login.name,
                              login.detail);
        }
        text += QStringLiteral("\n逐账号登录检测：\n") + lines.join(QLatin1Char('\n'));
    }
    if (!findings.problems.isEmpty()) {
        text += QStringLiteral("\n需要处理：\n") + findings.problems.join(QLatin1Char('\n'));
    }
    return text;
}

}  // namespace chenglan
