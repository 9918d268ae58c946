// The proxy manager and the proxy editor on the offscreen platform: the editor's reading of a
// pasted line, its refusals, what an edit keeps of the last test outcome, the masked password,
// the manager's table, deletion, and tests against the fake vendor services (no proxy needed
// for them: the authorization step fails first), including a close while a test runs.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include "app/proxy_manager_dialog.h"
#include "app/proxy_test_worker.h"
#include "fake_vendor_services.h"
#include "proxy_editor_driver.h"
#include "services/model/protected_secret.h"
#include "services/proxies/proxy_bridge.h"
#include "services/proxies/proxy_ops.h"
#include "services/proxy_testing/proxy_test.h"
#include "window_fixture.h"

using namespace chenglan;
using chenglan::testing::pump_until;
using chenglan::testing::read_file;

namespace {

const QString kFailed = QStringLiteral("检测失败");
const QString kRefusal =
    QStringLiteral("公网IP读取或白名单核验失败：代理授权失败（DENY）：不在名单");

class ProxyManagerTest : public chenglan::testing::WindowFixture {
  protected:
    void SetUp() override {
        WindowFixture::SetUp();
        vendor.export_environment();
        store->settings().set_proxy_service_config(true, vendor.direct_origin());
        service = std::make_unique<ProxyTestService>(*store, bridges);
    }
    void TearDown() override {
        service.reset();
        bridges.close();
        WindowFixture::TearDown();
    }

    // A proxy written straight into the store, outcome and all.
    ProxyEndpoint put(const QString& name, const std::function<void(ProxyEndpoint&)>& change = {}) {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = QStringLiteral("http");
        p.host = QStringLiteral("1.2.3.4");
        p.port = 8080;
        if (change) change(p);
        store->account_book().upsert_proxy(p);
        return p;
    }

    // A proxy with credentials saved as the editor saves it, then given a passing outcome.
    ProxyEndpoint tested(const QString& user, const QString& password,
                         const QString& expected_ip = QString()) {
        ProxyEndpoint p;
        p.name = QStringLiteral("重庆线路");
        p.protocol = QStringLiteral("http");
        p.host = QStringLiteral("1.2.3.4");
        p.port = 8080;
        p.auth_mode = QStringLiteral("username_password");
        p.username = user;
        p.expected_ip = expected_ip;
        p.region = QStringLiteral("重庆 · 渝中");
        p = service->save_proxy(p, password);
        p.status = QStringLiteral("连接正常");
        p.status_detail = QStringLiteral("检测通过");
        p.last_ip = QStringLiteral("203.0.113.9");
        p.latency_ms = 321;
        p.last_checked = 1700000000.0;
        p.local_public_ip = QStringLiteral("198.51.100.10");
        p.validated_fingerprint = proxy_fingerprint(p);
        store->account_book().upsert_proxy(p);
        return p;
    }

    std::optional<ProxyEndpoint> stored(const QString& id) const {
        for (const ProxyEndpoint& p : store->account_book().proxies()) {
            if (p.proxy_id == id) return p;
        }
        return std::nullopt;
    }

    void bind(const QString& group, const ProxyEndpoint& proxy) {
        store->account_book().add_group(group);
        store->account_book().set_group_proxy(group, proxy.proxy_id);
    }

    static QStringList row_texts(QTableWidget* table, int row) {
        QStringList out;
        for (int column = 0; column < ProxyManagerDialog::ACTIONS; ++column) {
            out << (table->item(row, column) ? table->item(row, column)->text() : QString());
        }
        return out;
    }

    static QStringList button_texts(ProxyManagerDialog& manager, int row) {
        return {manager.edit_button(row)->text(), manager.test_button(row)->text(),
                manager.delete_button(row)->text()};
    }

