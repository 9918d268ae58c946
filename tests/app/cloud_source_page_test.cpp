// The task wizard's cloud source page against the fake cloud service over HTTPS.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <functional>
#include <memory>

#include "app/cloud_source_page.h"
#include "fake_cloud_service.h"
#include "test_tls.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

using sim::CloudReply;
using sim::FakeCloudService;
using testing::pump_until;

const QString kTasks = QStringLiteral("/prod-api/apis/queryVideoEditList");
const QString kVideos = QStringLiteral("/prod-api/apis/queryVideoDetails");
const QString kUser = QStringLiteral("u-100");

Json task_row(int id, const QString& name, int planned, int finished) {
    return Json{{"id", id},
                {"taskName", json::str(name)},
                {"publishNum", planned},
                {"completeNum", finished},
                {"taskType", "1"}};
}

class CloudSourcePageTest : public testing::WindowFixture {
  protected:
    static void SetUpTestSuite() {
        tls_dir_ = new testing::TempDir;
        tls_ = new sim::TestTls(sim::TestTls::create(tls_dir_->file(QStringLiteral("tls"))));
    }
    static void TearDownTestSuite() {
        delete tls_;
        delete tls_dir_;
    }

    void SetUp() override {
        WindowFixture::SetUp();
        service = std::make_unique<FakeCloudService>(*tls_);
        service->export_environment();
        // Alpha Clip (3 finished), 剪辑二 (none finished), beta 合集 (2 finished).
        service->set_tasks(kUser, {task_row(7, QStringLiteral("Alpha Clip"), 5, 3),
                                   task_row(8, QStringLiteral("剪辑二"), 4, 0),
                                   task_row(9, QStringLiteral("beta 合集"), 6, 2)});
        service->set_videos(QStringLiteral("7"), videos(QStringLiteral("7"), 4));
        service->set_videos(QStringLiteral("9"), videos(QStringLiteral("9"), 2));
        store->settings().set_cloud_user_id(kUser);
        open_page();
    }

    void TearDown() override {
        page.reset();
        service.reset();
        qunsetenv("CHENGLAN_CLOUD_BASE_URL");
        qunsetenv("CHENGLAN_CA_BUNDLE");
        WindowFixture::TearDown();
    }

    void open_page() {
        page = std::make_unique<CloudSourcePage>(*store, paths.app_dir);
        page->resize(1100, 640);
        QObject::connect(page.get(), &CloudSourcePage::snapshot_ready,
                         [this](const QList<Json>& items) { ready.append(items); });
        QObject::connect(page.get(), &CloudSourcePage::snapshot_discarded, [this] { ++discarded; });
        QObject::connect(page.get(), &CloudSourcePage::busy_changed,
                         [this](bool on) { busy_events.append(on); });
    }

    std::vector<Json> videos(const QString& task_id, int count) const {
        std::vector<Json> rows;
        for (int i = 0; i < count; ++i) {
            rows.push_back(json::str(QStringLiteral("https://127.0.0.1:%1/media/%2-%3.mp4")
                                         .arg(service->port())
                                         .arg(task_id)
                                         .arg(i)));
        }
        return rows;
    }

    void sync() {
        page->sync_button()->click();
        ASSERT_TRUE(pump_until([this] { return !page->busy(); }, 15000));
    }

    void snapshot() {
        page->start_cloud_snapshot();
        ASSERT_TRUE(pump_until([this] { return !page->busy(); }, 15000));
    }

    int row_of(const QString& name) const {
        for (int r = 0; r < page->table()->rowCount(); ++r) {
            if (page->table()->item(r, 1)->text() == name) return r;
        }
        ADD_FAILURE() << "no row " << name.toStdString();
        return -1;
    }

    // Ticks the task's row and sets its number box.
    void choose(const QString& name, int count) {
        const int r = row_of(name);
        page->row_check(r)->setChecked(true);
        page->row_count_box(r)->setValue(count);
    }

    QStringList visible_names() const {
        QStringList names;
        for (int r = 0; r < page->table()->rowCount(); ++r) {
            if (!page->table()->isRowHidden(r)) names << page->table()->item(r, 1)->text();
        }
        return names;
    }

    static QString shown_text(const QString& title) {
        const QList<dialogs::Shown> shown = shown_titled(title);
        return shown.size() == 1 ? shown[0].text
                                 : QStringLiteral("<shown %1 times>").arg(shown.size());
    }

    static testing::TempDir* tls_dir_;
    static sim::TestTls* tls_;
    std::unique_ptr<FakeCloudService> service;
    std::unique_ptr<CloudSourcePage> page;
    QList<QList<Json>> ready;
    int discarded = 0;
    QList<bool> busy_events;
};

