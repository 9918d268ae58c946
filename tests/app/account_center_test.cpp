// The account center on the offscreen platform: the window's account selection, the table's
// login and proxy cells, the group dialogs and the row operations, with the dialog seam scripted.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "app/account_center_page.h"
#include "app/add_account_dialog.h"
#include "app/app_services.h"
#include "app/group_dialogs.h"
#include "app/pagination_bar.h"
#include "services/proxies/proxy_ops.h"
#include "window_fixture.h"

using namespace chenglan;
using chenglan::testing::read_file;
using chenglan::testing::write_file;

namespace {

// Accounts are written straight to the store, and the page is driven through its own widgets. The
// helpers fix the table layout the tests count on: the tick box in column 0, the row's buttons in
// column 9.
class AccountCenterTest : public chenglan::testing::WindowFixture {
  protected:
    // An account whose profile lies in the service's profile folder, as created ones do.
    Account add(const QString& name, const QString& status = QStringLiteral("等待登录")) {
        // The name doubles as the folder name, so names must differ within a test. The folder
        // really exists on disk, which lets the deletion test check that it disappears.
        const QString profile = QDir(dir.path()).filePath(QStringLiteral("账号文件夹/") + name);
        QDir().mkpath(profile);
        // Ports count up from the number of accounts already there: the first gets
        // XHS_DEBUG_PORT_START, the second one more. Adding after a deletion could hand out a port
        // twice.
        Account a =
            Account::make(name, DEFAULT_GROUP, profile,
                          XHS_DEBUG_PORT_START + int(store->account_book().accounts().size()));
        a.status = status;
        store->account_book().upsert_account(a);
        // This is a copy. A test that changes it afterwards has to upsert it again for the store
        // to see the change.
        return a;
    }

    static QStringList names(const QList<Account>& accounts) {
        QStringList out;
        for (const Account& a : accounts) out << a.name;
        return out;
    }