    // Every text a widget tree shows or holds, tool tips included.
    static QStringList texts_of(QWidget* root) {
        QList<QWidget*> widgets = root->findChildren<QWidget*>();
        widgets.prepend(root);
        QStringList out;
        for (QWidget* w : widgets) {
            out << w->windowTitle() << w->toolTip();
            if (auto* label = qobject_cast<QLabel*>(w)) out << label->text();
            if (auto* button = qobject_cast<QAbstractButton*>(w)) out << button->text();
            if (auto* edit = qobject_cast<QLineEdit*>(w)) {
                out << edit->text() << edit->displayText() << edit->placeholderText();
            }
            if (auto* table = qobject_cast<QTableWidget*>(w)) {
                for (int r = 0; r < table->rowCount(); ++r) {
                    for (int c = 0; c < table->columnCount(); ++c) {
                        if (QTableWidgetItem* item = table->item(r, c)) {
                            out << item->text() << item->toolTip();
                        }
                    }
                }
            }
        }
        return out;
    }

    sim::FakeVendorServices vendor;
    ProxyBridgeRegistry bridges;
    std::unique_ptr<ProxyTestService> service;
};

TEST_F(ProxyManagerTest, EditorNamesTheKindOfWhatIsPasted) {
    const QString managed =
        QStringLiteral("代理类型：本软件代理配置；点击检测时回传公网IP并同步白名单。");
    const QString third =
        QStringLiteral("代理类型：第三方代理IP配置；直接使用，不经过本软件代理后台。");
    const QString incomplete = QStringLiteral("代理类型：格式尚未完整，继续粘贴即可");
    const struct Case {
        const char* text;
        QString hint;
    } cases[] = {
        {"http://RELAYPOOL7788:pw@1.2.3.4:8080", managed},
        {"1.2.3.4|8080| RelayPool7788 |pw", managed},
        {"socks5://buyer:pw@1.2.3.4:1080", third},
        {"1.2.3.4:8080", third},
        {"socks5://buyer:pw@1.2.3.4", incomplete},
        {"1.2.3.4|8080|buyer", incomplete},
        {"http://relaypool7788:pw@", incomplete},
    };
    ProxyEditorDialog editor(*service, *store, std::nullopt);
    EXPECT_EQ(editor.windowTitle(), QStringLiteral("新增代理IP"));
    EXPECT_EQ(editor.heading()->text(), QStringLiteral("粘贴一条代理即可完成"));
    EXPECT_EQ(editor.kind_hint()->text(), QStringLiteral("代理类型：等待粘贴代理地址"));
    for (const Case& c : cases) {
        editor.address_field()->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(editor.kind_hint()->text(), c.hint) << c.text;
    }
    // Emptying the field leaves the last reading.
    editor.address_field()->setText(QStringLiteral("socks5://buyer:pw@1.2.3.4:1080"));
    editor.address_field()->setText(QStringLiteral("   "));
    editor.address_field()->clear();
    EXPECT_EQ(editor.kind_hint()->text(), third);

    // An edited proxy starts with the kind of the stored one.
    const ProxyEndpoint ours = put(QStringLiteral("本软件"), [](ProxyEndpoint& p) {
        p.username = QStringLiteral(" RelayPool7788");
    });
    const ProxyEndpoint theirs =
        put(QStringLiteral("外购"), [](ProxyEndpoint& p) { p.username = QStringLiteral("buyer"); });
    EXPECT_EQ(ProxyEditorDialog(*service, *store, ours).kind_hint()->text(),
              QStringLiteral("代理类型：本软件代理配置（点击检测时同步白名单）"));
    EXPECT_EQ(ProxyEditorDialog(*service, *store, theirs).kind_hint()->text(),
              QStringLiteral("代理类型：第三方代理IP配置（不会访问本软件代理后台）"));
}

TEST_F(ProxyManagerTest, BadInputIsRefusedWithItsReasonAndNothingStored) {
    const QString unknown = QStringLiteral(
        "无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。");
    const QString bad_port = QStringLiteral("代理 IP/域名或端口无效。");
    const struct Case {
        const char* text;
        QString title;
        QString message;
    } cases[] = {
        {"这不是代理", QStringLiteral("代理格式错误"), unknown},
        {"http://user:pw@1.2.3.4:70000", QStringLiteral("代理格式错误"), bad_port},
        {"1.2.3.4|70000|user|pw", QStringLiteral("代理格式错误"), bad_port},
        {"ftp://user:pw@1.2.3.4:21", QStringLiteral("代理格式错误"),
         QStringLiteral("代理协议只支持 HTTP、HTTPS 或 SOCKS5。")},
        {"1.2.3.4：8080", QStringLiteral("代理格式错误"), unknown},
        {"1.2.3.4｜8080｜user｜pw", QStringLiteral("代理格式错误"), unknown},
        {"http://user@1.2.3.4:8080", QStringLiteral("代理格式错误"),
         QStringLiteral("代理用户名和密码必须同时存在。")},
        {"   ", QStringLiteral("请填写代理"), QStringLiteral("请先粘贴代理地址。")},
    };
    const QByteArray before = read_file(paths.config_file());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        dialogs::script_begin();
        ProxyEditorDialog editor(*service, *store, std::nullopt);
        editor.show();
        editor.address_field()->setText(QString::fromUtf8(c.text));
        editor.name_field()->setText(QStringLiteral("线路"));
        editor.save_button()->click();
        const auto shown = dialogs::shown();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].kind, QStringLiteral("warning"));
        EXPECT_EQ(shown[0].title, c.title);
        EXPECT_EQ(shown[0].text, c.message);
        EXPECT_TRUE(editor.isVisible());
        EXPECT_FALSE(editor.saved());
        EXPECT_TRUE(store->account_book().proxies().isEmpty());
    }
    EXPECT_EQ(read_file(paths.config_file()), before);
}

