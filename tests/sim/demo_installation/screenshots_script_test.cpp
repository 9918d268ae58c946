#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>

#include "test_support/temp_dir.h"

using chenglan::testing::TempDir;

namespace {

// Every page, then every dialog the settings page can show without side effects.
const char* const kExpectedImages[] = {
    "dashboard.png",
    "accounts.png",
    "tasks.png",
    "records.png",
    "settings.png",
    "settings-lower.png",
    "dialog-保存成功.png",
    "dialog-没有本软件代理账号.png",
    "dialog-尚未配置APIKey.png",
    "dialog-检查更新.png",
    "dialog-确认真实发布.png",
    "dialog-运行前检测.png",
    "dialog-任务表格检查.png",
    "dialog-添加小红书账号.png",
    "dialog-添加小红书账号-等待登录.png",
    "dialog-账号分组管理.png",
    "dialog-批量设置账号分组.png",
    "dialog-代理IP管理.png",
    "dialog-新增代理IP.png",
    "dialog-编辑代理IP.png",
    "dialog-新建发布任务-1基本信息.png",
    "dialog-新建发布任务-2选择账号.png",
    "dialog-新建发布任务-3选择素材.png",
    "dialog-新建发布任务-4发布设置-内容参数.png",
    "dialog-新建发布任务-4发布设置-文案与话题.png",
    "dialog-新建发布任务-4发布设置-位置设置.png",
    "dialog-新建发布任务-4发布设置-发布规则.png",
    "dialog-新建发布任务-4发布设置-AI批量生成.png",
    "dialog-新建发布任务-3云端剪辑素材.png",
    "dialog-编辑发布任务设置-3选择素材.png",
    "dialog-任务池.png",
};

// Distinct colours on a 48×48 grid: a blank or single-colour capture has a handful at most.
int sampled_colours(const QImage& image) {
    QSet<QRgb> colours;
    for (int gy = 0; gy < 48; ++gy) {
        for (int gx = 0; gx < 48; ++gx) {
            colours.insert(
                image.pixel(gx * (image.width() - 1) / 47, gy * (image.height() - 1) / 47));
        }
    }
    return colours.size();
}

}  // namespace

TEST(ScreenshotsScript, SavesEveryPageAndDialogOfTheDemo) {
    TempDir dir;
    const QString shots = dir.file(QStringLiteral("截图"));

    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BUILD_DIR"), QStringLiteral(CHENGLAN_BUILD_DIR));
    script.setProcessEnvironment(env);
    script.setWorkingDirectory(dir.path());  // the script finds the repository by itself
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"),
                 {QStringLiteral(CHENGLAN_SOURCE_DIR "/scripts/screenshots.sh"), shots});
    const bool finished = script.waitForFinished(300000);
    if (!finished) script.kill();
    const std::string output = QString::fromUtf8(script.readAll()).toStdString();
    ASSERT_TRUE(finished) << output;
    ASSERT_EQ(script.exitStatus(), QProcess::NormalExit) << output;
    ASSERT_EQ(script.exitCode(), 0) << output;

    for (const char* name : kExpectedImages) {
        SCOPED_TRACE(name);
        const QString path = QDir(shots).filePath(QString::fromUtf8(name));
        ASSERT_TRUE(QFileInfo::exists(path)) << output;
        const QImage image(path);
        ASSERT_FALSE(image.isNull());
        // The window opens at 1740 × 980; a message box may be small, but never a sliver.
        const bool page = !QString::fromUtf8(name).startsWith(QStringLiteral("dialog-"));
        EXPECT_GE(image.width(), page ? 1440 : 120);
        EXPECT_GE(image.height(), page ? 760 : 60);
        EXPECT_GE(sampled_colours(image), 16);
    }
}