    // Rows count from 0 on the page currently shown. There is no check for a missing cell widget,
    // so the row must exist.
    static QCheckBox* row_box(AccountCenterPage* page, int row) {
        return page->table()->cellWidget(row, 0)->findChild<QCheckBox*>();
    }
    static QPushButton* row_button(AccountCenterPage* page, int row, const QString& text) {
        // Buttons are matched by their exact caption, and a caption not found gives null, which
        // callers click without a check.
        for (QPushButton* b : page->table()->cellWidget(row, 9)->findChildren<QPushButton*>()) {
            if (b->text() == text) return b;
        }
        return nullptr;
    }
};

// Accounts that are logged in when the window opens start out ticked. After that, only an account
// that is new to the page and already logged in is expected to join; one that was known before it
// logged in is not, and an untick by the operator holds.
TEST_F(AccountCenterTest, SelectionAtStartLaterLoginsAndOperatorChoices) {
    add(QStringLiteral("甲"), QStringLiteral("登录正常"));
    add(QStringLiteral("乙"));
    add(QStringLiteral("丙"), QStringLiteral("登录正常"));
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    EXPECT_EQ(names(window->selected_accounts()),
              (QStringList{QStringLiteral("甲"), QStringLiteral("丙")}));

    // The operator unticks 丙; 乙 logs in later and joins; 丁 arrives logged in and joins too.
    window->switch_page(MainWindow::ACCOUNTS);
    // Rows follow the order of creation, so row 2 is 丙.
    row_box(page, 2)->click();
    // A copy of 乙, changed and then written back; its profile and name stay the same, so it counts
    // as the known account and not as a new one.
    Account b = store->account_book().accounts()[1];
    b.status = QStringLiteral("登录正常");
    store->account_book().upsert_account(b);
    add(QStringLiteral("丁"), QStringLiteral("登录正常"));
    // The store was changed behind the page's back, so the page has to reread it before the
    // selection is compared.
    page->refresh_accounts();
    EXPECT_EQ(names(window->selected_accounts()),
              (QStringList{QStringLiteral("甲"), QStringLiteral("丁")}))
        << "乙 was known before it logged in; 丙 stays unticked";
}

// Twenty accounts fill one page of 15 and a second of 5, so each expected count shows which page a
// click acted on.
TEST_F(AccountCenterTest, PageSelectionKeepsOtherPagesAndUndoesOnlyItsOwn) {
    // Numbers are padded to two digits, 号01 to 号20. The default status is not logged in, so
    // nothing is ticked at the start.
    for (int i = 1; i <= 20; ++i) add(QStringLiteral("号%1").arg(i, 2, 10, QLatin1Char('0')));
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    window->switch_page(MainWindow::ACCOUNTS);
    ASSERT_EQ(page->table()->rowCount(), 15);
    EXPECT_TRUE(window->selected_accounts().isEmpty());

    // One tick out of 15 makes a partly checked page, the case in which the page button must
    // complete the selection and not clear it.
    row_box(page, 0)->click();
    page->select_page_button()->click();  // not all checked: checks the page
    EXPECT_EQ(window->selected_accounts().size(), 15);
    page->pager()->next_page();
    ASSERT_EQ(page->table()->rowCount(), 5);
    page->select_page_button()->click();
    // 15 from the first page, which is no longer shown, plus the 5 here.
    EXPECT_EQ(window->selected_accounts().size(), 20);
    page->select_page_button()->click();  // all checked on this page: unchecks this page only
    EXPECT_EQ(window->selected_accounts().size(), 15);
    // The last selected account being 号15 proves that the five removed were 号16 to 号20; the count
    // alone would not.
    EXPECT_EQ(window->selected_accounts().last().name, QStringLiteral("号15"));
    page->pager()->previous_page();
    // The table now shows the first page again, and its boxes must reflect the kept selection.
    for (int r = 0; r < 15; ++r) EXPECT_TRUE(row_box(page, r)->isChecked());
}

// The names are chosen so that one profile path, ending in 门店1, is a prefix of the other, ending
// in 门店10. Matching by prefix would hit both accounts.
TEST_F(AccountCenterTest, DeletingClosesOnlyThatProfileAndLeavesTheSelection) {
    const Account one = add(QStringLiteral("门店1"), QStringLiteral("登录正常"));
    const Account ten = add(QStringLiteral("门店10"), QStringLiteral("登录正常"));
    // A file in each profile shows whether the folder's content was deleted or left alone.
    write_file(QDir(one.profile_dir).filePath(QStringLiteral("Cookies")), "a");
    write_file(QDir(ten.profile_dir).filePath(QStringLiteral("Cookies")), "b");
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    window->switch_page(MainWindow::ACCOUNTS);
    ASSERT_EQ(window->selected_accounts().size(), 2);

    // The answer has to be queued before the click, because the question opens and is answered
    // while click() runs.
    dialogs::queue_answer(QStringLiteral("no"));
    row_button(page, 0, QStringLiteral("删除"))->click();
    EXPECT_EQ(store->account_book().accounts().size(), 2);

    dialogs::queue_answer(QStringLiteral("yes"));
    row_button(page, 0, QStringLiteral("删除"))->click();
    const auto asked = shown_titled(QStringLiteral("删除账号"));
    // The list holds the declined question as well as the confirmed one, so the second is at index
    // 1.
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[1].text,
              QStringLiteral(
                  "确定删除账号“门店1”吗？\n\n将同时关闭该账号浏览器，并永久删除对应的浏览器分身"
                  "文件夹和本地登录数据。\n此操作不会影响其他账号。"));
    ASSERT_EQ(shown_titled(QStringLiteral("删除完成")).size(), 1);
    EXPECT_EQ(shown_titled(QStringLiteral("删除完成"))[0].text,
              QStringLiteral("账号“门店1”及其浏览器分身已删除。"));
    EXPECT_FALSE(QDir(one.profile_dir).exists());
    // The file is checked and not just the folder, so an emptied profile would fail too.
    EXPECT_TRUE(QFile::exists(QDir(ten.profile_dir).filePath(QStringLiteral("Cookies"))));
    EXPECT_EQ(names(window->selected_accounts()), QStringList{QStringLiteral("门店10")});
    EXPECT_EQ(page->table()->rowCount(), 1);
}