TEST_F(ProxyManagerTest, AddingFromOnePastedLine) {
    const QString password = QStringLiteral("S3cret-Pass-41");
    auto manager = std::make_unique<ProxyManagerDialog>(*service, *store);
    EXPECT_EQ(manager->table()->rowCount(), 0);
    chenglan::testing::with_proxy_editor(
        *manager, [&] { manager->add_button()->click(); },
        [&](ProxyEditorDialog& editor) {
            editor.address_field()->setText(QStringLiteral("socks5://buyer:") + password +
                                            QStringLiteral("@5.6.7.8:1080"));
            editor.save_button()->click();
        });
    const QList<ProxyEndpoint> proxies = store->account_book().proxies();
    ASSERT_EQ(proxies.size(), 1);
    const ProxyEndpoint& p = proxies[0];
    EXPECT_EQ(p.name, QStringLiteral("5.6.7.8:1080"));
    EXPECT_EQ(p.protocol, QStringLiteral("socks5"));
    EXPECT_EQ(p.host, QStringLiteral("5.6.7.8"));
    EXPECT_EQ(p.port, 1080);
    EXPECT_EQ(p.auth_mode, QStringLiteral("username_password"));
    EXPECT_EQ(p.username, QStringLiteral("buyer"));
    EXPECT_EQ(unprotect_local_secret(p.password_secret), password);
    EXPECT_EQ(p.status, QStringLiteral("待检测"));
    EXPECT_TRUE(p.enabled);
    EXPECT_TRUE(p.last_ip.isEmpty());
    EXPECT_FALSE(read_file(paths.config_file()).contains(password.toUtf8()));
    // The accepted editor refreshed the table.
    ASSERT_EQ(manager->table()->rowCount(), 1);
    EXPECT_EQ(manager->table()->item(0, ProxyManagerDialog::ADDRESS)->text(),
              QStringLiteral("5.6.7.8:1080"));

    // The same line again gets the same automatic name, which the store refuses.
    chenglan::testing::with_proxy_editor(
        *manager, [&] { manager->add_button()->click(); },
        [&](ProxyEditorDialog& editor) {
            editor.address_field()->setText(QStringLiteral("socks5://buyer:x@5.6.7.8:1080"));
            editor.save_button()->click();
            EXPECT_TRUE(editor.isVisible());
        });
    const auto refused = shown_titled(QStringLiteral("保存失败"));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(refused[0].text, QStringLiteral("已经存在同名代理IP，请换一个名称。"));
    EXPECT_EQ(store->account_book().proxies().size(), 1);
}

