// Identity reading from creator-page text.
#include <gtest/gtest.h>

#include "services/accounts/identity.h"

namespace chenglan {
namespace {

// One row holds page text and DOM candidates as input and the three fields expected from them. An
// empty expected field means that nothing may be found.
struct IdentityCase {
    const char* what;
    QString body;
    QStringList dom;
    QString nickname;
    QString xhs_id;
    QString followers;
};

// The nickname has two sources: the DOM candidates, in their order, and then the part of a body
// line before the number's label. So 美食小店 | 小红书号：abc_123 gives 美食小店 once the label and the bar are
// cut off. The number and the followers come from the body alone: a candidate 小红书号：1 yields no
// number.
TEST(LoginIdentity, ExtractsNicknameNumberAndFollowersFromPageText) {
    // s41 comes first in its row, so getting s40 back shows that a candidate over the limit is
    // passed over and does not end the search.
    const QString s41 = QString(41, QChar(0x957F));  // 41 × 长
    const QString s40 = QString(40, QLatin1Char('x'));
    // Blanks inside a follower count vanish and the unit keeps its case, so 1.2 万 becomes 1.2万 and
    // 8 W becomes 8W. A label without a number after it is passed over: 粉丝数据 is skipped, then 42
    // is taken and not 7. The account number needs a blank or a colon after its label, so 小红书号abc
    // gives none.
    const QList<IdentityCase> cases = {
        {"nickname before the number on one line, followers with a spaced unit",
         QStringLiteral("首页\n美食小店 | 小红书号：abc_123\n粉丝 1.2 万"),
         {},
         QStringLiteral("美食小店"),
         QStringLiteral("abc_123"),
         QStringLiteral("1.2万")},
        {"a line of only the number leaves the nickname to the DOM candidates",
         QStringLiteral("小红书账号：xy-9\n关注 3"),
         {QStringLiteral("首页"), QStringLiteral("发布视频"), QStringLiteral("去登录"),
          QStringLiteral("A"), QStringLiteral("店铺昵称")},
         QStringLiteral("店铺昵称"),
         QStringLiteral("xy-9"),
         QString()},
        {"41 characters are too long, 40 are not",
         QString(),
         {s41, s40},
         s40,
         QString(),
         QString()},
        {"English followers label, any case",
         QStringLiteral("Fans: 300"),
         {},
         QString(),
         QString(),
         QStringLiteral("300")},
        {"fans with w unit",
         QStringLiteral("FANS 12w"),
         {},
         QString(),
         QString(),
         QStringLiteral("12w")},
        {"followers with 亿 and a full-width colon",
         QStringLiteral("粉丝：3.5亿"),
         {},
         QString(),
         QString(),
         QStringLiteral("3.5亿")},
        {"upper-case W after a blank",
         QStringLiteral("粉丝 8 W"),
         {},
         QString(),
         QString(),
         QStringLiteral("8W")},
        {"first followers label followed by a number wins",
         QStringLiteral("粉丝数据\n粉丝 42\n粉丝 7"),
         {},
         QString(),
         QString(),
         QStringLiteral("42")},
        {"blank and colon mixed after the label",
         QStringLiteral("小红书号 : abc"),
         {},
         QString(),
         QStringLiteral("abc"),
         QString()},
        {"no separator after the label gives no number",
         QStringLiteral("小红书号abc"),
         {},
         QString(),
         QString(),
         QString()},
        {"a label without colon keeps the whole line, which holds the label",
         QStringLiteral("店主小王 小红书号 12345"),
         {},
         QString(),
         QStringLiteral("12345"),
         QString()},
        {"full-width bar cuts the line",
         QStringLiteral("晨岚 ｜ 小红书号：c1"),
         {},
         QStringLiteral("晨岚"),
         QStringLiteral("c1"),
         QString()},
        {"every line of a DOM candidate is a candidate",
         QString(),
         {QStringLiteral("首页\n内容管理\n真名字")},
         QStringLiteral("真名字"),
         QString(),
         QString()},
        {"prefixes and blocked texts are skipped",
         QString(),
         {QStringLiteral("新的创作灵感"), QStringLiteral("数据中心概览"),
          QStringLiteral("发布笔记"), QStringLiteral("小红书"), QStringLiteral("通知"),
          QStringLiteral("互动管理"), QStringLiteral("小红书号：1"), QStringLiteral("留下的名字")},
         QStringLiteral("留下的名字"),
         QString(),
         QString()},
        {"white space collapsed and bars trimmed",
         QString(),
         {QStringLiteral("  大  白\t兔 |")},
         QStringLiteral("大 白 兔"),
         QString(),
         QString()},
        {"DOM candidates come before body lines",
         QStringLiteral("丁戊 | 小红书号：1"),
         {QStringLiteral("甲乙丙")},
         QStringLiteral("甲乙丙"),
         QStringLiteral("1"),
         QString()},
        {"nothing at all", QString(), {}, QString(), QString(), QString()},
    };
    for (const IdentityCase& c : cases) {
        const Identity id = extract_identity(c.body, c.dom);
        EXPECT_EQ(id.nickname, c.nickname) << c.what;
        EXPECT_EQ(id.xhs_id, c.xhs_id) << c.what;
        EXPECT_EQ(id.followers, c.followers) << c.what;
    }
}

TEST(LoginIdentity, LoginAndLoadingTexts) {
    struct Case {
        QString body;
        bool login;
        bool loading;
    };
    // 去登录 alone does not make a login page. 加载中 counts as loading only while no account number is
    // shown, so 加载中 小红书账号：abc is not loading, but the network error counts as loading even with a
    // number beside it.
    const QList<Case> cases = {
        {QStringLiteral("登录小红书\n扫码登录"), true, false},
        {QStringLiteral("验证码登录"), true, false},
        {QStringLiteral("登录后免费畅享高清视频"), true, false},
        {QStringLiteral("去登录"), false, false},
        {QStringLiteral("网络请求错误，请重试 小红书账号：1"), false, true},
        {QStringLiteral("加载中..."), false, true},
        {QStringLiteral("加载中 小红书账号：abc"), false, false},
        {QStringLiteral("晨岚测试号 小红书号：cl_1"), false, false},
    };
    // Both questions are put to each text, so a row also shows that one kind of page is not taken
    // for the other. For an ordinary account page, as in the last row, both answers must be no.
    for (const Case& c : cases) {
        EXPECT_EQ(is_login_page_text(c.body), c.login) << c.body.toStdString();
        EXPECT_EQ(is_loading_text(c.body), c.loading) << c.body.toStdString();
    }
}

}  // namespace
}  // namespace chenglan
