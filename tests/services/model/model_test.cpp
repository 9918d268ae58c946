/*
 * Checks how proxy passwords are sealed for storage, how account and proxy records turn into JSON
 * rows and back, and how the stored Chinese words map to enum values. The sealing tests run
 * against a private key folder: the fixture points XDG_CONFIG_HOME into a temporary directory
 * before a test and restores the variable afterwards, so order matters only inside a test. Forged
 * blobs are built with libsodium directly, which lets a test put bytes inside a valid box that no
 * text would produce. The record tests fill sample records and compare them after a trip through
 * JSON text.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <QFile>
#include <QRegularExpression>

#include "platform/secret_key_store.h"
#include "services/model/account.h"
#include "services/model/protected_secret.h"
#include "services/model/proxy_endpoint.h"
#include "services/model/task_modes.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::testing::TempDir;

namespace {

// This message is complete and compared for equality, whereas kDecrypt ends in a colon and is
// followed by a varying reason, so it is matched only as a beginning.
const QString kNoPrefix = QStringLiteral("代理密码不是受保护格式，请在代理设置中重新填写。");
const QString kDecrypt = QStringLiteral("代理密码无法由当前 Windows 用户解密：");

// Each test gets its own user: a fresh configuration folder, and so a fresh key.
class ProtectedSecret : public ::testing::Test {
  protected:
    // qgetenv returns an empty array both for an unset variable and for an empty one, so the flag
    // is saved beside the value. The save must come before become_user, which overwrites the
    // variable.
    void SetUp() override {
        had_xdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        saved_xdg_ = qgetenv("XDG_CONFIG_HOME");
        become_user("user");
    }
    // Restores the environment for later tests in the same process. An originally unset variable
    // is removed again, because setting it to an empty value would be a different state.
    void TearDown() override {
        if (had_xdg_) {
            qputenv("XDG_CONFIG_HOME", saved_xdg_);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
    }
    // The same name gives the same folder for the life of the test, so a test can switch to
    // another user and come back to the first one's key.
    void become_user(const QString& name) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.file(name)));
    }
    // The message of the error `f` throws, or "" when it throws none.
    template <typename F>
    static QString error_of(F f) {
        // Only Error is caught; another exception type escapes and fails the test. An Error with
        // an empty message cannot be told from no error, which is why callers look for a definite
        // beginning.
        try {
            f();
        } catch (const Error& e) {
            return e.message();
        }
        return QString();
    }
    // A blob boxed under this user's key, as protect_local_secret would store `bytes`.
    static QString box(const QByteArray& bytes) {
        const QByteArray key = platform::user_secret_key();
        // Layout is nonce, then authentication tag, then ciphertext. With libsodium's 24-byte
        // nonce and 16-byte tag, a 10-byte input gives a 50-byte blob. The size is cast to int
        // before the addition so that it matches QByteArray's signed sizes.
        QByteArray blob(int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + bytes.size(),
                        0);
        auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
        randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
        // The easy form writes the tag and ciphertext together, starting right after the nonce.
        // The nonce has to be filled first, since it is both an input here and stored for the
        // opener.
        crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(bytes.constData()),
                              quint64(bytes.size()), nonce,
                              reinterpret_cast<const unsigned char*>(key.constData()));
        return QStringLiteral("dpapi:") + QString::fromLatin1(blob.toBase64());
    }

    TempDir dir_;
    QByteArray saved_xdg_;
    bool had_xdg_ = false;
};

}  // namespace

// The samples aim at places where text handling tends to lose data: characters outside the 16-bit
// range, a leading byte order mark, NULs at both ends, noncharacters, and a replacement character
// that is legitimate input. The 10000 repeated characters take 30000 bytes in UTF-8.
TEST_F(ProtectedSecret, RoundTripsAnyText) {
    const QString cases[] = {
        QStringLiteral("密码"),
        QStringLiteral("🔐🙂"),
        QStringLiteral("Pa55 w0rd!@#$%^&*()_+-=[]{};':\",./<>?\\|`~ 中文"),
        QString(10000, QChar(u'密')),
        QStringLiteral("\uFEFF以字节序标记开头"),
        QString(QChar(0)) + QStringLiteral("nul inside") + QChar(0),
        QStringLiteral("\uFFFD already a replacement character"),
        QStringLiteral("noncharacters \uFDD0 \uFFFE"),
        QStringLiteral("[{\"name\":\"a1\",\"value\":\"x\"}]"),
    };
    for (const QString& text : cases) {
        const QString stored = protect_local_secret(text);
        EXPECT_TRUE(stored.startsWith(QStringLiteral("dpapi:"))) << stored.toStdString();
        EXPECT_FALSE(stored.contains(text));
        // The failure note is limited to 40 characters so that the long sample does not flood the
        // log.
        EXPECT_EQ(unprotect_local_secret(stored), text) << text.left(40).toStdString();
    }
}

// Equal passwords must not be recognisable as equal in the configuration file. The pattern also
// pins the stored form to one line of standard Base64 with at most two padding characters, and
// both values still open to the same text.
TEST_F(ProtectedSecret, SameTextProtectsDifferentlyEachTime) {
    const QString a = protect_local_secret(QStringLiteral("secret"));
    const QString b = protect_local_secret(QStringLiteral("secret"));
    EXPECT_NE(a, b);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^dpapi:[A-Za-z0-9+/]+={0,2}$")).match(a).hasMatch());
    EXPECT_EQ(unprotect_local_secret(a), unprotect_local_secret(b));
}

// QString compares null and empty as equal, so this accepts either form as the result. What
// matters is that no prefix or blob is produced for an empty password.
TEST_F(ProtectedSecret, EmptyStaysEmpty) {
    EXPECT_EQ(protect_local_secret(QString()), QString());
    EXPECT_EQ(protect_local_secret(QStringLiteral("")), QString());
    EXPECT_EQ(unprotect_local_secret(QString()), QString());
}

// The table separates two failures: text lacking the exact prefix gets the message asking for the
// password again, while text with the prefix whose payload cannot be opened gets the decryption
// message. Prefix matching is case-sensitive and allows no leading blank.
TEST_F(ProtectedSecret, RejectsWhatItCannotOpen) {
    const QString good = protect_local_secret(QStringLiteral("hunter2"));
    // Six is the length of "dpapi:".
    const QString payload = good.mid(6);
    QString flipped = good;
    // Swaps one Base64 letter for another, so the payload still decodes. Index 20 is payload index
    // 14, whose bits fall in decoded bytes 10 and 11; in the layout made by box() that is inside
    // the nonce, so authentication fails.
    flipped[20] = flipped[20] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const struct {
        const char* name;
        QString stored;
        QString message_start;
    } cases[] = {
        {"plain text", QStringLiteral("hunter2"), kNoPrefix},
        {"prefix in other case", QStringLiteral("DPAPI:") + payload, kNoPrefix},
        {"blank before prefix", QStringLiteral(" ") + good, kNoPrefix},
        {"prefix only", QStringLiteral("dpapi:"), kDecrypt},
        {"not Base64", QStringLiteral("dpapi:不是Base64!"), kDecrypt},
        {"Base64 with a stray character", QStringLiteral("dpapi:*") + payload, kDecrypt},
        {"Base64 cut short", good.left(good.size() - 3), kDecrypt},
        {"trailing newline", good + QStringLiteral("\n"), kDecrypt},
        {"too short for a blob", QStringLiteral("dpapi:AAAA"), kDecrypt},
        {"altered blob", flipped, kDecrypt},
        {"not UTF-8 inside", box(QByteArray("\xff\xfe bad \xc0\x80", 10)), kDecrypt},
        {"surrogate encoded in UTF-8", box(QByteArray("\xed\xa0\x80")), kDecrypt},
        {"cut inside a character", box(QByteArray("ok\xe5\xaf")), kDecrypt},
    };
    // The last three rows pass authentication because box() uses the real key, so only the check
    // of the decrypted bytes can reject them. The row "dpapi:AAAA" decodes to three bytes, fewer
    // than a nonce and tag need.
    for (const auto& c : cases) {
        const QString message = error_of([&] { unprotect_local_secret(c.stored); });
        // A call that throws nothing yields "", which fails this check too.
        EXPECT_TRUE(message.startsWith(c.message_start)) << c.name << ": " << message.toStdString();
        if (c.message_start == kNoPrefix) {
            EXPECT_EQ(message, kNoPrefix) << c.name;
        }
        // The error is shown to an operator, so it must not repeat the password, even when the
        // stored value was the plain password itself.
        EXPECT_FALSE(message.contains(QStringLiteral("hunter2"))) << c.name;
    }
}

// Returning to the first user and opening the value again shows that the key persists in its
// folder and that the failed attempt left it usable.
TEST_F(ProtectedSecret, AnotherUsersValueCannotBeRead) {
    const QString stored = protect_local_secret(QStringLiteral("hunter2"));
    become_user("someone-else");
    const QString message = error_of([&] { unprotect_local_secret(stored); });
    EXPECT_TRUE(message.startsWith(kDecrypt)) << message.toStdString();
    become_user("user");
    EXPECT_EQ(unprotect_local_secret(stored), QStringLiteral("hunter2"));
}

// A damaged key must be reported, not silently regenerated: a new key would let protecting work
// again but make earlier stored secrets unreadable for good. The value is sealed before the
// damage, so the second failure comes from the key and not from the value.
TEST_F(ProtectedSecret, BrokenKeyFileFailsBothWaysWithoutBeingReplaced) {
    const QString stored = protect_local_secret(QStringLiteral("hunter2"));
    QFile key(platform::user_secret_key_path());
    ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
    key.write("short");
    // Closing flushes the five bytes to disk, so the calls below read the damaged file.
    key.close();
    EXPECT_TRUE(error_of([] {
                    protect_local_secret(QStringLiteral("x"));
                }).startsWith(QStringLiteral("代理密码无法写入 Windows 安全存储：")));
    EXPECT_TRUE(error_of([&] { unprotect_local_secret(stored); }).startsWith(kDecrypt));
    EXPECT_EQ(chenglan::testing::read_file(platform::user_secret_key_path()), QByteArray("short"));
}

namespace {

template <typename Record>
QStringList keys_of(const Record& r) {
    // The row is kept in a variable because items() refers to the object it walks; a temporary
    // would be destroyed before the loop used it.
    const Json row = r.to_json();
    QStringList keys;
    for (const auto& item : row.items()) keys << QString::fromStdString(item.key());
    return keys;
}

// Values differ from the defaults where EmptyRowGivesDefaults states one, so a field dropped in
// writing or reading shows up as a difference. The fractional created_at makes a writer that trims
// digits visible.
Account sample_account() {
    Account a = Account::make(QStringLiteral("小号一"), QStringLiteral("未分组"),
                              QStringLiteral("/apps/矩阵/账号文件夹/小号一"), 12555);
    a.xhs_id = QStringLiteral("95012345678");
    a.status = QStringLiteral("登录正常");
    a.created_at = 1716000000.123456789;
    a.status_detail = QStringLiteral("说明");
    a.proxy_id = QStringLiteral("0123456789abcdef0123456789abcdef");
    a.followers = QStringLiteral("1.2万");
    a.cookie_secret = QStringLiteral("dpapi:AAAA");
    return a;
}

// As in sample_account, enabled, status, auth_mode and the numbers are set away from their
// defaults. proxy_id is not assigned here and stays as construction leaves it.
ProxyEndpoint sample_proxy() {
    ProxyEndpoint p;
    p.name = QStringLiteral("上海一号");
    p.protocol = QStringLiteral("socks5");
    p.host = QStringLiteral("proxy.example");
    p.port = 1080;
    p.auth_mode = QStringLiteral("username_password");
    p.username = QStringLiteral("u");
    p.password_secret = QStringLiteral("dpapi:BBBB");
    p.expected_ip = QStringLiteral("203.0.113.7");
    p.region = QStringLiteral("上海");
    p.enabled = false;
    p.status = QStringLiteral("连接正常");
    p.status_detail = QStringLiteral("ok");
    p.last_ip = QStringLiteral("203.0.113.7");
    p.detected_city = QStringLiteral("上海");
    p.detected_region = QStringLiteral("上海市");
    p.detected_country = QStringLiteral("中国");
    p.expires_at = QStringLiteral("2030-01-01T00:00:00Z");
    p.latency_ms = 321;
    p.last_checked = 1716000000.5;
    p.local_public_ip = QStringLiteral("198.51.100.1");
    p.validated_fingerprint = QStringLiteral("fp");
    return p;
}

}  // namespace

// The expected orders are not alphabetical, so a JSON type that sorts its keys would fail here. A
// new field in a record has to be added to these lists at its place.
TEST(Records, RowsKeepTheDeclaredFieldOrder) {
    EXPECT_EQ(keys_of(sample_account()),
              QStringList({"name", "group", "profile_dir", "port", "xhs_id", "status", "created_at",
                           "status_detail", "proxy_id", "followers", "cookie_secret"}));
    EXPECT_EQ(keys_of(sample_proxy()), QStringList({"name",
                                                    "protocol",
                                                    "host",
                                                    "port",
                                                    "auth_mode",
                                                    "username",
                                                    "password_secret",
                                                    "expected_ip",
                                                    "region",
                                                    "enabled",
                                                    "status",
                                                    "status_detail",
                                                    "last_ip",
                                                    "detected_city",
                                                    "detected_region",
                                                    "detected_country",
                                                    "expires_at",
                                                    "latency_ms",
                                                    "last_checked",
                                                    "local_public_ip",
                                                    "validated_fingerprint",
                                                    "proxy_id"}));
}

// Through the file's text, as a row travels to the configuration file and to a worker.
TEST(Records, RowWrittenAndReadBackIsTheSameRecord) {
    // Both text layouts are tried for the account, since whitespace must not affect what is read.
    const Account a = sample_account();
    EXPECT_EQ(Account::from_json(json::parse(json::dump_pretty(a.to_json()))), a);
    EXPECT_EQ(Account::from_json(json::parse(json::dump_compact(a.to_json()))), a);
    const ProxyEndpoint p = sample_proxy();
    EXPECT_EQ(ProxyEndpoint::from_json(json::parse(json::dump_pretty(p.to_json()))), p);
}

// An absent key falls back to the default instead of raising an error, so rows lacking newer
// fields still load.
TEST(Records, EmptyRowGivesDefaults) {
    const Account a = Account::from_json(Json::object());
    EXPECT_EQ(a.status, QStringLiteral("等待登录"));
    EXPECT_EQ(a.port, 0);
    EXPECT_TRUE(a.xhs_id.isEmpty() && a.proxy_id.isEmpty() && a.cookie_secret.isEmpty());

    const ProxyEndpoint p = ProxyEndpoint::from_json(Json::object());
    EXPECT_EQ(p.status, QStringLiteral("待检测"));
    EXPECT_EQ(p.auth_mode, QStringLiteral("ip_whitelist"));
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.latency_ms, 0);
    EXPECT_EQ(p.last_checked, 0.0);
    const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    EXPECT_TRUE(hex32.match(p.proxy_id).hasMatch()) << p.proxy_id.toStdString();
    // A row without an id gets a newly generated one on each read, so two such rows do not end up
    // sharing an identity.
    EXPECT_NE(ProxyEndpoint::from_json(Json::object()).proxy_id, p.proxy_id);
    // Version 4: the thirteenth digit is 4.
    EXPECT_EQ(p.proxy_id[12], QLatin1Char('4'));
}

// The words stored in files and shown in the window map to one value each and back; texts the
// program does not know are told apart from known ones.
TEST(DomainWords, EveryWordMapsToItsValueAndBack) {
    const std::pair<PublishMode, const char*> modes[] = {{PublishMode::Immediate, "立即发布"},
                                                         {PublishMode::Scheduled, "定时发布"},
                                                         {PublishMode::Monitored, "监控发布"}};
    for (const auto& [mode, word] : modes) {
        EXPECT_EQ(publish_mode_text(mode), QString::fromUtf8(word));
        // The word is padded with blanks on purpose: reading a publish mode trims the text first.
        EXPECT_EQ(publish_mode_from_text(QStringLiteral(" %1 ").arg(QString::fromUtf8(word))),
                  mode);
    }
    EXPECT_EQ(publish_mode_from_text(QStringLiteral("稍后发布")), std::nullopt);
    EXPECT_EQ(publish_mode_from_text(QString()), std::nullopt);

    EXPECT_EQ(account_rotation_from_text(QStringLiteral("间隔发布")), AccountRotation::Interval);
    // Rotation has no "unknown" result. Anything but the exact word for interval, including its
    // first half or an empty text, reads as sequential.
    for (const char* other : {"顺序发布", "", "间隔"}) {
        EXPECT_EQ(account_rotation_from_text(QString::fromUtf8(other)), AccountRotation::Sequential);
    }
    EXPECT_EQ(account_rotation_text(AccountRotation::Interval), QStringLiteral("间隔发布"));
    EXPECT_EQ(account_rotation_text(AccountRotation::Sequential), QStringLiteral("顺序发布"));

    const std::pair<RunState, const char*> states[] = {
        {RunState::NotStarted, "未开始"}, {RunState::Queued, "排队中"},
        {RunState::Running, "执行中"},    {RunState::Paused, "已暂停"},
        {RunState::Stopped, "已停止"},    {RunState::Completed, "已完成"},
        {RunState::Failed, "异常"},       {RunState::DailyLimit, "今日已达上限"}};
    for (const auto& [state, word] : states) {
        EXPECT_EQ(run_state_text(state), QString::fromUtf8(word));
        EXPECT_EQ(run_state_from_text(QString::fromUtf8(word)), state);
    }
    // A near synonym of the running state is unknown, not guessed.
    EXPECT_EQ(run_state_from_text(QStringLiteral("运行")), std::nullopt);

    // An empty mode counts as the whitelist mode, and matching ignores case and surrounding
    // blanks, while an unknown word gives no value, so callers can tell a missing setting from a
    // bad one.
    const struct {
        const char* text;
        std::optional<ProxyAuthMode> mode;
    } auth[] = {{"ip_whitelist", ProxyAuthMode::IpWhitelist},
                {"", ProxyAuthMode::IpWhitelist},
                {" Username_Password ", ProxyAuthMode::UsernamePassword},
                {"token", std::nullopt}};
    for (const auto& c : auth) {
        EXPECT_EQ(proxy_auth_mode_from_text(QString::fromUtf8(c.text)), c.mode) << c.text;
    }
    ProxyEndpoint p;
    EXPECT_EQ(p.auth_mode, QStringLiteral("ip_whitelist"));
    EXPECT_FALSE(p.uses_credentials());
    // The field holds raw text, so uses_credentials() has to apply the same case-insensitive
    // reading as the parser above.
    p.auth_mode = QStringLiteral("USERNAME_PASSWORD");
    EXPECT_TRUE(p.uses_credentials());
}