TEST_F(ProxyManagerTest, AnEditKeepsTheOutcomeOnlyForTheSameConnection) {
    const struct Case {
        const char* what;
        QString expected_ip;  // stored before the edit
        QString pasted;
        QString name;
        bool outcome_kept;
        QString password;  // afterwards
        bool new_secret;
    } cases[] = {
        {"name only", {}, {}, QStringLiteral("新名字"), true, QStringLiteral("Old-Pass"), false},
        {"same address pasted with its password",
         {},
         QStringLiteral("http://buyer:Old-Pass@1.2.3.4:8080"),
         QStringLiteral("重庆线路"),
         false,
         QStringLiteral("Old-Pass"),
         true},
        {"new password",
         {},
         QStringLiteral("http://buyer:New-Pass@1.2.3.4:8080"),
         QStringLiteral("重庆线路"),
         false,
         QStringLiteral("New-Pass"),
         true},
        {"expected address dropped",
         QStringLiteral("9.9.9.9"),
         {},
         QStringLiteral("重庆线路"),
         false,
         QStringLiteral("Old-Pass"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const ProxyEndpoint& p : store->account_book().proxies()) {
            store->account_book().delete_proxy(p.proxy_id);
        }
        const ProxyEndpoint before =
            tested(QStringLiteral("buyer"), QStringLiteral("Old-Pass"), c.expected_ip);
        ProxyEditorDialog editor(*service, *store, before);
        EXPECT_EQ(editor.windowTitle(), QStringLiteral("编辑代理IP"));
        EXPECT_EQ(editor.name_field()->text(), QStringLiteral("重庆线路"));
        EXPECT_TRUE(editor.address_field()->text().isEmpty());
        editor.address_field()->setText(c.pasted);
        editor.name_field()->setText(c.name);
        ASSERT_TRUE(editor.save());

        const std::optional<ProxyEndpoint> after = stored(before.proxy_id);
        ASSERT_TRUE(after);
        ASSERT_EQ(store->account_book().proxies().size(), 1);
        EXPECT_EQ(after->name, c.name);
        EXPECT_TRUE(after->expected_ip.isEmpty());
        EXPECT_EQ(after->region, QStringLiteral("重庆 · 渝中"));
        EXPECT_EQ(unprotect_local_secret(after->password_secret), c.password);
        EXPECT_EQ(after->password_secret != before.password_secret, c.new_secret);
        if (c.outcome_kept) {
            EXPECT_EQ(after->status, QStringLiteral("连接正常"));
            EXPECT_EQ(after->last_ip, before.last_ip);
            EXPECT_EQ(after->last_checked, before.last_checked);
            EXPECT_EQ(after->validated_fingerprint, before.validated_fingerprint);
            EXPECT_TRUE(proxy_validation_error(*after).isEmpty());
        } else {
            EXPECT_EQ(after->status, QStringLiteral("待检测"));
            EXPECT_TRUE(after->last_ip.isEmpty());
            EXPECT_EQ(after->last_checked, 0.0);
            EXPECT_TRUE(after->validated_fingerprint.isEmpty());
        }
    }
}

TEST_F(ProxyManagerTest, ThePasswordIsNeverShown) {
    const QString password = QStringLiteral("Hidden-Pass-77");
    const ProxyEndpoint p = tested(QStringLiteral("user"), password);
    bind(QStringLiteral("甲组"), p);
    const ProxyEndpoint whitelisted = put(QStringLiteral("白名单线路"), [](ProxyEndpoint& q) {
        q.host = QStringLiteral("5.6.7.8");
        q.port = 3128;
    });

    ProxyEditorDialog editor(*service, *store, p);
    EXPECT_EQ(editor.address_field()->placeholderText(),
              QStringLiteral("当前：http://user:******@1.2.3.4:8080；留空表示保留"));
    EXPECT_EQ(editor.address_field()->echoMode(), QLineEdit::Password);
    for (const QString& text : texts_of(&editor))
        EXPECT_FALSE(text.contains(password)) << text.toStdString();
    // Typed in again, it is masked.
    editor.address_field()->setText(QStringLiteral("http://user:") + password +
                                    QStringLiteral("@1.2.3.4:8080"));
    EXPECT_FALSE(editor.address_field()->displayText().contains(password));

    EXPECT_EQ(ProxyEditorDialog(*service, *store, whitelisted).address_field()->placeholderText(),
              QStringLiteral("当前：http://5.6.7.8:3128；留空表示保留"));

    ProxyManagerDialog manager(*service, *store);
    ASSERT_EQ(manager.table()->rowCount(), 2);
    for (const QString& text : texts_of(&manager))
        EXPECT_FALSE(text.contains(password)) << text.toStdString();
}

TEST_F(ProxyManagerTest, TableShowsEachProxyInStoredOrder) {
    const ProxyEndpoint ok = put(QStringLiteral("甲线路"), [](ProxyEndpoint& p) {
        p.status = QStringLiteral("连接正常");
        p.status_detail = QStringLiteral("请求接口、小红书创作服务平台与真实谷歌浏览器均检测通过");
        p.last_ip = QStringLiteral("203.0.113.7");
        p.region = QStringLiteral("重庆 · 渝中");
        p.last_checked = 1700000000.5;
        p.expires_at = QStringLiteral("2099-12-31");
    });
    const QString dead =
        QStringLiteral("代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。");
    const ProxyEndpoint failed = put(QStringLiteral("乙线路"), [&](ProxyEndpoint& p) {
        p.protocol = QStringLiteral("socks5");
        p.host = QStringLiteral("5.6.7.8");
        p.port = 1080;
        p.status = kFailed;
        p.status_detail = dead;
        p.last_checked = 1700000100.0;
    });
    const ProxyEndpoint fresh = put(QStringLiteral("丙线路"));
    for (const char* group : {"甲组", "乙组", "丙组"}) bind(QString::fromUtf8(group), ok);
    bind(QStringLiteral("丁组"), failed);

    ProxyManagerDialog manager(*service, *store);
    QTableWidget* table = manager.table();
    ASSERT_EQ(table->rowCount(), 3);
    auto local = [](double seconds) {
        return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000))
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    };
    EXPECT_EQ(row_texts(table, 0),
              QStringList({QStringLiteral("甲线路"), QStringLiteral("1.2.3.4:8080"),
                           QStringLiteral("HTTP"), QStringLiteral("203.0.113.7"),
                           QStringLiteral("重庆 · 渝中"), local(1700000000.5),
                           QStringLiteral("2099-12-31"), QStringLiteral("正常 · 203.0.113.7"),
                           QStringLiteral("3 个（甲组、乙组…）")}));
    EXPECT_EQ(row_texts(table, 1),
              QStringList({QStringLiteral("乙线路"), QStringLiteral("5.6.7.8:1080"),
                           QStringLiteral("SOCKS5"), QStringLiteral("—"), QStringLiteral("—"),
                           local(1700000100.0), QStringLiteral("—"), kFailed,
                           QStringLiteral("1 个（丁组）")}));
    EXPECT_EQ(row_texts(table, 2),
              QStringList({QStringLiteral("丙线路"), QStringLiteral("1.2.3.4:8080"),
                           QStringLiteral("HTTP"), QStringLiteral("—"), QStringLiteral("—"),
                           QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("待检测"),
                           QStringLiteral("0 个")}));

    // Only the failed test is red; the tool tip is the detail, else the label.
    const QColor red(QStringLiteral("#e6534d"));
    const struct {
        int row;
        QString tip;
        bool red;
    } statuses[] = {
        {0, ok.status_detail, false},
        {1, dead, true},
        {2, QStringLiteral("待检测"), false},
    };
    for (const auto& s : statuses) {
        QTableWidgetItem* item = table->item(s.row, ProxyManagerDialog::STATUS);
        EXPECT_EQ(item->toolTip(), s.tip) << s.row;
        EXPECT_EQ(item->foreground().color() == red, s.red) << s.row;
    }
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(
            button_texts(manager, row),
            QStringList({QStringLiteral("编辑"), QStringLiteral("检测"), QStringLiteral("删除")}));
    }
    (void)fresh;
}

