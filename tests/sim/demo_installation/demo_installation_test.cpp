/*
 * Runs the demo tool as a separate process on a temporary folder, then opens the result with the
 * program's own stores, so it checks what the program can read and not just which files exist. The
 * tool and this process must share one XDG_CONFIG_HOME, since the key to the stored proxy
 * passwords is found there. The second test gives the tool arguments and folders it must refuse,
 * and checks its exit code and that nothing was changed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include "platform/secret_key_store.h"
#include "product/app_constants.h"
#include "publish_records/publish_record_store.h"
#include "services/config/json_store.h"
#include "services/model/protected_secret.h"
#include "services/proxies/proxy_ops.h"
#include "services/tasks/task_service.h"
#include "test_support/temp_dir.h"
#include "update_client/incremental_update_client.h"

using namespace chenglan;
using chenglan::testing::read_file;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

namespace {

struct ToolRun {
    int exit_code = -1;
    QString output;
};

// Only the child's environment gets the given configuration folder; this process keeps its own.
// Standard error is merged into the output so that a failed check can print the tool's complaint.
// A crash is reported as -1, which none of the tests expects.
ToolRun run_tool(const QStringList& args, const QString& xdg_config) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg_config);
    tool.setProcessEnvironment(env);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(CHENGLAN_DEMO_TOOL), args);
    if (!tool.waitForFinished(60000)) tool.kill();
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            QString::fromUtf8(tool.readAll())};
}

}  // namespace

TEST(DemoInstallation, WritesAnInstallationTheProgramReads) {
    TempDir dir;
    const QString xdg = dir.file(QStringLiteral("xdg-config"));
    const ToolRun run = run_tool({dir.path()}, xdg);
    ASSERT_EQ(run.exit_code, 0) << run.output.toStdString();
    // The protected secrets are opened with the same key as the tool used.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(xdg));
    // The added slash makes this a test for a path inside the folder; a sibling whose name merely
    // starts the same would not pass.
    EXPECT_TRUE(platform::user_secret_key_path().startsWith(xdg + QLatin1Char('/')));
    EXPECT_TRUE(QFileInfo::exists(platform::user_secret_key_path()));

    const QDir app(dir.path());
    const QString config = app.filePath(ASSETS_DIR_NAME + QLatin1Char('/') + CONFIG_FILE_NAME);
    JsonStore store(config);
    const AccountBook& book = store.account_book();

    // Accounts: three groups, all four login states, own profile folder and port each.
    const QList<Account> accounts = book.accounts();
    ASSERT_EQ(accounts.size(), 12);
    const QList<ProxyEndpoint> proxies = book.proxies();
    // Collected first so that each account's proxy can be looked up: an account may have none, but
    // not one that names a missing proxy.
    QSet<QString> proxy_ids;
    for (const ProxyEndpoint& p : proxies) proxy_ids.insert(p.proxy_id);
    QSet<QString> groups, states, profiles;
    QSet<int> ports;
    const QString profile_root = app.filePath(ACCOUNT_DIR_NAME);
    for (const Account& a : accounts) {
        groups.insert(a.group);
        states.insert(a.status);
        profiles.insert(a.profile_dir);
        ports.insert(a.port);
        EXPECT_TRUE(QFileInfo(a.profile_dir).isDir()) << a.profile_dir.toStdString();
        EXPECT_EQ(QFileInfo(a.profile_dir).absolutePath(), profile_root);
        EXPECT_GE(a.port, XHS_DEBUG_PORT_START);
        EXPECT_LE(a.port, XHS_DEBUG_PORT_END);
        const QString bound = book.effective_proxy_id(a);
        EXPECT_TRUE(bound.isEmpty() || proxy_ids.contains(bound)) << a.name.toStdString();
    }
    EXPECT_EQ(groups.size(), 3);
    // As many different folders and ports as there are accounts, so no two accounts share either.
    EXPECT_EQ(profiles.size(), 12);
    EXPECT_EQ(ports.size(), 12);
    EXPECT_EQ(states, (QSet<QString>{QStringLiteral("登录正常"), QStringLiteral("登录失效"),
                                     QStringLiteral("检测未完成"), QStringLiteral("等待登录")}));

    // Proxies: third-party only, tested, passwords protected and absent in the clear.
    ASSERT_EQ(proxies.size(), 4);
    // The raw bytes of the file, searched below for each password in clear text. Reading through
    // the store would show only the parsed fields.
    const QByteArray config_bytes = read_file(config);
    int passed = 0, failed = 0, with_password = 0, bound_somewhere = 0;
    for (const ProxyEndpoint& p : proxies) {
        EXPECT_FALSE(is_managed_proxy(&p)) << p.name.toStdString();
        if (p.status == QStringLiteral("连接正常")) {
            ++passed;
            EXPECT_FALSE(p.last_ip.isEmpty());
            EXPECT_GT(p.latency_ms, 0);
            // The fingerprint saved with the test result must match the one computed from the
            // proxy as it was loaded.
            EXPECT_EQ(p.validated_fingerprint, proxy_fingerprint(p));
        }
        if (p.status == QStringLiteral("检测失败")) {
            ++failed;
            EXPECT_FALSE(p.status_detail.isEmpty());
        }
        if (!book.groups_for_proxy(p.proxy_id).isEmpty()) ++bound_somewhere;
        // Comes after the status and group counts, so a proxy without a password still counts
        // there and skips only the checks on its secret.
        if (p.password_secret.isEmpty()) continue;
        ++with_password;
        EXPECT_TRUE(p.password_secret.startsWith(QStringLiteral("dpapi:")));
        const QString password = unprotect_local_secret(p.password_secret);
        // An empty result must stop the test here, because a byte array is said to contain any
        // empty one and the next check would then blame the file.
        ASSERT_FALSE(password.isEmpty());
        EXPECT_FALSE(config_bytes.contains(password.toUtf8())) << "password in the clear";
    }
    // Three and one make up all four proxies, so no other status occurs among them.
    EXPECT_EQ(passed, 3);
    EXPECT_EQ(failed, 1);
    EXPECT_GE(with_password, 1);
    EXPECT_GE(bound_somewhere, 1);

    // Task workbooks: listed by the task service and registered as batches with their settings.
    const TaskService tasks(app.path());
    const QStringList files = tasks.task_files();
    ASSERT_EQ(files.size(), 3);
    for (const QString& file : files) {
        EXPECT_EQ(QFileInfo(file).absolutePath(), app.filePath(TASK_DIR_NAME));
        EXPECT_FALSE(tasks.read_task(file).isEmpty());
        // Batches are looked up by the bare file name, without the folder.
        const Json batch = store.task_book().task_batch(QFileInfo(file).fileName());
        // The default of 0 makes a missing daily count fail as well.
        EXPECT_GT(json::get_int(batch["settings"], "daily_count", 0), 0);
        EXPECT_FALSE(batch["accounts"].empty());
    }

    // Publish records: a few hundred of both outcomes, every failure explained.
    PublishRecordStore records(
        app.filePath(ASSETS_DIR_NAME + QLatin1Char('/') + PUBLISH_RECORDS_DB_NAME));
    const std::vector<Json> all = records.list_records(QString(), QString(), 10000);
    EXPECT_GE(all.size(), 200u);
    const auto failures = records.list_records(QString(), QStringLiteral("失败"), 10000);
    EXPECT_FALSE(failures.empty());
    // Fewer failures than records in all means that other outcomes are present too.
    EXPECT_LT(failures.size(), all.size());
    for (const Json& r : failures) {
        EXPECT_FALSE(json::get_string(r, "failure_stage").isEmpty());
        EXPECT_FALSE(json::get_string(r, "failure_reason").isEmpty());
        EXPECT_FALSE(json::get_string(r, "failure_advice").isEmpty());
    }

    // Updates: the program's own reader finds checking off.
    const IncrementalUpdateClient update(
        app.filePath(ASSETS_DIR_NAME + QLatin1Char('/') + UPDATE_CONFIG_FILE_NAME), APP_VERSION,
        APP_VERSION_CODE);
    EXPECT_FALSE(update.enabled());
    EXPECT_FALSE(update.auto_check());
}

TEST(DemoInstallation, RefusesWhatItMustNotTouch) {
    TempDir dir;
    const QString existing = dir.file(QStringLiteral("已有安装"));
    const QString existing_config =
        existing + QLatin1Char('/') + ASSETS_DIR_NAME + QLatin1Char('/') + CONFIG_FILE_NAME;
    // A configuration file with an empty account list is already enough for the folder to count as
    // an installation.
    write_file(existing_config, "{\"accounts\": []}\n");
    // Exit code 2 stands for a wrong number of arguments, 1 for a folder that the tool refuses.
    const struct {
        const char* what;
        QStringList args;
        int exit_code;
    } cases[] = {
        {"no folder given", {}, 2},
        {"two folders given", {existing, existing}, 2},
        {"missing folder", {dir.file(QStringLiteral("没有这个文件夹"))}, 1},
        {"an installation already there", {existing}, 1},
    };
    for (const auto& c : cases) {
        const ToolRun run = run_tool(c.args, dir.file(QStringLiteral("xdg-config")));
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.output.toStdString();
    }
    // Checked after all four runs. The configuration is unchanged byte for byte, the missing
    // folder was not created and no task folder was added, so the refusal comes before these would
    // be written.
    EXPECT_EQ(read_file(existing_config), "{\"accounts\": []}\n");
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("没有这个文件夹"))));
    EXPECT_FALSE(QFileInfo::exists(existing + QLatin1Char('/') + TASK_DIR_NAME));
}