testing::TempDir* CloudSourcePageTest::tls_dir_ = nullptr;
sim::TestTls* CloudSourcePageTest::tls_ = nullptr;

TEST_F(CloudSourcePageTest, SyncFillsTheTableFromTheStoredUserId) {
    EXPECT_EQ(page->user_id_field()->text(), kUser);
    EXPECT_EQ(page->count_label()->text(), QStringLiteral("尚未同步云端任务"));
    sync();

    const auto requests = service->requests(kTasks);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query.value(QStringLiteral("userId")), kUser);

    QTableWidget* table = page->table();
    ASSERT_EQ(table->rowCount(), 3);
    struct Expected {
        const char* name;
        const char* planned;
        const char* finished;
        int count_max;
        bool usable;
        const char* state;
    };
    const Expected rows[] = {{"Alpha Clip", "5", "3", 3, true, "可选择"},
                             {"剪辑二", "4", "0", 0, false, "尚无已完成视频"},
                             {"beta 合集", "6", "2", 2, true, "可选择"}};
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(rows[r].name);
        EXPECT_EQ(table->item(r, 1)->text(), QString::fromUtf8(rows[r].name));
        EXPECT_EQ(table->item(r, 2)->text(), QString::fromUtf8(rows[r].planned));
        EXPECT_EQ(table->item(r, 3)->text(), QString::fromUtf8(rows[r].finished));
        EXPECT_EQ(table->item(r, 5)->text(), QString::fromUtf8(rows[r].state));
        EXPECT_EQ(page->row_check(r)->isEnabled(), rows[r].usable);
        EXPECT_FALSE(page->row_check(r)->isChecked());
        EXPECT_EQ(page->row_count_box(r)->isEnabled(), rows[r].usable);
        EXPECT_EQ(page->row_count_box(r)->minimum(), 0);
        EXPECT_EQ(page->row_count_box(r)->maximum(), rows[r].count_max);
        EXPECT_EQ(page->row_count_box(r)->value(), rows[r].count_max);
    }
    EXPECT_EQ(page->status_label()->text(), QStringLiteral("已同步 3 个云端剪辑任务。"));
    EXPECT_EQ(page->count_label()->text(), QStringLiteral("已选 0 个任务，共 0 条视频"));
    EXPECT_TRUE(dialogs::shown().isEmpty());

    // The service always names its tasks; a record without one still gets a readable row.
    page->cloud_tasks_loaded({Json{{"task_id", "5"},
                                   {"task_name", ""},
                                   {"publish_num", 1},
                                   {"complete_num", 1},
                                   {"task_type", ""}}});
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("未命名任务"));
}

TEST_F(CloudSourcePageTest, TheTypedUserIdIsTrimmedAndKeptForTheNextTime) {
    service->set_tasks(QStringLiteral("u-200"), {task_row(3, QStringLiteral("三号"), 1, 1)});
    page->user_id_field()->setText(QStringLiteral("  u-200 "));
    sync();
    ASSERT_EQ(service->request_count(kTasks), 1);
    EXPECT_EQ(service->requests(kTasks)[0].query.value(QStringLiteral("userId")),
              QStringLiteral("u-200"));
    EXPECT_EQ(page->table()->rowCount(), 1);

    page.reset();
    JsonStore reloaded(paths.config_file());
    EXPECT_EQ(reloaded.settings().cloud_user_id(), QStringLiteral("u-200"));
    open_page();
    EXPECT_EQ(page->user_id_field()->text(), QStringLiteral("u-200"));
}

TEST_F(CloudSourcePageTest, FilterIgnoresLetterCaseAndSurroundingSpace) {
    sync();
    const struct {
        const char* filter;
        QStringList shown;
    } cases[] = {
        {"ALPHA", {QStringLiteral("Alpha Clip")}},
        {"  Beta ", {QStringLiteral("beta 合集")}},
        {"剪辑", {QStringLiteral("剪辑二")}},
        {"zzz", {}},
        {"", {QStringLiteral("Alpha Clip"), QStringLiteral("剪辑二"), QStringLiteral("beta 合集")}},
    };
    for (const auto& c : cases) {
        page->filter_field()->setText(QString::fromUtf8(c.filter));
        EXPECT_EQ(visible_names(), c.shown) << c.filter;
    }
}

