// The update configuration file and the address rule; no network.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include "update_client/sha256_file.h"
#include "update_test_env.h"

namespace chenglan {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

QString config_path(const TempDir& dir) {
    return dir.file(QStringLiteral("assets/update_config.json"));
}

// Turns the outcome of f into one comparable string: the message of an UpdateError, or the marker
// "<no error>" when f returns normally. The marker keeps success apart from any real message.
// Exceptions of other types are not caught here and reach the calling test.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const UpdateError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

TEST(UpdateConfig, MissingFileIsCreatedWithTheSixDefaults) {
    TempDir dir;
    // Constructing the client is what creates the file, so this has to come before the read below.
    const IncrementalUpdateClient client(config_path(dir), testing::OWN_VERSION, testing::OWN_CODE);
    const QByteArray written = read_file(config_path(dir));
    // The comparison is byte for byte, so the key order, the two-space indent and the absence of a
    // newline after the closing brace all count.
    EXPECT_EQ(written,
              "{\n"
              "  \"enabled\": true,\n"
              "  \"product\": \"chenglan-matrix\",\n"
              "  \"feed_url\": \"https://update.chenglan.example/downloads/updates/chenglan-matrix/"
              "latest.json\",\n"
              "  \"allowed_hosts\": [\n"
              "    \"update.chenglan.example\"\n"
              "  ],\n"
              "  \"strict_delta_only\": true,\n"
              "  \"auto_check\": true\n"
              "}");
    EXPECT_TRUE(client.enabled());
    EXPECT_TRUE(client.auto_check());
    EXPECT_EQ(client.config(), IncrementalUpdateClient::default_config());
}

// The file's keys win, unknown keys stay, and the file is never rewritten.
TEST(UpdateConfig, ExistingFileIsLaidOverTheDefaultsAndLeftAlone) {
    TempDir dir;
    // The text overrides one default, adds a key the defaults lack, and omits "enabled", which
    // must then come from the defaults.
    const QByteArray original = "{\"auto_check\": false, \"channel\": \"测试\"}";
    write_file(config_path(dir), original);
    const IncrementalUpdateClient client(config_path(dir), testing::OWN_VERSION, testing::OWN_CODE);
    EXPECT_FALSE(client.auto_check());
    EXPECT_TRUE(client.enabled());
    Json expected = IncrementalUpdateClient::default_config();
    expected["auto_check"] = false;
    expected["channel"] = "测试";
    EXPECT_EQ(client.config(), expected);
    // The original sits on one line, unlike the indented text written for a missing file, so a
    // rewrite in that layout would show up here.
    EXPECT_EQ(read_file(config_path(dir)), original);
}

// Two kinds of damage are told apart: text that does not parse, whose message goes on after the
// colon, and valid JSON whose top level is an array or a string instead of an object.
TEST(UpdateConfig, DamagedFilesFailTheClient) {
    struct Case {
        QByteArray content;
        QString expected_prefix;
    };
    const Case cases[] = {
        {"{\"enabled\": tru", QStringLiteral("更新配置读取失败：")},
        {"", QStringLiteral("更新配置读取失败：")},
        {"[1, 2]", QStringLiteral("更新配置格式错误。")},
        {"\"text\"", QStringLiteral("更新配置格式错误。")},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(config_path(dir), c.content);
        const QString error = error_of([&] {
            IncrementalUpdateClient(config_path(dir), testing::OWN_VERSION, testing::OWN_CODE);
        });
        EXPECT_TRUE(error.startsWith(c.expected_prefix))
            << c.content.constData() << " → " << error.toStdString();
        // A damaged file must stay as it was found and not be replaced by the defaults.
        EXPECT_EQ(read_file(config_path(dir)), c.content);
    }
}

TEST(UpdateConfig, AddressRule) {
    const QString https = QStringLiteral("更新地址必须使用 HTTPS。");
    const QString host = QStringLiteral("更新地址不属于允许的腾讯云/CDN 域名。");
    const QString ok;
    struct Case {
        const char* url;
        // Held as Json and not as a list, so that the last case can pass a bare string. That must
        // refuse the host and not act like an empty list, which admits any HTTPS host.
        Json allowed;
        QString expected;
    };
    const Json vendor = Json::array({"update.chenglan.example"});
    // The scheme is judged before the host: plain http with an empty list still gets the HTTPS
    // message. Hosts are compared whole and without regard to case, so the allowed name does not
    // count as a prefix of a longer host, as user information before "@", or in the path. List
    // entries are trimmed, and a list of blanks acts as an empty one.
    const Case cases[] = {
        {"https://update.chenglan.example/a.json", vendor, ok},
        {"HTTPS://UPDATE.Chenglan.Example/a.json", vendor, ok},
        {"http://update.chenglan.example/a.json", vendor, https},
        {"ftp://update.chenglan.example/a.json", vendor, https},
        {"update.chenglan.example/a.json", vendor, https},
        {"", vendor, https},
        {"http://any.example/a.json", Json::array(), https},
        {"https://cdn.other.example/a.zip", vendor, host},
        {"https://update.chenglan.example.evil.example/a.zip", vendor, host},
        {"https://update.chenglan.example@evil.example/a.zip", vendor, host},
        {"https://evil.example/update.chenglan.example", vendor, host},
        {"https://cdn.other.example/a.zip", Json::array(), ok},
        {"https://cdn.other.example/a.zip", Json::array({"", "  "}), ok},
        {"https://cdn.other.example/a.zip", Json::array({" CDN.Other.Example "}), ok},
        {"https://cdn.other.example/a.zip", "update.chenglan.example", host},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The feed host x.example is on none of the lists. That does not disturb the cases,
        // because the client is built outside error_of and the check below gets its own URL.
        const IncrementalUpdateClient client = testing::make_client(
            dir, QStringLiteral("https://x.example/"), {{"allowed_hosts", c.allowed}});
        const QString error = error_of([&] { client.check_address(QString::fromUtf8(c.url)); });
        EXPECT_EQ(error, c.expected.isEmpty() ? QStringLiteral("<no error>") : c.expected)
            << c.url << " allowed " << c.allowed.dump();
    }
}

TEST(Sha256File, MatchesTheSystemToolAcrossPieceBoundaries) {
    TempDir dir;
    struct Case {
        const char* name;
        qint64 size;
    };
    // The last size is 2 * 1048576 + 17 = 2097169 bytes, which ends 17 bytes past a 1 MiB
    // boundary; the one before it ends exactly on one.
    for (const Case c : {Case{"empty", 0}, Case{"abc", 3}, Case{"one-piece", 1048576},
                         Case{"pieces", 2 * 1048576 + 17}}) {
        QByteArray bytes(int(c.size), '\0');
        if (c.size == 3)
            bytes = "abc";
        else
            for (char& b : bytes) b = char(QRandomGenerator::global()->bounded(256));
        const QString path = dir.file(QString::fromLatin1(c.name));
        write_file(path, bytes);
        QProcess tool;
        tool.start(QStringLiteral("sha256sum"), {path});
        // Also stops the test when sha256sum cannot be started, since waitForFinished then returns
        // false.
        ASSERT_TRUE(tool.waitForFinished(30000));
        // The tool prints 64 lowercase hex digits and then the file name, which left(64) cuts off.
        // The comparison is case-sensitive, so sha256_file must return lowercase too.
        const QString expected = QString::fromLatin1(tool.readAllStandardOutput().left(64));
        EXPECT_EQ(sha256_file(path), expected) << c.name;
    }
    // The file "abc" is still there from the loop, as dir outlives it. The fixed digest checks the
    // result without relying on the tool.
    EXPECT_EQ(sha256_file(dir.file(QStringLiteral("abc"))),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_THROW(sha256_file(dir.file(QStringLiteral("missing"))), UpdateError);
}

}  // namespace
}  // namespace chenglan