// One account for each kind of proxy cell: a working proxy, a failed one, one whose record is
// gone, and a direct connection. Each also has a different login status, so one table covers both
// columns.
TEST_F(AccountCenterTest, LoginAndProxyCells) {
    ProxyEndpoint ok;
    ok.name = QStringLiteral("线路一");
    ok.host = QStringLiteral("192.0.2.7");
    ok.port = 8000;
    ok.region = QStringLiteral("四川 · 成都");
    ok.last_ip = QStringLiteral("203.0.113.9");
    ok.status = QStringLiteral("连接正常");
    ok.status_detail = QStringLiteral("检测通过");
    ProxyEndpoint failed = ok;
    // The copy carries the id of ok, and groups are bound by id, so it needs its own before it is
    // stored.
    failed.proxy_id = ProxyEndpoint::new_proxy_id();
    failed.name = QStringLiteral("线路二");
    failed.region.clear();
    failed.last_ip.clear();
    failed.status = QStringLiteral("检测失败");
    failed.status_detail = QStringLiteral("代理连接超时");
    // Apart from the id this equals the working proxy. The different cell expected for it can
    // therefore come only from the missing record.
    ProxyEndpoint gone = ok;
    gone.proxy_id = ProxyEndpoint::new_proxy_id();
    for (const ProxyEndpoint& p : {ok, failed, gone}) store->account_book().upsert_proxy(p);
    const QStringList groups = {QStringLiteral("正常组"), QStringLiteral("失败组"),
                                QStringLiteral("删除组")};
    const QList<ProxyEndpoint> bound = {ok, failed, gone};
    for (int i = 0; i < 3; ++i) {
        store->account_book().add_group(groups[i]);
        store->account_book().set_group_proxy(groups[i], bound[i].proxy_id);
    }
    Account a = add(QStringLiteral("正常号"), QStringLiteral("登录正常"));
    Account b = add(QStringLiteral("失败号"), QStringLiteral("检测未完成"));
    // add() has already stored the account without a detail, so it is written a second time below.
    b.status_detail = QStringLiteral("本次独立检测未完成");
    store->account_book().upsert_account(b);
    Account c = add(QStringLiteral("删除号"), QStringLiteral("登录失效"));
    add(QStringLiteral("直连号"), QStringLiteral("等待登录"));
    // Accounts are addressed by profile folder, not by name. 直连号 is left out and stays in the
    // default group, which has no proxy here.
    store->account_book().set_accounts_group({a.profile_dir}, groups[0]);
    store->account_book().set_accounts_group({b.profile_dir}, groups[1]);
    store->account_book().set_accounts_group({c.profile_dir}, groups[2]);
    // The third proxy disappears from the file by hand.
    Json doc = store->document();
    // A reference into doc, so erasing from it changes what is dumped. Index 2 is gone, the third
    // proxy stored; its group keeps an id that no longer leads anywhere.
    Json& rows = doc["proxy_profiles"];
    rows.erase(rows.begin() + 2);
    write_file(paths.config_file(), QByteArray::fromStdString(doc.dump(2)));
    // Loading before the window opens means the page is built from the edited file.
    store->load();

    auto window = open_window();
    QTableWidget* table = window->account_center()->table();
    // An empty colour stands for a cell without a colour of its own.
    struct Row {
        QString login, login_tip, login_colour, proxy, proxy_tip, proxy_colour;
    };
    const QString red = QStringLiteral("#e6534d");
    // Same order as the accounts were added. The second row shows the fallbacks: with region and
    // last_ip cleared, the proxy cell shows a placeholder and the host, and the failure detail
    // moves to the tooltip.
    const QList<Row> rows_expected = {
        {QStringLiteral("登录正常"), QStringLiteral("创作者中心发布页可访问"), QString(),
         QStringLiteral("四川 · 成都 · 203.0.113.9"), QStringLiteral("检测通过"), QString()},
        {QStringLiteral("检测未完成：本次独立检测未完成"), QStringLiteral("本次独立检测未完成"),
         QStringLiteral("#e59a23"), QStringLiteral("未识别地区 · 192.0.2.7"),
         QStringLiteral("代理连接超时"), red},
        {QStringLiteral("登录失效"), QStringLiteral("登录失效"), red, QStringLiteral("代理已删除"),
         QStringLiteral("分组原代理记录已不存在"), red},
        {QStringLiteral("等待登录"), QStringLiteral("等待登录"), red, QStringLiteral("本机直连"),
         QStringLiteral("当前账号分组使用本机直连"), QString()},
    };
    ASSERT_EQ(table->rowCount(), 4);
    const auto colour = [](QTableWidgetItem* item) {
        // An item that was never coloured has no brush, yet its colour would still read as black;
        // it is mapped to the empty string to tell the two apart.
        return item->foreground().style() == Qt::NoBrush ? QString()
                                                         : item->foreground().color().name();
    };
    for (int r = 0; r < 4; ++r) {
        // Adds the row number to each failure message, since all four rows share the same checks.
        SCOPED_TRACE(r);
        const Row& e = rows_expected[r];
        EXPECT_EQ(table->item(r, 5)->text(), e.login);
        EXPECT_EQ(table->item(r, 5)->toolTip(), e.login_tip);
        EXPECT_EQ(colour(table->item(r, 5)), e.login_colour);
        EXPECT_EQ(table->item(r, 6)->text(), e.proxy);
        EXPECT_EQ(table->item(r, 6)->toolTip(), e.proxy_tip);
        EXPECT_EQ(colour(table->item(r, 6)), e.proxy_colour);
    }

    // The group filter shows one group's accounts.
    QComboBox* filter = window->account_center()->group_filter();
    filter->setCurrentText(groups[1]);
    // Qt sends activated only when a user picks an entry, not for setCurrentText, so the test
    // sends it itself.
    Q_EMIT filter->activated(filter->currentIndex());
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("失败号"));
}