TEST_F(CloudSourcePageTest, ATickedTaskWithNoVideosToUseIsNotChosen) {
    sync();
    choose(QStringLiteral("Alpha Clip"), 3);
    choose(QStringLiteral("beta 合集"), 0);
    EXPECT_EQ(page->count_label()->text(), QStringLiteral("已选 1 个任务，共 3 条视频"));
    const std::vector<Json> chosen = page->selected_cloud_tasks();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(json::get_string(chosen[0], "task_id"), QStringLiteral("7"));
    EXPECT_EQ(json::get_int(chosen[0], "use_count", -1), 3);

    page->row_count_box(row_of(QStringLiteral("beta 合集")))->setValue(1);
    page->row_count_box(row_of(QStringLiteral("Alpha Clip")))->setValue(2);
    EXPECT_EQ(page->count_label()->text(), QStringLiteral("已选 2 个任务，共 3 条视频"));
    const QList<QPair<QString, int>> expected = {{QStringLiteral("7"), 2},
                                                 {QStringLiteral("9"), 1}};
    EXPECT_EQ(page->cloud_selection_signature(), expected);
}

TEST_F(CloudSourcePageTest, SnapshotFreezesTheChoiceWithoutDownloadingAndAChangeDiscardsIt) {
    sync();
    choose(QStringLiteral("Alpha Clip"), 2);
    choose(QStringLiteral("beta 合集"), 2);
    busy_events.clear();
    snapshot();

    ASSERT_EQ(ready.size(), 1);
    const QList<Json>& items = page->snapshot_items();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(ready[0], items);
    const char* task_ids[] = {"7", "7", "9", "9"};
    QStringList paths_of_items;
    for (int i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(json::get_int(items[i], "row_index", -1), i);
        EXPECT_EQ(json::get_string(items[i], "task_id"), QString::fromLatin1(task_ids[i]));
        EXPECT_EQ(json::get_int(items[i], "detail_index", -1), i % 2);
        paths_of_items << json::get_string(items[i], "cache_path");
    }
    EXPECT_EQ(page->snapshot_cache_paths(), paths_of_items);
    EXPECT_TRUE(paths_of_items[0].startsWith(paths.app_dir)) << paths_of_items[0].toStdString();
    EXPECT_EQ(service->request_count(QStringLiteral("/media/")), 0);
    EXPECT_EQ(page->status_label()->text(),
              QStringLiteral("已固定 4 条视频；执行到对应行时按需下载。"));
    EXPECT_TRUE(page->snapshot_current());
    EXPECT_EQ(busy_events, (QList<bool>{true, false}));

    discarded = 0;
    page->row_count_box(row_of(QStringLiteral("beta 合集")))->setValue(1);
    EXPECT_FALSE(page->snapshot_current());
    EXPECT_GE(discarded, 1);
    EXPECT_TRUE(page->snapshot_items().isEmpty());
    EXPECT_TRUE(page->snapshot_cache_paths().isEmpty());

    // Ticking the same choice again does not bring the old snapshot back.
    page->row_count_box(row_of(QStringLiteral("beta 合集")))->setValue(2);
    EXPECT_FALSE(page->snapshot_current());
    EXPECT_EQ(ready.size(), 1);
}

TEST_F(CloudSourcePageTest, ASnapshotThatCannotBeTakenWhollyKeepsNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString title;
        QString text;
        QString status;    // empty: as the sync left it
        QStringList read;  // the tasks whose videos were asked for
    };
    const std::vector<Case> cases = {
        {"videos disappeared after the sync",
         [this] {
             choose(QStringLiteral("Alpha Clip"), 3);
             service->set_videos(QStringLiteral("7"), videos(QStringLiteral("7"), 1));
         },
         QStringLiteral("云端视频数量已变化"),
         QStringLiteral("期望 3 条，当前读取到 1 条，请重新同步。"),
         QStringLiteral("期望 3 条，当前读取到 1 条，请重新同步。"),
         {QStringLiteral("7")}},
        {"the service fails on the second task",
         [this] {
             choose(QStringLiteral("Alpha Clip"), 2);
             choose(QStringLiteral("beta 合集"), 2);
             Json first = {{"code", 200},
                           {"rows", Json::array({videos(QStringLiteral("7"), 2)[0],
                                                 videos(QStringLiteral("7"), 2)[1]})},
                           {"total", 2}};
             service->script(QStringLiteral("queryVideoDetails"),
                             {CloudReply::json(first),
                              CloudReply::json(Json{{"code", 500}, {"msg", "云端服务繁忙"}})});
         },
         QStringLiteral("读取云端视频失败"),
         QStringLiteral("云端服务繁忙"),
         QStringLiteral("读取云端视频清单失败，请重试。"),
         {QStringLiteral("7"), QStringLiteral("9")}},
        {"nothing chosen",
         [this] {
             page->row_check(row_of(QStringLiteral("beta 合集")))->setChecked(true);
             page->row_count_box(row_of(QStringLiteral("beta 合集")))->setValue(0);
         },
         QStringLiteral("未选择云端任务"),
         QStringLiteral("请先同步并勾选至少一个含已完成视频的云端任务。"),
         QString(),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_page();
        ready.clear();
        sync();
        const QString status_after_sync = page->status_label()->text();
        c.arrange();
        service->clear_requests();
        dialogs::script_end();
        dialogs::script_begin();
        snapshot();

        EXPECT_EQ(shown_text(c.title), c.text);
        EXPECT_EQ(page->status_label()->text(), c.status.isEmpty() ? status_after_sync : c.status);
        EXPECT_TRUE(ready.isEmpty());
        EXPECT_TRUE(page->snapshot_items().isEmpty());
        EXPECT_FALSE(page->snapshot_current());
        EXPECT_TRUE(page->sync_button()->isEnabled());
        QStringList read;
        for (const auto& r : service->requests(kVideos))
            read << r.query.value(QStringLiteral("id"));
        EXPECT_EQ(read, c.read);
    }
}

