// The feed check against the fake update server over real HTTPS.
#include <gtest/gtest.h>

#include <functional>

#include "update_test_env.h"

namespace chenglan {
namespace {

using sim::FakeUpdateServer;
using testing::TempDir;

// Two different digests of valid length, 64 hexadecimal digits, so a result shows which entry it
// came from.
const QString SHA_DIRECT = QString(64, QLatin1Char('a'));
const QString SHA_UNIVERSAL = QString(64, QLatin1Char('b'));

// The test framework builds a new fixture for each test, so every test gets its own server,
// request counters and folder. The certificate is shared by the whole program.
class UpdateCheck : public ::testing::Test {
  protected:
    FakeUpdateServer server{testing::update_tls()};
    TempDir dir;

    QString direct_url() const {
        return server.url(QStringLiteral("/pkg/delta-1000005-to-1000009.zip"));
    }
    QString universal_url() const {
        return server.url(QStringLiteral("/pkg/universal-1000009.zip"));
    }

    // Own version 1000005 (V1.0.5); newest 1000009 (V1.0.9), reachable by a direct delta and by
    // the universal package.
    Json base_feed() const {
        // The keys under "deltas" are the versions being upgraded from. The entry for 1000004 is a
        // decoy: it also leads to 1000009 but has another address and no size, so choosing it
        // would be noticed.
        return {
            {"format", "chenglan-update-feed-v1"},
            {"product", "chenglan-matrix"},
            {"latest", {{"versionCode", 1000009}, {"version", "V1.0.9"}, {"notes", "最新说明"}}},
            {"deltas",
             {{"1000004",
               {{"targetVersionCode", 1000009},
                {"url", "https://127.0.0.1/x.zip"},
                {"sha256", SHA_DIRECT.toStdString()}}},
              {"1000005",
               {{"targetVersionCode", 1000009},
                {"targetVersion", "V1.0.9"},
                {"url", json::str(direct_url())},
                {"sha256", json::str(SHA_DIRECT)},
                {"size", 1234},
                {"notes", "直接差分"}}}}},
            {"universal",
             {{"targetVersionCode", 1000009},
              {"targetVersion", "V1.0.9"},
              {"url", json::str(universal_url())},
              {"sha256", json::str(SHA_UNIVERSAL)},
              {"size", 99},
              {"notes", "跨版本"}}},
        };
    }
};

// The fields a successful check must return. Address and digest are left out because the test
// derives them from the universal flag.
struct Found {
    QString version;
    qint64 code;
    bool universal;
    QString notes;
    qint64 size;
};

struct CheckCase {
    const char* name;
    // Alters a fresh copy of base_feed() before it is served, so each case states only its
    // difference from the working feed.
    std::function<void(Json&)> edit;
    // Exactly one of: a release, "no update" (found empty and error empty), or an error.
    std::optional<Found> found;
    QString error;
};

// Serves one edited feed per case and compares the outcome with one of three results: a release,
// silence, or an error text. The cases together spell out how an entry is chosen: the direct one
// if it reaches the newest version, else a universal one that does, else a direct one that stops
// in between.
TEST_F(UpdateCheck, ChoosesTheEntryOrReportsWhyNot) {
    const QString no_entry = QStringLiteral(
        "发现 V1.0.9，但服务器没有提供适用于当前版本 V1.0.5 的差分包或跨版本更新包。");
    const QString chain = QStringLiteral("差分包目标版本不在有效升级链中。");
    const QString bad_sha = QStringLiteral("差分包缺少有效的 SHA256。");
    // These return references into the feed, and the non-const [] inserts missing keys. Calling
    // d() after erasing the entry would put a null one back, so cases that remove it use erase()
    // directly.
    const auto d = [](Json& f) -> Json& { return f["deltas"]["1000005"]; };
    const auto u = [](Json& f) -> Json& { return f["universal"]; };
    // The same server and path under another name, so the host is the only thing left to object
    // to.
    const QString localhost_pkg = server.url(QStringLiteral("/pkg/delta-1000005-to-1000009.zip"),
                                             QStringLiteral("localhost"));

    const std::vector<CheckCase> cases = {
        {"direct and universal both reach the newest: direct wins",
         [](Json&) {},
         Found{"V1.0.9", 1000009, false, "直接差分", 1234},
         {}},
        {"direct stops short, universal reaches the newest: universal wins",
         [&](Json& f) { d(f)["targetVersionCode"] = 1000007; },
         Found{"V1.0.9", 1000009, true, "跨版本", 99},
         {}},
        {"only a direct entry to an intermediate version",
         [&](Json& f) {
             f.erase("universal");
             // 1000007 lies between the program's 1000005 and the newest 1000009, so with nothing
             // better on offer it is a valid intermediate step.
             d(f)["targetVersionCode"] = 1000007;
             d(f)["targetVersion"] = "V1.0.7";
         },
         Found{"V1.0.7", 1000007, false, "直接差分", 1234},
         {}},
        {"intermediate without a version text is named by its code",
         [&](Json& f) {
             // Both entries now stop short. The direct one wins although 1000008 is higher than
             // 1000007, because a universal package counts only when it reaches the newest
             // version.
             u(f)["targetVersionCode"] = 1000008;
             d(f)["targetVersionCode"] = 1000007;
             d(f).erase("targetVersion");
         },
         Found{"1000007", 1000007, false, "直接差分", 1234},
         {}},
        {"entry reaching the newest without version text takes the newest's",
         [&](Json& f) {
             // The universal entry reaches 1000009, so its missing version text and notes come
             // from "latest", and its missing size is reported as 0.
             f.erase("deltas");
             u(f).erase("targetVersion");
             u(f).erase("notes");
             u(f).erase("size");
         },
         Found{"V1.0.9", 1000009, true, "最新说明", 0},
         {}},
        {"no notes anywhere",
         [&](Json& f) {
             // An entry's own notes come first and those of "latest" second; with both gone the
             // result is an empty text, not an error.
             d(f).erase("notes");
             f["latest"].erase("notes");
         },
         Found{"V1.0.9", 1000009, false, "", 1234},
         {}},
        {"whole numbers written as text",
         [&](Json& f) { f["latest"]["versionCode"] = "1000009"; },
         Found{"V1.0.9", 1000009, false, "直接差分", 1234},
         {}},
        {"newest equals the program",
         [](Json& f) { f["latest"]["versionCode"] = 1000005; },
         {},
         {}},
        {"newest older than the program",
         [](Json& f) { f["latest"]["versionCode"] = 1000001; },
         {},
         {}},
        {"no newest at all", [](Json& f) { f.erase("latest"); }, {}, {}},
        {"no entry for this version",
         [](Json& f) {
             // The entry for 1000004 stays in the feed and must not be offered to 1000005.
             f["deltas"].erase("1000005");
             f.erase("universal");
         },
         {},
         no_entry},
        {"newest without version text is named by its code",
         [](Json& f) {
             // An empty version text counts as missing, so the message falls back to the number.
             f["latest"]["version"] = "";
             f["deltas"].erase("1000005");
             f.erase("universal");
         },
         {},
         QStringLiteral(
             "发现 1000009，但服务器没有提供适用于当前版本 V1.0.5 的差分包或跨版本更新包。")},
        {"universal falls short and no direct entry",
         [&](Json& f) {
             f["deltas"].erase("1000005");
             // 1000008 is newer than the program but not the newest, and there is no direct entry
             // to fall back on.
             u(f)["targetVersionCode"] = 1000008;
         },
         {},
         no_entry},
        {"direct entry that is not an object",
         [&](Json& f) {
             // A value of the wrong type is treated like a missing entry, so the error is the
             // ordinary "nothing suitable" message.
             f["deltas"]["1000005"] = "delta.zip";
             f.erase("universal");
         },
         {},
         no_entry},
        {"target not above the program",
         [&](Json& f) {
             f.erase("universal");
             // The target equals the program's own version. A target has to be above 1000005 and
             // at most 1000009; this case sits just below that range and the next one just above
             // it.
             d(f)["targetVersionCode"] = 1000005;
         },
         {},
         chain},
        {"target beyond the newest",
         [&](Json& f) {
             f.erase("universal");
             // One past the newest version, the first value over the upper end.
             d(f)["targetVersionCode"] = 1000010;
         },
         {},
         chain},
        {"package over http",
         [&](Json& f) {
             // Swaps the first five characters, "https", for "http" in the temporary string that
             // direct_url() returns; host, port and path stay the same.
             d(f)["url"] = json::str(direct_url().replace(0, 5, QStringLiteral("http")));
         },
         {},
         QStringLiteral("更新地址必须使用 HTTPS。")},
        {"package on a host outside the list",
         [&](Json& f) { d(f)["url"] = json::str(localhost_pkg); },
         {},
         QStringLiteral("更新地址不属于允许的腾讯云/CDN 域名。")},
        {"digest of 63 characters",
         [&](Json& f) { d(f)["sha256"] = json::str(QString(63, QLatin1Char('a'))); },
         {},
         bad_sha},
        {"digest missing", [&](Json& f) { d(f).erase("sha256"); }, {}, bad_sha},
        {"digest of 64 non-hexadecimal characters",
         [&](Json& f) { d(f)["sha256"] = json::str(QString(64, QLatin1Char('g'))); },
         {},
         bad_sha},
        {"wrong format",
         [](Json& f) { f["format"] = "chenglan-update-feed-v2"; },
         {},
         QStringLiteral("服务器版本清单格式不受支持。")},
        {"format missing",
         [](Json& f) { f.erase("format"); },
         {},
         QStringLiteral("服务器版本清单格式不受支持。")},
        {"feed that is a list",
         [](Json& f) { f = Json::array({f}); },
         {},
         QStringLiteral("服务器版本清单格式不受支持。")},
        {"wrong product",
         [](Json& f) { f["product"] = "other-product"; },
         {},
         QStringLiteral("服务器版本清单与当前软件不匹配。")},
        {"newest code that is not a number",
         [](Json& f) { f["latest"]["versionCode"] = "abc"; },
         {},
         QStringLiteral("版本清单中的“versionCode”不是整数：\"abc\"")},
        {"entry size that is not a number",
         [&](Json& f) { d(f)["size"] = "large"; },
         {},
         QStringLiteral("版本清单中的“size”不是整数：\"large\"")},
    };

    // One client serves all cases, which works because check() must fetch the feed anew on each
    // call.
    const IncrementalUpdateClient client = testing::make_client(dir, server.feed_url());
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json feed = base_feed();
        c.edit(feed);
        server.set_feed(feed);
        std::optional<UpdateRelease> release;
        QString error;
        // An exception leaves release empty and fills error; a check that finds nothing new leaves
        // both empty. Comparing both therefore tells the three outcomes apart.
        try {
            release = client.check();
        } catch (const UpdateError& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error);
        // Has to be an ASSERT: the lines below read c.found, which is empty if a release turns up
        // where none was expected.
        ASSERT_EQ(release.has_value(), c.found.has_value());
        if (!release) continue;
        EXPECT_EQ(release->version, c.found->version);
        EXPECT_EQ(release->version_code, c.found->code);
        EXPECT_EQ(release->universal, c.found->universal);
        EXPECT_EQ(release->notes, c.found->notes);
        EXPECT_EQ(release->size, c.found->size);
        // Checked together so that the address of one package cannot pass with the digest of the
        // other.
        EXPECT_EQ(release->url, c.found->universal ? universal_url() : direct_url());
        EXPECT_EQ(release->sha256, c.found->universal ? SHA_UNIVERSAL : SHA_DIRECT);
    }
}

TEST_F(UpdateCheck, DigestIsTrimmedAndLowerCased) {
    Json feed = base_feed();
    // Two blanks, 64 capitals and a line break make 67 characters, so trimming must come before
    // the length is judged.
    feed["deltas"]["1000005"]["sha256"] =
        json::str(QStringLiteral("  ") + QString(64, QLatin1Char('A')) + QStringLiteral("\n"));
    server.set_feed(feed);
    const auto release = testing::make_client(dir, server.feed_url()).check();
    ASSERT_TRUE(release);
    EXPECT_EQ(release->sha256, SHA_DIRECT);
}

TEST_F(UpdateCheck, UnreadableFeedsFail) {
    struct Case {
        const char* name;
        QByteArray body;
        int status;
    };
    const IncrementalUpdateClient client = testing::make_client(dir, server.feed_url());
    // "{}" is valid JSON, so the last two cases must fail on their status. If the body were read
    // first, the complaint would be about the format and lack the expected prefix.
    for (const Case& c : {Case{"not JSON", "<html>维护中</html>", 200}, Case{"empty body", "", 200},
                          Case{"server error", "{}", 500}, Case{"not found", "{}", 404}}) {
        server.set_feed_body(c.body, c.status);
        try {
            client.check();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const UpdateError& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("无法读取版本信息：")))
                << c.name << ": " << e.what();
            // Some cause has to follow the prefix.
            EXPECT_GT(e.message().size(), QStringLiteral("无法读取版本信息：").size()) << c.name;
        }
    }
    // Nothing listens on port 1.
    TempDir other;
    const IncrementalUpdateClient refused =
        testing::make_client(other, QStringLiteral("https://127.0.0.1:1/latest.json"));
    try {
        refused.check();
        ADD_FAILURE() << "refused connection: no error";
    } catch (const UpdateError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("无法读取版本信息："))) << e.what();
    }
}