// Two different notions of "chosen": rereading acts on the focused row, moving acts on the ticked
// ones. Each is tried while its own is missing.
TEST_F(AccountCenterTest, RereadNeedsAFocusedRowAndMovingNeedsATick) {
    add(QStringLiteral("甲"), QStringLiteral("登录正常"));
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    window->switch_page(MainWindow::ACCOUNTS);
    ASSERT_EQ(window->selected_accounts().size(), 1);
    // 甲 is ticked from the start because it is logged in, but no row has been clicked, so the tick
    // alone must not be enough.
    page->reread_button()->click();
    ASSERT_EQ(dialogs::shown().size(), 1);
    EXPECT_EQ(dialogs::shown()[0].title, QStringLiteral("请选择账号"));
    EXPECT_EQ(dialogs::shown()[0].text, QStringLiteral("请先点击选择一个账号。"));
    EXPECT_FALSE(page->reread_running());

    // This click unticks the only selected account and leaves the move with nothing to act on.
    row_box(page, 0)->click();
    page->move_button()->click();
    ASSERT_EQ(shown_titled(QStringLiteral("未选择账号")).size(), 1);
    EXPECT_EQ(shown_titled(QStringLiteral("未选择账号"))[0].text,
              QStringLiteral("请先勾选需要重新设置分组的账号。"));
}

TEST_F(AccountCenterTest, MovingTheSelectionToAnotherGroup) {
    add(QStringLiteral("甲"), QStringLiteral("登录正常"));
    add(QStringLiteral("乙"), QStringLiteral("登录正常"));
    add(QStringLiteral("丙"));
    store->account_book().add_group(QStringLiteral("探店组"));
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    QString offered;
    // The function stands in for the operator and runs while the click on the move button is being
    // handled. The cast to a reference throws if another kind of dialog opens.
    dialogs::queue_dialog([&](QDialog& d) {
        auto& dialog = dynamic_cast<BatchGroupDialog&>(d);
        // Picks the explanatory text as the dialog's second label, so this depends on the order in
        // which the labels were created.
        offered = dialog.findChildren<QLabel*>().at(1)->text();
        dialog.group_box()->setCurrentText(QStringLiteral("探店组"));
        return int(QDialog::Accepted);
    });
    // Nothing is ticked by hand: the two logged-in accounts are selected from the start, while 丙,
    // still waiting for its login, is not and must keep its group.
    page->move_button()->click();
    EXPECT_EQ(offered, QStringLiteral(
                           "已选择 2 个账号。请选择目标分组，确认后这些账号会统一移动到该分组。"));
    ASSERT_EQ(shown_titled(QStringLiteral("设置完成")).size(), 1);
    EXPECT_EQ(shown_titled(QStringLiteral("设置完成"))[0].text,
              QStringLiteral("已将 2 个账号移动到“探店组”。"));
    const QList<Account> accounts = store->account_book().accounts();
    EXPECT_EQ(accounts[0].group, QStringLiteral("探店组"));
    EXPECT_EQ(accounts[1].group, QStringLiteral("探店组"));
    EXPECT_EQ(accounts[2].group, DEFAULT_GROUP);
}