TEST_F(ProxyManagerTest, DeletingAsksAndUnbindsTheGroups) {
    const ProxyEndpoint bound = put(QStringLiteral("甲线路"));
    for (const char* group : {"甲组", "乙组", "丙组"}) bind(QString::fromUtf8(group), bound);
    const ProxyEndpoint loose = put(QStringLiteral("乙线路"));
    ProxyManagerDialog manager(*service, *store);

    dialogs::queue_answer(QStringLiteral("no"));
    manager.delete_button(0)->click();
    auto asked = shown_titled(QStringLiteral("删除代理IP"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].kind, QStringLiteral("question"));
    EXPECT_EQ(asked[0].text,
              QStringLiteral("确定删除“甲线路”吗？\n\n该代理当前绑定 3 个分组，删除后这些分组将恢复"
                             "为本机直连。"));
    EXPECT_TRUE(stored(bound.proxy_id));
    EXPECT_EQ(manager.table()->rowCount(), 2);

    dialogs::queue_answer(QStringLiteral("yes"));
    manager.delete_button(0)->click();
    EXPECT_FALSE(stored(bound.proxy_id));
    for (const char* group : {"甲组", "乙组", "丙组"}) {
        EXPECT_TRUE(store->account_book().group_proxy_id(QString::fromUtf8(group)).isEmpty());
    }
    ASSERT_EQ(manager.table()->rowCount(), 1);
    EXPECT_EQ(manager.table()->item(0, ProxyManagerDialog::NAME)->text(), QStringLiteral("乙线路"));

    dialogs::queue_answer(QStringLiteral("yes"));
    manager.delete_button(0)->click();
    asked = shown_titled(QStringLiteral("删除代理IP"));
    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(asked[2].text, QStringLiteral("确定删除“乙线路”吗？"));
    EXPECT_FALSE(stored(loose.proxy_id));
    EXPECT_EQ(manager.table()->rowCount(), 0);
}