// The configuration decides before any request is sent.
TEST_F(UpdateCheck, ConfigurationGatesTheRequest) {
    // A feed that would yield a release, so an empty result can only come from the configuration.
    server.set_feed(base_feed());
    struct Case {
        const char* name;
        QString feed_url;
        // Laid over the settings make_client writes. In the last case a null replaces the feed
        // address itself, which differs from an empty text.
        Json overrides;
        bool expect_release;
        QString error;
    };
    const QString on_localhost = server.feed_url(QStringLiteral("localhost"));
    const std::vector<Case> cases = {
        {"switched off", server.feed_url(), {{"enabled", false}}, false, {}},
        {"http feed", QString(server.feed_url()).replace(0, 5, QStringLiteral("http")),
         Json::object(), false, QStringLiteral("更新地址必须使用 HTTPS。")},
        {"feed host outside the list", on_localhost, Json::object(), false,
         QStringLiteral("更新地址不属于允许的腾讯云/CDN 域名。")},
        {"feed address missing",
         QString(),
         {{"feed_url", nullptr}},
         false,
         QStringLiteral("更新地址必须使用 HTTPS。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // The server is shared by the cases, so each compares against its own starting count. An
        // unchanged total shows that neither building the client nor check() sent a request.
        const int before = server.request_total();
        const IncrementalUpdateClient client = testing::make_client(d, c.feed_url, c.overrides);
        std::optional<UpdateRelease> release;
        QString error;
        try {
            release = client.check();
        } catch (const UpdateError& e) {
            error = e.message();
        }
        // When updates are switched off, check() returns quietly: no release and no error text.
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(release.has_value(), c.expect_release);
        EXPECT_EQ(server.request_total(), before);
    }
}

// An empty or blank list allows any https host; a listed host matches regardless of case and
// surrounding blanks.
TEST_F(UpdateCheck, AllowedHostsAdmitTheFeedAndPackageHost) {
    Json feed = base_feed();
    feed["deltas"]["1000005"]["url"] =
        json::str(server.url(QStringLiteral("/pkg/a.zip"), QStringLiteral("localhost")));
    server.set_feed(feed);
    for (const Json& allowed :
         {Json::array(), Json::array({"", " "}), Json::array({" LocalHost "})}) {
        TempDir d;
        const auto release = testing::make_client(d, server.feed_url(QStringLiteral("localhost")),
                                                  {{"allowed_hosts", allowed}})
                                 .check();
        ASSERT_TRUE(release) << allowed.dump();
        EXPECT_EQ(release->version_code, 1000009);
    }
    // Three lists with one feed request each; the count starts at zero because the server is new
    // for this test.
    EXPECT_EQ(server.request_count(FakeUpdateServer::FEED_PATH), 3);
}

}  // namespace
}  // namespace chenglan
