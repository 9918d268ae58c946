#include <QCoreApplication>
#include <QString>
#include <cstdio>

#include "demo_installation.h"
#include "support/error.h"

// chenglan-demo-installation FOLDER: fills an existing folder with a demo installation.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // file names in UTF-8 whatever the locale says
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "用法：chenglan-demo-installation 安装文件夹\n");
        return 2;
    }
    try {
        const chenglan::demo::DemoSummary s = chenglan::demo::write_demo_installation(args[1]);
        std::printf("%s\n", QStringLiteral("演示安装已写入：%1 个账号（%2 个分组），%3 个代理，"
                                           "%4 个任务表格，%5 条发布记录")
                                .arg(s.accounts)
                                .arg(s.groups)
                                .arg(s.proxies)
                                .arg(s.task_workbooks)
                                .arg(s.publish_records)
                                .toUtf8()
                                .constData());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "演示安装失败：%s\n", e.what());
        return 1;
    }
}
