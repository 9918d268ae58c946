// Creator-page checks and the failure explanation: pure text in, answers out.
#include <gtest/gtest.h>

#include <QDateTime>

#include "services/publishing/creator_checks.h"

using namespace chenglan;

namespace {

QString lines(std::initializer_list<const char*> parts) {
    QStringList out;
    for (const char* p : parts) out.append(QString::fromUtf8(p));
    return out.join(QLatin1Char('\n'));
}

// fromString reads the text as local time, as the marker dates are read, so the expected results
// do not hang on the time zone of the machine.
double epoch(const char* local) {
    return QDateTime::fromString(QString::fromUtf8(local), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
               .toMSecsSinceEpoch() /
           1000.0;
}

TEST(CreatorLoginRequired, AddressOrLoginTexts) {
    struct Case {
        const char* url;
        const char* body;
        bool expected;
    };
    // Either source is enough: rows with an empty body turn on the address alone, rows with an
    // empty address on the body alone. Both empty gives false.
    const Case cases[] = {
        {"http://127.0.0.1:1/login?redirectReason=401", "", true},
        {"https://creator.example/Login", "", true},  // upper case in the path still counts
        {"https://creator.example/new/home", "首页 小红书号：abc 粉丝 10", false},
        {"", "请使用扫码登录", true},
        {"", "验证码登录", true},
        {"", "密码登录", true},
        {"", "登录小红书，发现美好", true},
        {"", "登录后免费看高清", false},  // the login confirmation's own text, not a marker here
        {"", "", false},
        {"https://creator.example/publish/publish", "上传视频 发布", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(creator_login_required(QString::fromUtf8(c.url), QString::fromUtf8(c.body)),
                  c.expected)
            << c.url << " / " << c.body;
    }
    // Pins the size of the marker list, so adding or removing one fails here until the table above
    // is looked at again.
    EXPECT_EQ(LOGIN_PAGE_MARKERS.size(), 4);
}

// The result is "date|title" with the date as the page writes it, the date alone when no usable
// title precedes it, or empty when no entry qualifies.
TEST(CreatorLatestWorkMarker, FindsFirstUnpinnedDatedWork) {
    struct Case {
        const char* name;
        QString text;
        const char* expected;
    };
    const Case cases[] = {
        {"status line between title and date",
         lines({"作品管理", "共 2 个作品", "春日野餐", "审核中", "2024年3月5日 14:07", "观看 0"}),
         "2024年3月5日 14:07|春日野餐"},
        {"date alone when nothing usable precedes it",
         lines({"共 1 个作品", "已发布", "2024-03-05"}), "2024-03-05"},
        {"pinned first entry is skipped",
         lines({"共 2 个作品", "置顶", "老作品", "2024年03月01日 10:00", "已发布", "观看 1",
                "评论 1", "点赞 1", "收藏 1", "编辑作品", "新作品", "发布于 2024年03月05日 14:07",
                "审核中"}),
         "2024年03月05日 14:07|新作品"},
        {"starts at the first line without a works-count line",
         lines({"标题A", "2024/3/5 9:05:30"}), "2024/3/5 9:05:30|标题A"},
        {"white space runs collapse", lines({"共 1 个作品", "  我的   标题 ", "2024.3.5"}),
         "2024.3.5|我的 标题"},
        {"count with blanks and lines before it ignored",
         lines({"旧标题", "2023-01-01 10:00", "共  3  个作品", "新标题", "2024-02-02 08:00"}),
         "2024-02-02 08:00|新标题"},
        {"a whole date line is no title", lines({"共 1 个作品", "2024-01-01", "2024-01-02 10:00"}),
         "2024-01-01"},
        {"pin line five before the date counts",
         lines({"共 1 个作品", "已置顶", "a", "b", "c", "d", "2024-01-01"}), ""},
        {"pin line six before the date does not",
         lines({"共 1 个作品", "已置顶", "a", "b", "c", "d", "e", "2024-01-01"}), "2024-01-01|e"},
        {"pin line eleven after the date counts",
         lines({"共 1 个作品", "t", "2024-01-01", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                "取消置顶"}),
         ""},
        {"pin line twelve after the date does not",
         lines({"共 1 个作品", "t", "2024-01-01", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                "11", "取消置顶"}),
         "2024-01-01|t"},
        {"title looks back at most seven lines",
         lines({"共 1 个作品", "远标题", "审核中", "已发布", "未通过", "查看详情", "编辑作品",
                "设置权限", "删除作品", "2024-01-01"}),
         "2024-01-01"},
        {"no dated line", lines({"共 0 个作品", "暂无作品"}), ""},
        {"empty text", QString(), ""},
        {"year outside 2000-2099", lines({"标题", "1999-01-01"}), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(creator_latest_work_marker(c.text), QString::fromUtf8(c.expected)) << c.name;
    }
}

TEST(CreatorLatestWorkMarker, LooksAtMostEightyLinesFromStart) {
    QStringList text = {QStringLiteral("共 1 个作品")};
    // One count line and eighty fillers put the date 81 lines below the count line, just out of
    // reach, so the answer is empty.
    for (int i = 0; i < 80; ++i) text.append(QStringLiteral("行%1").arg(i));
    text.append(QStringLiteral("2024-01-01"));
    EXPECT_EQ(creator_latest_work_marker(text.join(QLatin1Char('\n'))), QString());
    // Dropping filler 0 brings the date to 80 lines below, the last place looked at. Filler 79
    // still stands right before it and becomes the title.
    text.removeAt(1);
    EXPECT_EQ(creator_latest_work_marker(text.join(QLatin1Char('\n'))),
              QStringLiteral("2024-01-01|行79"));
}

TEST(CreatorMarkerDatetime, ParsesDateAndOptionalTime) {
    struct Case {
        const char* marker;
        const char* expected;  // "" for none
    };
    // Missing parts become zero: no time means midnight, no seconds means :00. Impossible values
    // give no result instead of rolling over, so 31 February does not become 2 March.
    const Case cases[] = {
        {"2024年3月5日 14:07|标题", "2024-03-05 14:07:00"},
        {"2024-03-05", "2024-03-05 00:00:00"},
        {"发布于 2024.3.5 9:05:07", "2024-03-05 09:05:07"},
        {"2024/12/31 23:59", "2024-12-31 23:59:00"},
        {"2024-02-31 10:00", ""},  // impossible day
        {"2024-13-01", ""},
        {"2024-01-01 25:00", ""},
        {"1999-01-01", ""},
        {"没有日期", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const auto got = creator_marker_datetime(QString::fromUtf8(c.marker));
        const QString want = QString::fromUtf8(c.expected);
        if (want.isEmpty()) {
            EXPECT_FALSE(got.has_value()) << c.marker;
        } else {
            ASSERT_TRUE(got.has_value()) << c.marker;
            EXPECT_EQ(got->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), want) << c.marker;
            EXPECT_EQ(got->timeSpec(), Qt::LocalTime);
        }
    }
}

// The limit is the submission time cut to its minute, less one: 14:07:59 becomes 14:07, then
// 14:06:00. A marker of 14:06 passes and 14:05 does not. Without the cut the limit would be
// 14:06:59, and the page's 14:06, which carries no seconds, would be refused.
TEST(CreatorSnapshotIsRecent, ComparesWithSubmissionMinuteLessOne) {
    const double submitted = epoch("2024-03-05 14:07:59");
    struct Case {
        const char* name;
        WorksSnapshot snapshot;
        const char* previous;
        bool expected;
    };
    // Each snapshot is the marker followed by the label. A label that is not empty decides the
    // time by itself: 13:00 there beats 14:07 in the marker, and a label without a date fails
    // without falling back. An empty marker fails even with a fitting label, and a marker equal to
    // the previous one is refused however well its time fits.
    const Case cases[] = {
        {"one minute before the submission minute",
         {QStringLiteral("2024-03-05 14:06|新"), QStringLiteral("发布于 2024-03-05 14:06")},
         "",
         true},
        {"two minutes before", {QStringLiteral("2024-03-05 14:05|新"), QString()}, "", false},
        {"same minute", {QStringLiteral("2024-03-05 14:07|新"), QString()}, "", true},
        {"later", {QStringLiteral("2024-03-06|新"), QString()}, "", true},
        {"empty marker", {QString(), QStringLiteral("2024-03-05 14:07")}, "", false},
        {"reserved empty marker", {QStringLiteral("__EMPTY__"), QString()}, "", false},
        {"already confirmed",
         {QStringLiteral("2024-03-05 14:07|新"), QString()},
         "2024-03-05 14:07|新",
         false},
        {"label wins over marker",
         {QStringLiteral("2024-03-05 14:07|新"), QStringLiteral("2024-03-05 13:00")},
         "",
         false},
        {"label without a time",
         {QStringLiteral("2024-03-05 14:07|新"), QStringLiteral("新")},
         "",
         false},
        {"date only is midnight", {QStringLiteral("2024-03-05|新"), QString()}, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(creator_snapshot_is_recent(c.snapshot, submitted, QString::fromUtf8(c.previous)),
                  c.expected)
            << c.name;
    }
}

TEST(ExplainPublishFailure, FirstMatchingRuleDecides) {
    struct Case {
        const char* detail;
        const char* stage;
        const char* reason;
    };
    // Several details fit more than one stage, which pins the order: the place field wins over the
    // word for upload in the fourth row, and login wins over the browser start in the tenth. Case
    // is ignored, as the row with UPLOAD shows. The reason is the trimmed detail, or a fixed
    // sentence when only blanks are left.
    const Case cases[] = {
        {"云端素材下载失败：404", "云端素材下载", "云端素材下载失败：404"},
        {"Cloud Material missing", "云端素材下载", "Cloud Material missing"},
        {"“添加地点”没有精确匹配到地理位置", "位置挂载", "“添加地点”没有精确匹配到地理位置"},
        {"未找到位置输入框，上传未完成", "位置挂载", "未找到位置输入框，上传未完成"},
        {"  小红书发布页未找到素材上传入口 ", "素材上传", "小红书发布页未找到素材上传入口"},
        {"div.container-drag missing", "素材上传", "div.container-drag missing"},
        {"UPLOAD timed out", "素材上传", "UPLOAD timed out"},
        {"账号登录已失效，请重新扫码登录。", "账号登录", "账号登录已失效，请重新扫码登录。"},
        {"账号已掉线", "账号登录", "账号已掉线"},
        {"浏览器启动超时：请确认账号已登录后重试", "账号登录",
         "浏览器启动超时：请确认账号已登录后重试"},
        {"浏览器控制连接已断开", "浏览器连接", "浏览器控制连接已断开"},
        {"WebSocket closed", "浏览器连接", "WebSocket closed"},
        {"连续两次核验失败", "发布结果核验", "连续两次核验失败"},
        {"作品数没有增加", "发布结果核验", "作品数没有增加"},
        {"小红书发布按钮不可用", "发布页面操作", "小红书发布按钮不可用"},
        {"", "发布页面操作", "发布流程没有返回成功结果"},
        {"   ", "发布页面操作", "发布流程没有返回成功结果"},
    };
    for (const Case& c : cases) {
        const Json out = explain_publish_failure(QString::fromUtf8(c.detail), Json{{"x", 1}});
        EXPECT_EQ(json::get_string(out, "stage"), QString::fromUtf8(c.stage)) << c.detail;
        EXPECT_EQ(json::get_string(out, "reason"), QString::fromUtf8(c.reason)) << c.detail;
    }
}

TEST(ExplainPublishFailure, AdviceAndKeyOrder) {
    const Json out = explain_publish_failure(QStringLiteral("上传失败"));
    ASSERT_EQ(out.size(), 3u);
    auto it = out.begin();
    // Sorted keys would put "advice" first, so this order shows that the object keeps the order of
    // insertion.
    EXPECT_EQ(it.key(), "stage");
    EXPECT_EQ((++it).key(), "reason");
    EXPECT_EQ((++it).key(), "advice");
    // The advice follows the stage: the upload text here, the general page text for an empty
    // detail, the login text for a lost account.
    EXPECT_EQ(json::get_string(out, "advice"),
              QStringLiteral("请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。"));
    EXPECT_EQ(json::get_string(explain_publish_failure(QString()), "advice"),
              QStringLiteral("请切换为可视模式重试一次，并根据发布页提示修正任务表对应字段。"));
    EXPECT_EQ(json::get_string(explain_publish_failure(QStringLiteral("掉线")), "advice"),
              QStringLiteral("请在账号中心进入创作者中心重新扫码登录，然后执行运行前检测。"));
}

}  // namespace
