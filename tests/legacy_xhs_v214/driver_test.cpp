// The publish-page driver in a real headless Chromium against the simulated creator site, with
// pages checked through the creator-page checks. One browser serves every suite of this binary.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include "chromium.h"
#include "creator_site_test.h"
#include "legacy_xhs_v214/publish_page_driver.h"
#include "net/devtools/browser.h"
#include "product/pages.h"
#include "services/publishing/creator_checks.h"

using namespace chenglan;
using chenglan::sim::CreatorSite;
using chenglan::testing::Chromium;

namespace {

const QString kMedia = QStringLiteral("视频/图片路径(必填)");

// Time runs `factor` times faster, so the 45 s upload wait passes in a moment.
Clock fast_clock(int factor) {
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return {[factor](int ms) { QThread::msleep(ulong(qMax(ms / factor, 0))); },
            [timer, factor] { return timer->elapsed() * factor; }};
}

QString write_file(const QString& path, const QByteArray& content) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(content);
    return path;
}

QString sha256(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QString::fromLatin1(
        QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

Json row_with(const QString& media,
              std::initializer_list<std::pair<const char*, const char*>> cells) {
    Json row = Json::object();
    row[kMedia.toStdString()] = json::str(media);
    for (const auto& c : cells) row[c.first] = c.second;
    return row;
}

QStringList strings(const Json& list) {
    QStringList out;
    for (const Json& v : list) out.append(json::to_qstring(v));
    return out;
}

class DriverAgainstSite : public sim::CreatorSiteTest {
  protected:
    static void SetUpTestSuite() {
        CreatorSiteTest::SetUpTestSuite();
        if (!site_->running()) {
            setup_error_ = "simulator did not start";
            return;
        }
        chrome_ = std::make_unique<Chromium>();
        if (!chrome_->error().isEmpty()) {
            setup_error_ = chrome_->error().toStdString();
            return;
        }
        try {
            browser_ =
                std::make_unique<devtools::Browser>(devtools::Browser::attach(chrome_->ws_url()));
            tab_ = std::make_unique<devtools::Tab>(browser_->latest_tab());
        } catch (const std::exception& e) {
            setup_error_ = e.what();
        }
    }
    static void TearDownTestSuite() {
        tab_.reset();
        browser_.reset();
        chrome_.reset();
        CreatorSiteTest::TearDownTestSuite();
    }

    void SetUp() override {
        ASSERT_TRUE(tab_) << setup_error_;
        ASSERT_TRUE(media_dir_.isValid());
        CreatorSiteTest::SetUp();
        if (HasFatalFailure()) return;
        video_ = write_file(media_dir_.filePath(QStringLiteral("clip.mp4")),
                            QByteArray("fake video bytes ") + QByteArray(4096, 'v'));
    }

    // The page's visible text, as a person would read it.
    static QString body_text() {
        return json::to_qstring(
            tab_->run_js(QStringLiteral("document.body ? document.body.innerText : ''")));
    }

    // Runs the row and returns the driver's error message ("" when it returned true).
    QString run(const Json& row, bool image = false,
                Clock clock = Clock::real()) {
        const Main driver(std::move(clock));
        const LegacyAdapter context([this](const QString& m) { log_.append(m); });
        const Json task = {{"小红书昵称", "测试账号"}};
        try {
            const bool ok = image ? driver.runImgTask(context, task, 0, row, *tab_)
                                  : driver.runVideoTask(context, task, 0, row, *tab_);
            EXPECT_TRUE(ok);
            return QString();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    }

    Json only_submission() {
        const Json all = site_->wait_for_submissions(1, 5000);
        EXPECT_EQ(all.size(), 1u) << all.dump();
        return all.empty() ? Json::object() : all.back();
    }

    static inline std::unique_ptr<Chromium> chrome_;
    static inline std::unique_ptr<devtools::Browser> browser_;
    static inline std::unique_ptr<devtools::Tab> tab_;
    static inline std::string setup_error_;

    QTemporaryDir media_dir_;
    QString video_;
    QStringList log_;
};

TEST_F(DriverAgainstSite, VideoRowWithEveryFieldIsSubmittedAsTyped) {
    struct Case {
        const char* collection;
        bool created;
    };
    const Case cases[] = {{"旅行合集", false}, {"周末新合集", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.collection);
        site_->reset();
        const Json row = row_with(video_, {{"视频/图片标题", "  春日野餐记录  "},
                                           {"视频/图片描述", "阳光正好，出门走走"},
                                           {"视频/图片话题", "#野餐 春天 ##周末"},
                                           {"PK封面", "打开"},
                                           {"加入合集", c.collection},
                                           {"添加地点", "上海外滩"},
                                           {"添加群聊", "粉丝交流群"},
                                           {"声明原创", "声明原创"},
                                           {"发布时间", "2030-01-02 08:30"}});
        ASSERT_EQ(run(row), QString());
        const Json rec = only_submission();
        EXPECT_EQ(json::get_string(rec, "target"), QStringLiteral("video"));
        EXPECT_EQ(json::get_string(rec, "title"), QStringLiteral("春日野餐记录"));
        EXPECT_EQ(json::get_string(rec, "description"), QStringLiteral("阳光正好，出门走走"));
        EXPECT_EQ(
            strings(rec.value("topics", Json::array())),
            QStringList({QStringLiteral("野餐"), QStringLiteral("春天"), QStringLiteral("周末")}));
        EXPECT_TRUE(json::get_bool(rec, "pk_cover", false));
        EXPECT_EQ(json::get_string(rec, "collection"), QString::fromUtf8(c.collection));
        EXPECT_EQ(json::get_bool(rec, "collection_created", !c.created), c.created);
        EXPECT_EQ(json::get_string(rec, "location"), QStringLiteral("上海外滩"));
        EXPECT_EQ(json::get_string(rec, "group_chat"), QStringLiteral("粉丝交流群"));
        EXPECT_TRUE(json::get_bool(rec, "original", false));
        EXPECT_TRUE(json::get_bool(rec, "scheduled", false));
        EXPECT_EQ(json::get_string(rec, "schedule_time"), QStringLiteral("2030-01-02 08:30"));
        const Json files = rec.value("files", Json::array());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(json::get_string(files[0], "name"), QStringLiteral("clip.mp4"));
        EXPECT_EQ(json::get_int(files[0], "size", -1), QFileInfo(video_).size());
        EXPECT_EQ(json::get_string(files[0], "sha256"), sha256(video_));
    }
    // The submission shows up as the newest work (a script-rendered site lists it a little
    // later), recent enough to confirm it.
    QString marker;
    QElapsedTimer listed;
    listed.start();
    while (!marker.endsWith(QStringLiteral("|春日野餐记录")) && listed.elapsed() < 15000) {
        tab_->navigate(pages::CREATOR_MANAGE_URL());
        ASSERT_TRUE(tab_->find(QStringLiteral("text=作品管理"), 5000));
        marker = creator_latest_work_marker(body_text());
        if (!marker.endsWith(QStringLiteral("|春日野餐记录"))) QThread::msleep(500);
    }
    EXPECT_TRUE(marker.endsWith(QStringLiteral("|春日野餐记录"))) << marker.toStdString();
    EXPECT_TRUE(
        creator_snapshot_is_recent({marker, QString()}, QDateTime::currentSecsSinceEpoch() - 30));
    EXPECT_TRUE(log_.isEmpty());  // the driver itself sends no messages
}

TEST_F(DriverAgainstSite, ImageFolderUploadsImagesSortedWithoutCase) {
    const QString folder = media_dir_.filePath(QStringLiteral("图集"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QStringList names = {QStringLiteral("d.webp"), QStringLiteral("b.PNG"),
                               QStringLiteral("a.jpg"),  QStringLiteral("C.jpeg"),
                               QStringLiteral("e.gif"),  QStringLiteral("notes.txt")};
    for (int i = 0; i < names.size(); ++i) {
        write_file(folder + QLatin1Char('/') + names[i], QByteArray(100 + i, 'x'));
    }
    ASSERT_EQ(run(row_with(folder, {{"视频/图片标题", "图集"}}), true), QString());
    const Json rec = only_submission();
    EXPECT_EQ(json::get_string(rec, "target"), QStringLiteral("image"));
    QStringList got;
    for (const Json& f : rec.value("files", Json::array())) {
        got.append(json::get_string(f, "name"));
        EXPECT_EQ(json::get_int(f, "size", -1),
                  QFileInfo(folder + QLatin1Char('/') + json::get_string(f, "name")).size());
    }
    EXPECT_EQ(got, QStringList({QStringLiteral("a.jpg"), QStringLiteral("b.PNG"),
                                QStringLiteral("C.jpeg"), QStringLiteral("d.webp")}));
}

TEST_F(DriverAgainstSite, TopicsSwitchesAndTimingEdgeCases) {
    struct Case {
        const char* name;
        QStringList missing;
        Json cells;
        const char* description;
        QStringList topics;
        bool pk;
        bool scheduled;
        const char* title;
    };
    const Case cases[] = {
        {"topics typed without suggestions stay as typed",
         {QStringLiteral("topics")},
         {{"视频/图片话题", "#a  ##b #"}},
         "#a#b",
         {},
         false,
         false,
         ""},
        {"topics picked from suggestions",
         {},
         {{"视频/图片话题", "#a  ##b #"}},
         "",
         {QStringLiteral("a"), QStringLiteral("b")},
         false,
         false,
         ""},
        {"blank title without a title box",
         {QStringLiteral("title")},
         {{"视频/图片标题", "   "}, {"视频/图片描述", "正文"}},
         "正文",
         {},
         false,
         false,
         ""},
        {"monitor publishing is at once",
         {},
         {{"发布时间", "监控发布"}, {"PK封面", "关闭"}},
         "",
         {},
         false,
         false,
         ""},
        {"empty time and PK left alone",
         {},
         {{"发布时间", ""}, {"PK封面", " 打开"}},
         "",
         {},
         false,
         false,
         ""},
        {"timed with the date input",
         {},
         {{"发布时间", "2031-05-06 07:08"}, {"PK封面", "打开"}},
         "",
         {},
         true,
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site_->reset();
        site_->set_missing(c.missing);
        Json row = row_with(video_, {});
        for (auto it = c.cells.begin(); it != c.cells.end(); ++it) row[it.key()] = it.value();
        ASSERT_EQ(run(row), QString());
        const Json rec = only_submission();
        EXPECT_EQ(json::get_string(rec, "description"), QString::fromUtf8(c.description));
        EXPECT_EQ(strings(rec.value("topics", Json::array())), c.topics);
        EXPECT_EQ(json::get_bool(rec, "pk_cover", !c.pk), c.pk);
        EXPECT_EQ(json::get_bool(rec, "scheduled", !c.scheduled), c.scheduled);
        EXPECT_EQ(json::get_string(rec, "title"), QString::fromUtf8(c.title));
    }
    // A publish button labelled "立即发布" is the second choice.
    site_->reset();
    site_->configure({{"publish_label", "立即发布"}});
    ASSERT_EQ(run(row_with(video_, {})), QString());
    EXPECT_FALSE(json::get_bool(only_submission(), "scheduled", true));
}

TEST_F(DriverAgainstSite, EachMissingElementHasItsMessage) {
    struct Case {
        const char* name;
        QStringList missing;
        Json cells;
        QString expected;
    };
    const Case cases[] = {
        {"title box, first 12 characters",
         {QStringLiteral("title")},
         {{"视频/图片标题", "一二三四五六七八九十壹贰叁肆伍"}},
         QStringLiteral("发布页未找到文本输入框：一二三四五六七八九十壹贰")},
        {"description box",
         {QStringLiteral("editor")},
         {{"视频/图片描述", "abcdefghijklmnop"}},
         QStringLiteral("发布页未找到文本输入框：abcdefghijkl")},
        {"topic area",
         {QStringLiteral("editor")},
         {{"视频/图片话题", "#话题"}},
         QStringLiteral("小红书发布页未找到话题输入区域")},
        {"PK switch",
         {QStringLiteral("pk")},
         {{"PK封面", "打开"}},
         QStringLiteral("发布页未找到 PK 封面开关")},
        {"collection entry",
         {QStringLiteral("collection")},
         {{"加入合集", "旅行合集"}},
         QStringLiteral("发布页未找到加入合集入口")},
        {"collection that cannot be created",
         {QStringLiteral("create_collection")},
         {{"加入合集", "没有的合集"}},
         QStringLiteral("账号没有合集“没有的合集”，且页面不允许新建")},
        {"create confirmation",
         {QStringLiteral("create_confirm")},
         {{"加入合集", "没有的合集"}},
         QStringLiteral("创建合集确认按钮不可用")},
        {"location trigger",
         {QStringLiteral("location")},
         {{"添加地点", "上海外滩"}},
         QStringLiteral("发布页未找到“添加地点”设置")},
        {"location without exact match",
         {},
         {{"添加地点", "西湖"}},
         QStringLiteral("“添加地点”没有精确匹配到：西湖")},
        {"group chat without exact match",
         {},
         {{"添加群聊", "粉丝"}},
         QStringLiteral("“添加群聊”没有精确匹配到：粉丝")},
        {"originality",
         {QStringLiteral("original")},
         {{"声明原创", "声明原创"}},
         QStringLiteral("发布页未找到原创声明选项")},
        {"schedule option",
         {QStringLiteral("schedule")},
         {{"发布时间", "2030-01-01 10:00"}},
         QStringLiteral("发布页未找到定时发布选项")},
        {"publish button",
         {QStringLiteral("publish")},
         Json::object(),
         QStringLiteral("小红书发布按钮不可用")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site_->reset();
        site_->set_missing(c.missing);
        Json row = row_with(video_, {});
        for (auto it = c.cells.begin(); it != c.cells.end(); ++it) row[it.key()] = it.value();
        EXPECT_EQ(run(row), c.expected);
        EXPECT_TRUE(site_->submissions().empty());
    }
}

TEST_F(DriverAgainstSite, UploadEntryWaitAndMediaChecks) {
    // Never there: the 45 s wait, on a clock 60 times faster, ends with the upload message.
    site_->set_missing({QStringLiteral("upload")});
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(run(row_with(video_, {}), false, fast_clock(60)),
              QStringLiteral("小红书发布页未找到素材上传入口"));
    EXPECT_LT(timer.elapsed(), 30000);
    EXPECT_EQ(explain_publish_failure(QStringLiteral("小红书发布页未找到素材上传入口"))["stage"],
              "素材上传");

    // Late by 2.5 s: found by polling on the real clock.
    site_->reset();
    site_->set_late(QStringLiteral("upload"), 2500);
    EXPECT_EQ(run(row_with(video_, {})), QString());
    EXPECT_EQ(only_submission().value("files", Json::array()).size(), 1u);

    const QString gifs = media_dir_.filePath(QStringLiteral("gifs"));
    ASSERT_TRUE(QDir().mkpath(gifs));
    write_file(gifs + QStringLiteral("/a.gif"), "GIF89a");
    const QString absent = media_dir_.filePath(QStringLiteral("不存在.mp4"));
    struct Case {
        QString media;
        bool image;
        QString expected;
    };
    const Case cases[] = {
        {absent, false, QStringLiteral("素材不存在：") + absent},
        {QString(), false, QStringLiteral("素材不存在：")},
        {gifs, true, QStringLiteral("图文素材目录没有可上传图片：") + gifs},
    };
    for (const Case& c : cases) {
        site_->reset();
        EXPECT_EQ(run(row_with(c.media, {}), c.image), c.expected);
        EXPECT_TRUE(site_->submissions().empty());
    }
}

// A site whose button sends its request late (an animation, an upload finishing, a queue): the
// driver returns only once the submission has left, so leaving the page at once loses nothing.
TEST_F(DriverAgainstSite, DriverStaysUntilTheSubmissionHasLeft) {
    if (sim::script_rendered_by_default()) GTEST_SKIP() << "sets its own mode; runs in the plain pass";
    struct Case {
        const char* name;
        int submit_delay_ms;
        int upload_ms;
    };
    const Case cases[] = {
        {"sent 300 ms after the click", 300, 0},
        {"sent 2 s after the click", 2000, 0},
        {"sent once a 2.5 s upload has finished", 300, 2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site_->reset();
        site_->set_script_rendered(true, 400);
        site_->configure({{"submit_delay_ms", c.submit_delay_ms}, {"upload_ms", c.upload_ms}});
        ASSERT_EQ(run(row_with(video_, {{"视频/图片标题", "慢按钮"}, {"加入合集", "旅行合集"}})),
                  QString());
        // Already there when the driver returns; leaving the page now changes nothing.
        EXPECT_EQ(site_->submissions().size(), 1u);
        tab_->navigate(QStringLiteral("about:blank"));
        QThread::msleep(300);
        const Json all = site_->submissions();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(json::get_string(all[0], "title"), QStringLiteral("慢按钮"));
        EXPECT_EQ(json::get_string(all[0], "collection"), QStringLiteral("旅行合集"));
        EXPECT_EQ(all[0].value("files", Json::array()).size(), 1u);
    }

    // A button that never sends: a clear failure of the driver's stage, never a guess.
    site_->reset();
    site_->configure({{"submit_delay_ms", -1}});
    const QString message = run(row_with(video_, {}), false, fast_clock(30));
    EXPECT_EQ(message, QStringLiteral("发布请求未发出：点击发布按钮后 60 秒内页面没有发出提交"));
    EXPECT_EQ(explain_publish_failure(message)["stage"], "发布页面操作");
    EXPECT_TRUE(site_->submissions().empty());
}

// Every field of a row on a publish page, and its option lists, that scripts build late.
TEST_F(DriverAgainstSite, ScriptRenderedPublishPageIsFilledAsTyped) {
    if (sim::script_rendered_by_default()) GTEST_SKIP() << "sets its own mode; runs in the plain pass";
    site_->set_script_rendered(true, 1500);
    site_->configure({{"search_delay_ms", 900}, {"topic_delay_ms", 500}, {"upload_ms", 1500},
                      {"submit_delay_ms", 300}});
    site_->set_late(QStringLiteral("upload"), 800);
    const Json row = row_with(video_, {{"视频/图片标题", "脚本页面"},
                                       {"视频/图片描述", "晚到的表单"},
                                       {"视频/图片话题", "#周末"},
                                       {"PK封面", "打开"},
                                       {"加入合集", "日常合集"},
                                       {"添加地点", "西湖银泰城"},
                                       {"添加群聊", "粉丝交流群二群"},
                                       {"声明原创", "声明原创"}});
    ASSERT_EQ(run(row), QString());
    const Json rec = only_submission();
    EXPECT_EQ(json::get_string(rec, "title"), QStringLiteral("脚本页面"));
    EXPECT_EQ(json::get_string(rec, "description"), QStringLiteral("晚到的表单"));
    EXPECT_EQ(strings(rec.value("topics", Json::array())), QStringList({QStringLiteral("周末")}));
    EXPECT_TRUE(json::get_bool(rec, "pk_cover", false));
    EXPECT_EQ(json::get_string(rec, "collection"), QStringLiteral("日常合集"));
    EXPECT_FALSE(json::get_bool(rec, "collection_created", true));
    EXPECT_EQ(json::get_string(rec, "location"), QStringLiteral("西湖银泰城"));
    EXPECT_EQ(json::get_string(rec, "group_chat"), QStringLiteral("粉丝交流群二群"));
    EXPECT_TRUE(json::get_bool(rec, "original", false));
}

// The simulator's other pages, read as the login and verification steps read them.
TEST_F(DriverAgainstSite, SiteShowsLoginHomeAndWorks) {
    tab_->navigate(pages::CREATOR_HOME_URL());
    ASSERT_TRUE(tab_->find(QStringLiteral("text=晨岚测试号"), 5000));
    const QString home = body_text();
    EXPECT_TRUE(home.contains(QStringLiteral("小红书号：cl_10086"))) << home.toStdString();
    EXPECT_TRUE(home.contains(QStringLiteral("粉丝 1.2万")));
    EXPECT_FALSE(creator_login_required(tab_->url(), home));

    // Pinned works come first and are skipped; hidden submissions never show.
    const QDateTime now = QDateTime::currentDateTime();
    site_->add_work({QStringLiteral("置顶的老作品"), now.addDays(-30), QString(), true});
    site_->add_work({QStringLiteral("上周作品"), now.addDays(-7), QString(), false});
    site_->add_work(
        {QStringLiteral("旧格式作品"), now.addDays(-9), QStringLiteral("2020-01-01 10:00"), false});
    site_->set_submissions_hidden(true);
    ASSERT_EQ(run(row_with(video_, {{"视频/图片标题", "看不见的作品"}})), QString());
    ASSERT_EQ(site_->wait_for_submissions(1, 5000).size(), 1u);
    tab_->navigate(pages::CREATOR_MANAGE_URL());
    ASSERT_TRUE(tab_->find(QStringLiteral("text=作品管理"), 5000));
    const QString works = body_text();
    EXPECT_TRUE(works.contains(QStringLiteral("共 3 个作品"))) << works.toStdString();
    const QString marker = creator_latest_work_marker(works);
    EXPECT_EQ(marker, now.addDays(-7).toString(QStringLiteral("yyyy年MM月dd日 HH:mm")) +
                          QStringLiteral("|上周作品"));
    EXPECT_FALSE(
        creator_snapshot_is_recent({marker, QString()}, QDateTime::currentSecsSinceEpoch() - 5));

    // An expired login sends every page to the login page.
    site_->set_login_expired(true);
    for (const QString& url : {pages::CREATOR_PUBLISH_URL(), pages::CREATOR_MANAGE_URL(),
                               pages::CREATOR_HOME_URL(), pages::HOME_URL()}) {
        tab_->navigate(url);
        ASSERT_TRUE(tab_->find(QStringLiteral("text=扫码登录"), 5000)) << url.toStdString();
        EXPECT_TRUE(tab_->url().contains(QStringLiteral("/login")));
        EXPECT_TRUE(creator_login_required(tab_->url(), body_text()));
    }
}

TEST_F(DriverAgainstSite, ControlEndpointChangesKnobs) {
    // The same knobs over HTTP, as a person driving the standalone simulator would use them.
    tab_->navigate(site_->url(QStringLiteral("/new/home")));
    const Json reply = tab_->run_js(QStringLiteral(
        "fetch('/__sim/config', {method: 'POST', body: JSON.stringify({missing: ['publish'], "
        "locations: ['某地']})}).then(r => r.json())"));
    EXPECT_EQ(reply.value("missing", Json()), Json::array({"publish"}));
    EXPECT_EQ(site_->config().value("locations", Json()), Json::array({"某地"}));
    tab_->run_js(QStringLiteral(
        "fetch('/__sim/works', {method: 'POST', body: JSON.stringify({title: '接口作品', "
        "time: '2024-03-05T14:07:00', pinned: false})}).then(r => r.status)"));
    tab_->navigate(pages::CREATOR_MANAGE_URL());
    ASSERT_TRUE(tab_->find(QStringLiteral("text=作品管理"), 5000));
    EXPECT_EQ(creator_latest_work_marker(body_text()),
              QStringLiteral("2024年03月05日 14:07|接口作品"));
}

}  // namespace