TEST_F(CloudSourcePageTest, ASyncThatCannotRunSaysWhy) {
    struct Case {
        const char* name;
        QString user_id;
        std::vector<CloudReply> replies;
        QString title;
        QString text_start;
        QString status;
        int requests;
    };
    const QString initial =
        QStringLiteral("点击同步后，勾选要发布的云端剪辑任务，并设置本次使用的视频数量。");
    const std::vector<Case> cases = {
        {"the service fails",
         kUser,
         {CloudReply::text(500, "down")},
         QStringLiteral("同步云端任务失败"),
         QStringLiteral("云端剪辑服务请求失败："),
         QStringLiteral("同步失败，请检查网络后重试。"),
         1},
        {"the service refuses",
         kUser,
         {CloudReply::json(Json{{"code", 401}, {"msg", "用户不存在"}})},
         QStringLiteral("同步云端任务失败"),
         QStringLiteral("用户不存在"),
         QStringLiteral("同步失败，请检查网络后重试。"),
         1},
        {"no user id",
         QStringLiteral("   "),
         {},
         QStringLiteral("缺少云端账号 ID"),
         QStringLiteral("请先填写云端剪辑平台的用户 ID，再同步云端剪辑任务列表。"),
         initial,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_page();
        service->clear_requests();
        service->script(QStringLiteral("queryVideoEditList"), c.replies);
        dialogs::script_end();
        dialogs::script_begin();
        page->user_id_field()->setText(c.user_id);
        sync();

        EXPECT_TRUE(shown_text(c.title).startsWith(c.text_start))
            << shown_text(c.title).toStdString();
        EXPECT_EQ(page->status_label()->text(), c.status);
        EXPECT_EQ(service->request_count(kTasks), c.requests);
        EXPECT_EQ(page->table()->rowCount(), 0);
        EXPECT_TRUE(page->sync_button()->isEnabled());
    }
}

TEST_F(CloudSourcePageTest, WhileASyncRunsNothingElseStarts) {
    Json body = {{"code", 200},
                 {"rows", Json::array({task_row(7, QStringLiteral("Alpha Clip"), 5, 3)})},
                 {"total", 1}};
    CloudReply slow = CloudReply::json(body);
    slow.delay_ms = 700;
    service->script(QStringLiteral("queryVideoEditList"), {slow});

    page->sync_button()->click();
    EXPECT_TRUE(page->busy());
    EXPECT_FALSE(page->sync_button()->isEnabled());
    EXPECT_EQ(busy_events, QList<bool>{true});
    EXPECT_EQ(page->status_label()->text(), QStringLiteral("正在同步云端剪辑任务列表……"));
    page->sync_cloud_tasks();
    page->start_cloud_snapshot();
    EXPECT_TRUE(dialogs::shown().isEmpty());

    ASSERT_TRUE(pump_until([this] { return !page->busy(); }, 15000));
    EXPECT_TRUE(page->sync_button()->isEnabled());
    EXPECT_EQ(busy_events, (QList<bool>{true, false}));
    EXPECT_EQ(service->request_count(kTasks), 1);
    EXPECT_EQ(page->table()->rowCount(), 1);
}

TEST_F(CloudSourcePageTest, ClosingThePageEndsItsRunningSync) {
    CloudReply hanging = CloudReply::json(Json{{"code", 200}});
    hanging.delay_ms = 20000;
    service->script(QStringLiteral("queryVideoEditList"), {hanging});
    page->sync_button()->click();
    ASSERT_TRUE(pump_until([this] { return service->request_count(kTasks) == 1; }, 10000));

    QElapsedTimer timer;
    timer.start();
    page.reset();
    EXPECT_LT(timer.elapsed(), 4000);
}

}  // namespace
}  // namespace chenglan