// Takes one group through its whole life: added, refused a proxy switch, bound, unbound, renamed
// and deleted. The steps build on each other, so their order matters.
TEST_F(AccountCenterTest, GroupManagement) {
    ProxyEndpoint p;
    p.name = QStringLiteral("线路一");
    p.host = QStringLiteral("192.0.2.7");
    p.port = 8000;
    store->account_book().upsert_proxy(p);
    add(QStringLiteral("甲"));
    auto window = open_window();
    // The dialog is created directly and never executed; its methods are called as its buttons
    // would call them.
    GroupManagementDialog dialog(window->services().account_service);
    QTableWidget* table = dialog.table();
    // Rows are looked up again by name after each change, because the table may be refilled. A
    // result of -1 means the group is not listed.
    const auto row_of = [&](const QString& group) {
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->item(r, 0)->text() == group) return r;
        }
        return -1;
    };

    // The surrounding blanks must be trimmed, as the row is then looked up by the bare name.
    dialog.name_field()->setText(QStringLiteral("  探店组 "));
    dialog.add_group();
    const int row = row_of(QStringLiteral("探店组"));
    ASSERT_GE(row, 0);
    EXPECT_EQ(dialog.current_group(), QStringLiteral("探店组"));
    EXPECT_EQ(table->item(row, 2)->text(), QStringLiteral("否"));

    // Enabling without a bound proxy is refused.
    dialog.toggle_group_proxy(QStringLiteral("探店组"));
    ASSERT_EQ(shown_titled(QStringLiteral("无法启用代理")).size(), 1);
    EXPECT_EQ(shown_titled(QStringLiteral("无法启用代理"))[0].text,
              QStringLiteral("请先为该分组设置代理IP。"));

    // Bound to the proxy: enabled; bound to the direct connection: not.
    const QString entry = QStringLiteral("线路一 · 尚未识别地区 · ") + proxy_display(p);
    // The answer must equal the offered entry to the letter. p has no region, hence the
    // placeholder in the middle of the text.
    dialogs::queue_answer(entry);
    dialog.set_group_proxy(QStringLiteral("探店组"));
    // Choosing a proxy must switch it on by itself, without another call to toggle_group_proxy.
    // Column 3 shows that it has not been tested yet.
    EXPECT_EQ(table->item(row_of(QStringLiteral("探店组")), 2)->text(), QStringLiteral("是"));
    EXPECT_EQ(table->item(row_of(QStringLiteral("探店组")), 3)->text(), QStringLiteral("尚未检测"));
    EXPECT_EQ(
        shown_titled(QStringLiteral("分组代理已保存"))[0].text,
        QStringLiteral("“探店组”分组的 0 个现有账号以及今后新增账号，都会统一使用该代理设置。"));
    dialogs::queue_answer(QStringLiteral("本机直连（不使用代理）"));
    dialog.set_group_proxy(QStringLiteral("探店组"));
    EXPECT_EQ(table->item(row_of(QStringLiteral("探店组")), 2)->text(), QStringLiteral("否"));
    // The store is checked besides the table: both the switch and the bound id must be reset, or
    // the old proxy would still be attached.
    EXPECT_FALSE(store->account_book().is_group_proxy_enabled(QStringLiteral("探店组")));
    EXPECT_TRUE(store->account_book().group_proxy_id(QStringLiteral("探店组")).isEmpty());

    // Rename, and the default group can be neither renamed nor deleted.
    dialogs::queue_answer(QStringLiteral(" 美食组 "));
    // The new name is trimmed as well, and the selection must follow the group to it.
    dialog.rename_group(QStringLiteral("探店组"));
    EXPECT_GE(row_of(QStringLiteral("美食组")), 0);
    EXPECT_EQ(dialog.current_group(), QStringLiteral("美食组"));
    // No answer is queued for these two calls, since each is expected to end in a message without
    // asking anything.
    dialog.rename_group(DEFAULT_GROUP);
    dialog.delete_group(DEFAULT_GROUP);
    EXPECT_EQ(shown_titled(QStringLiteral("不能修改")).size(), 1);
    EXPECT_EQ(shown_titled(QStringLiteral("不能删除")).size(), 1);

    dialogs::queue_answer(QStringLiteral("yes"));
    dialog.delete_group(QStringLiteral("美食组"));
    EXPECT_LT(row_of(QStringLiteral("美食组")), 0);
    // With the selected group gone, the selection falls back to the default group, which still
    // holds 甲.
    EXPECT_EQ(dialog.current_group(), DEFAULT_GROUP);
    EXPECT_EQ(table->item(row_of(DEFAULT_GROUP), 1)->text(), QStringLiteral("1"));
}