TEST_F(ProxyManagerTest, ActionsOnAProxyDeletedMeanwhileDoNothing) {
    const ProxyEndpoint p = put(QStringLiteral("甲线路"));
    ProxyManagerDialog manager(*service, *store);
    store->account_book().delete_proxy(p.proxy_id);
    const QByteArray before = read_file(paths.config_file());
    dialogs::queue_answer(QStringLiteral("yes"));
    manager.test_button(0)->click();
    manager.edit_button(0)->click();
    manager.delete_button(0)->click();
    EXPECT_FALSE(manager.tests_running());
    EXPECT_TRUE(dialogs::shown().isEmpty());
    EXPECT_EQ(read_file(paths.config_file()), before);
}

TEST_F(ProxyManagerTest, AFailedTestIsReportedAndShownRed) {
    const ProxyEndpoint p = tested(kManagedProxyUsername, QStringLiteral("Managed-Pass"));
    vendor.script_authorization({sim::VendorReply::json(
        {{"authorized", false}, {"code", "DENY"}, {"message", "不在名单"}})});
    ProxyManagerDialog manager(*service, *store);
    manager.test_button(0)->click();
    // Shown as running until it reports; the proxy is not edited or deleted meanwhile.
    EXPECT_TRUE(manager.tests_running());
    EXPECT_EQ(manager.table()->item(0, ProxyManagerDialog::STATUS)->text(),
              QStringLiteral("检测中…"));
    EXPECT_EQ(manager.test_button(0)->text(), QStringLiteral("检测中…"));
    for (QPushButton* b :
         {manager.edit_button(0), manager.test_button(0), manager.delete_button(0)}) {
        EXPECT_FALSE(b->isEnabled());
    }
    ASSERT_TRUE(pump_until([&] { return !manager.tests_running(); }, 20000));

    const auto shown = dialogs::shown();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(shown[0].title, QStringLiteral("代理检测失败"));
    EXPECT_EQ(shown[0].text, kRefusal);
    QTableWidgetItem* status = manager.table()->item(0, ProxyManagerDialog::STATUS);
    EXPECT_EQ(status->text(), kFailed);
    EXPECT_EQ(status->toolTip(), kRefusal);
    EXPECT_EQ(status->foreground().color(), QColor(QStringLiteral("#e6534d")));
    EXPECT_EQ(manager.test_button(0)->text(), QStringLiteral("检测"));
    EXPECT_TRUE(manager.test_button(0)->isEnabled());
    EXPECT_EQ(stored(p.proxy_id)->status, kFailed);
}