// A group whose proxy failed its test: the add-account dialog's creation is refused by the
// gate before anything exists, and the dialog stays in its first stage.
TEST_F(AccountCenterTest, CreationBehindAFailedProxyIsRefused) {
    // The failure is only recorded on the proxy; the test itself never runs a proxy check.
    ProxyEndpoint p;
    p.name = QStringLiteral("坏线路");
    p.host = QStringLiteral("127.0.0.1");
    p.port = 9;
    p.status = QStringLiteral("检测失败");
    p.status_detail = QStringLiteral("代理连接超时");
    store->account_book().upsert_proxy(p);
    store->account_book().add_group(QStringLiteral("代理组"));
    store->account_book().set_group_proxy(QStringLiteral("代理组"), p.proxy_id);
    auto window = open_window();
    AccountCenterPage* page = window->account_center();
    QComboBox* filter = page->group_filter();
    // Only the text is set, with no activated signal, and the dialog must still start from this
    // group.
    filter->setCurrentText(QStringLiteral("代理组"));
    bool first_stage = false;
    QString offered_group;
    // The dialog can be inspected only while it is open, so the findings are kept in variables
    // outside and checked after the click.
    dialogs::queue_dialog([&](QDialog& d) {
        auto& dialog = dynamic_cast<AddAccountDialog&>(d);
        offered_group = dialog.group_box()->currentText();  // the filter's group first
        dialog.label_field()->setText(QStringLiteral("新号"));
        dialog.primary_button()->click();
        // The refusal is already over when click() returns, so the state can be read at once. An
        // enabled button with its first caption means the operator can try again.
        first_stage = !dialog.created() && dialog.primary_button()->isEnabled() &&
                      dialog.primary_button()->text() == QStringLiteral("创建账号环境并打开浏览器");
        // Closes the dialog as a cancel would, because the refused creation has left it open.
        return int(QDialog::Rejected);
    });
    page->add_button()->click();
    EXPECT_EQ(offered_group, QStringLiteral("代理组"));
    EXPECT_TRUE(first_stage);
    const auto refused = shown_titled(QStringLiteral("创建失败"));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(refused[0].kind, QStringLiteral("critical"));
    // Compared with the shared function and not with a literal, so that the dialog must show
    // exactly the reason given there.
    EXPECT_EQ(refused[0].text, proxy_validation_error(p));
    // Refused means nothing is left behind: no account in the store and, below, no profile folder
    // on disk.
    EXPECT_TRUE(store->account_book().accounts().isEmpty());
    EXPECT_FALSE(
        QDir(window->services().account_service.profile_root()).exists(QStringLiteral("新号")));
}

}  // namespace