// A test outlives a manager opened on a parent: it stores its outcome, and the next manager on
// that parent shows it running, then its outcome, without a message of its own.
TEST_F(ProxyManagerTest, ClosingTheManagerLetsTheTestFinish) {
    const ProxyEndpoint p = tested(kManagedProxyUsername, QStringLiteral("Managed-Pass"));
    sim::VendorReply late =
        sim::VendorReply::json({{"authorized", false}, {"code", "DENY"}, {"message", "不在名单"}});
    late.delay_ms = 1500;
    vendor.script_authorization({late});
    QWidget owner;
    auto first = std::make_unique<ProxyManagerDialog>(*service, *store, &owner);
    first->test_button(0)->click();
    first.reset();
    ASSERT_EQ(owner.findChildren<ProxyTestWorker*>().size(), 1);

    ProxyManagerDialog second(*service, *store, &owner);
    EXPECT_TRUE(second.tests_running());
    EXPECT_EQ(second.table()->item(0, ProxyManagerDialog::STATUS)->text(),
              QStringLiteral("检测中…"));
    EXPECT_FALSE(second.delete_button(0)->isEnabled());
    ASSERT_TRUE(pump_until([&] { return !second.tests_running(); }, 20000));

    EXPECT_TRUE(owner.findChildren<ProxyTestWorker*>().isEmpty());
    EXPECT_EQ(stored(p.proxy_id)->status_detail, kRefusal);
    EXPECT_EQ(second.table()->item(0, ProxyManagerDialog::STATUS)->text(), kFailed);
    EXPECT_TRUE(second.delete_button(0)->isEnabled());
    EXPECT_TRUE(dialogs::shown().isEmpty());
}

// Without a parent nothing outlives the manager: its test is ended with it, at once.
TEST_F(ProxyManagerTest, AManagerWithoutParentEndsItsTestWhenDestroyed) {
    tested(kManagedProxyUsername, QStringLiteral("Managed-Pass"));
    sim::VendorReply never = sim::VendorReply::json({{"authorized", true}});
    never.delay_ms = 60000;
    vendor.script_authorization({never});
    auto manager = std::make_unique<ProxyManagerDialog>(*service, *store);
    manager->test_button(0)->click();
    QPointer<ProxyTestWorker> worker = manager->findChild<ProxyTestWorker*>();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(
        pump_until([&] { return !vendor.requests(QStringLiteral("/api/")).empty(); }, 10000));

    QElapsedTimer closing;
    closing.start();
    manager.reset();
    EXPECT_LT(closing.elapsed(), 4000);
    EXPECT_FALSE(worker);
    pump_until([] { return false; }, 100);
}

}  // namespace
