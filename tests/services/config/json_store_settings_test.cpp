/*
 * Checks how the settings part of the store cleans, refuses and replaces values, both when a
 * setter is called and when a config file with odd content is read. A test writes a file or calls
 * a setter, then looks at the outcome through the getter, a newly opened store or the file itself;
 * the new store shows that a value reached the disk and not just memory. XDG_CONFIG_HOME points
 * into the fixture's folder during each test, so keys are not made in the user's real
 * configuration. Refused calls must leave the document as it was.
 */
#include "product/origins.h"
#include "product/ai_providers.h"
#include "store_fixture.h"

namespace chenglan::testing {
namespace {

// API keys are protected with a per-user key kept under XDG_CONFIG_HOME.
class SettingsTest : public StoreTest {
protected:
    void SetUp() override {
        // The old value has to be read before it is overwritten. qgetenv gives an empty array for
        // an unset variable as well as for an empty one, so the flag is needed to tell the two
        // apart when the value is put back.
        saved_xdg_ = qgetenv("XDG_CONFIG_HOME");
        had_xdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", folder(QStringLiteral("xdg")).toLocal8Bit());
    }
    void TearDown() override {
        // A variable that did not exist before is removed again; putting back an empty value would
        // leave later tests in this process with a different environment.
        if (had_xdg_) {
            qputenv("XDG_CONFIG_HOME", saved_xdg_);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
    }

private:
    QByteArray saved_xdg_;
    bool had_xdg_ = false;
};

TEST_F(SettingsTest, WorkersAndWindowMode) {
    auto store = open();
    // The worker count is held to 1 through 24: 0 and -5 are raised to 1, 25 is lowered to 24 and
    // 7 passes unchanged. Getter and file must agree, so the limit applies to what is stored and
    // not just to what is read.
    const struct {
        int given;
        int stored;
    } cases[] = {{0, 1}, {-5, 1}, {7, 7}, {25, 24}};
    for (const auto& c : cases) {
        store->settings().set_max_workers(c.given);
        EXPECT_EQ(store->settings().max_workers(), c.stored) << c.given;
        EXPECT_EQ(file_doc()["settings"]["max_workers"], c.stored) << c.given;
    }
    // Written through one store and read through another, so the answer has to come from the file.
    store->settings().set_headless(false);
    EXPECT_FALSE(open()->settings().headless());
}

TEST_F(SettingsTest, WebsiteAddressFallsBackToTheDefault) {
    // A blank address counts as none and gives the default. Blanks around a real address are cut
    // off, and its path is kept.
    write_config(QByteArray(R"({"settings": {"website_url": "  "}})"));
    EXPECT_EQ(open()->settings().website_url(), origins::default_website_url());
    write_config(QByteArray(R"({"settings": {"website_url": " https://example.org/x "}})"));
    EXPECT_EQ(open()->settings().website_url(), QStringLiteral("https://example.org/x"));
}

// ---- managed proxy service ----

TEST_F(SettingsTest, ProxyServiceDefaults) {
    // The enabled flag is absent here and means on. The two texts are blank, which is treated like
    // absent, so both take their defaults.
    write_config(
        QByteArray(R"({"settings": {"proxy_service_url": " ", "managed_proxy_username": " "}})"));
    const ProxyServiceConfig c = open()->settings().proxy_service_config();
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.url, origins::default_proxy_service_url());
    EXPECT_EQ(c.managed_username, QStringLiteral("relaypool7788"));
}

TEST_F(SettingsTest, ProxyServiceAddressRules) {
    const QString https_only =
        QStringLiteral("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。");
    const struct {
        const char* given;
        const char* stored;  // nullptr: refused with `message`
        QString message;
    } cases[] = {
        {" https://auth.example.org/// ", "https://auth.example.org", {}},
        {"http://localhost:9000/", "http://localhost:9000", {}},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000", {}},
        {"http://[::1]:9000", "http://[::1]:9000", {}},
        {"  /  ", nullptr, QStringLiteral("请填写代理授权服务地址。")},
        {"http://auth.example.org", nullptr, https_only},
        {"http://127.0.0.1.example.org", nullptr, https_only},
        {"http://127.0.0.1@example.org", nullptr, https_only},
        {"ftp://127.0.0.1", nullptr, https_only},
        {"auth.example.org", nullptr, https_only},
    };
    auto store = open();
    for (const auto& c : cases) {
        // Taken anew for each row, because accepted rows change the document and a refused row
        // must leave it exactly as the row before did.
        const Json before = store->document();
        const QString message = error_of([&] {
            store->settings().set_proxy_service_config(false, QString::fromUtf8(c.given),
                                                       QStringLiteral(" 池 "));
        });
        if (c.stored) {
            EXPECT_EQ(message, QString()) << c.given;
            // Read through a new store, so the cleaned address, the trimmed name and the
            // switched-off flag are all known to be in the file.
            const ProxyServiceConfig saved = open()->settings().proxy_service_config();
            EXPECT_FALSE(saved.enabled);
            EXPECT_EQ(saved.url, QString::fromUtf8(c.stored)) << c.given;
            EXPECT_EQ(saved.managed_username, QStringLiteral("池"));
        } else {
            EXPECT_EQ(message, c.message) << c.given;
            EXPECT_EQ(store->document(), before) << c.given;
        }
    }
    // An empty user name is not refused. It brings back the default in place of the name saved by
    // the rows above.
    store->settings().set_proxy_service_config(true, QStringLiteral("https://a.example.org"),
                                               QString());
    EXPECT_EQ(store->settings().proxy_service_config().managed_username,
              QStringLiteral("relaypool7788"));
}

// ---- AI copywriting ----

TEST_F(SettingsTest, AiConfigFallsBackToThePresets) {
    // The chosen provider's entry is a string instead of an object, and the other entry has an
    // address but a blank model. Reading must cope with both and fill each gap from the preset by
    // itself.
    write_config(QByteArray(R"({"settings": {"ai_copywriting": {"provider": "doubao",
        "providers": {"qwen": {"api_base": "https://q.example.org", "model": " "}, "doubao": "broken"}}}})"));
    auto store = open();
    const AiProviderPreset* doubao = find_ai_provider_preset(QStringLiteral("doubao"));
    const AiProviderPreset* qwen = find_ai_provider_preset(QStringLiteral("qwen"));
    // Both pointers are dereferenced below, so a missing preset has to end the test here.
    ASSERT_TRUE(doubao && qwen);

    // Without a provider name the stored choice is used. The answer tells whether a key is saved
    // but leaves the key itself out unless it is asked for.
    const Json stored = store->settings().ai_copywriting_config();
    EXPECT_EQ(stored["provider"], "doubao");
    EXPECT_EQ(qs(stored["provider_label"]), doubao->label);
    EXPECT_EQ(qs(stored["api_base"]), doubao->api_base);
    EXPECT_EQ(qs(stored["model"]), doubao->models.first());
    EXPECT_EQ(stored["api_key_saved"], false);
    EXPECT_FALSE(stored.contains("api_key"));

    // The name is trimmed and matched without regard to case. The address comes from the file and
    // the model, being blank there, from the preset.
    const Json q = store->settings().ai_copywriting_config(QStringLiteral(" QWEN "));
    EXPECT_EQ(q["provider"], "qwen");
    EXPECT_EQ(q["api_base"], "https://q.example.org");
    EXPECT_EQ(qs(q["model"]), qwen->models.first());

    // An unknown name leads to deepseek, not to the stored choice doubao.
    EXPECT_EQ(store->settings().ai_copywriting_config(QStringLiteral("openai"))["provider"],
              "deepseek");
    // When the key is asked for, the field is present even with nothing saved, and is then empty.
    EXPECT_EQ(store->settings().ai_copywriting_config(QString(), true)["api_key"], "");
}

TEST_F(SettingsTest, AiKeyIsStoredProtectedAndKeptUntilCleared) {
    const QByteArray plain = "sk-明文-0123456789abcdef";
    auto store = open();
    const Json answer = store->settings().set_ai_copywriting_config(
        QStringLiteral(" Qwen "), QStringLiteral("https://q.example.org/v1/"),
        QStringLiteral(" qwen-max "), QString::fromUtf8(" " + plain + " "));
    EXPECT_EQ(answer["provider"], "qwen");
    EXPECT_EQ(answer["api_base"], "https://q.example.org/v1");
    EXPECT_EQ(answer["model"], "qwen-max");
    EXPECT_EQ(answer["api_key_saved"], true);
    EXPECT_FALSE(answer.contains("api_key"));

    const QByteArray bytes = file_bytes();
    // The ASCII tail is searched for separately: if the writer escaped the Chinese characters, a
    // search for the whole key would find nothing even with the key in plain sight.
    EXPECT_FALSE(bytes.contains(plain));
    EXPECT_FALSE(bytes.contains("0123456789abcdef"));
    const Json entry = file_doc()["settings"]["ai_copywriting"]["providers"]["qwen"];
    EXPECT_TRUE(qs(entry["api_key_protected"]).startsWith(QStringLiteral("dpapi:")));
    EXPECT_EQ(file_doc()["settings"]["ai_copywriting"]["provider"], "qwen");

    // A fresh store (a restart) reads it back.
    EXPECT_EQ(open()->settings().ai_copywriting_config(QStringLiteral("qwen"), true)["api_key"],
              plain.toStdString());

    const struct {
        std::optional<QString> key;
        bool clear;
        bool saved_after;
    } steps[] = {
        {std::nullopt, false, true},
        {QStringLiteral("   "), false, true},
        {QStringLiteral("sk-new"), true, false},  // clearing wins over a given key
    };
    for (const auto& s : steps) {
        store->settings().set_ai_copywriting_config(QStringLiteral("qwen"),
                                                    QStringLiteral("https://q.example.org"),
                                                    QStringLiteral("qwen-plus"), s.key, s.clear);
        const Json c = store->settings().ai_copywriting_config(QStringLiteral("qwen"), true);
        EXPECT_EQ(c["api_key_saved"], s.saved_after);
        EXPECT_EQ(c["api_key"], s.saved_after ? plain.toStdString() : std::string());
    }
    // Clearing takes the field out of the entry instead of leaving an empty text behind.
    EXPECT_FALSE(file_doc()["settings"]["ai_copywriting"]["providers"]["qwen"].contains(
        "api_key_protected"));
}

TEST_F(SettingsTest, AiSettingsThatAreRefused) {
    const QString https_only = QStringLiteral("正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。");
    const struct {
        const char* provider;
        const char* base;
        const char* model;
        QString message;
    } cases[] = {
        {"openai", "https://a.example.org", "m",
         QStringLiteral("请选择 DeepSeek、通义千问或豆包。")},
        {"deepseek", " / ", "m", QStringLiteral("请填写 API 地址。")},
        {"deepseek", "https://a.example.org", "  ", QStringLiteral("请选择或填写模型名称。")},
        {"deepseek", "http://a.example.org", "m", https_only},
        {"deepseek", "http://10.0.0.1:8000", "m", https_only},
    };
    auto store = open();
    // A valid entry with its own key is saved first, so a refused call that stored any part of its
    // input, such as sk-2, would show as a difference.
    store->settings().set_ai_copywriting_config(QStringLiteral("deepseek"),
                                                QStringLiteral("https://d.example.org"),
                                                QStringLiteral("m0"), QStringLiteral("sk-1"));
    const QByteArray file_before = file_bytes();
    const Json before = store->document();
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] {
                      store->settings().set_ai_copywriting_config(
                          QString::fromUtf8(c.provider), QString::fromUtf8(c.base),
                          QString::fromUtf8(c.model), QStringLiteral("sk-2"));
                  }),
                  c.message)
            << c.provider << " " << c.base;
    }
    EXPECT_EQ(store->document(), before);
    EXPECT_EQ(file_bytes(), file_before);
}

TEST_F(SettingsTest, AiOnThisComputerMayUseHttp) {
    auto store = open();
    // The model is not taken from a preset list, and the key is left out; neither stops the save.
    const Json answer = store->settings().set_ai_copywriting_config(
        QStringLiteral("deepseek"), QStringLiteral("http://127.0.0.1:8000/"),
        QStringLiteral("local"));
    EXPECT_EQ(answer["api_base"], "http://127.0.0.1:8000");
    EXPECT_EQ(file_doc()["settings"]["ai_copywriting"]["providers"]["deepseek"]["api_base"],
              "http://127.0.0.1:8000");
}

TEST_F(SettingsTest, AKeyThatCannotBeProtectedChangesNothing) {
    auto store = open();
    // Gives the file some content to compare with before the failing call.
    store->settings().set_headless(false);
    const QByteArray file_before = file_bytes();
    // A file where the key's folder should be: the per-user key cannot be made.
    write_file(folder(QStringLiteral("xdg/chenglan-matrix")), "not a folder");
    const QString message = error_of([&] {
        store->settings().set_ai_copywriting_config(QStringLiteral("deepseek"),
                                                    QStringLiteral("https://d.example.org"),
                                                    QStringLiteral("m"), QStringLiteral("sk-1"));
    });
    // Only the start of the message is fixed; the cause that follows the colon is left open.
    EXPECT_TRUE(message.startsWith(QStringLiteral("代理密码无法写入 Windows 安全存储：")))
        << message.toStdString();
    EXPECT_EQ(file_bytes(), file_before);
    // The document in memory must not keep the new address either, so the preset's address is
    // still given.
    EXPECT_EQ(store->settings().ai_copywriting_config()["api_base"], "https://api.deepseek.com");
}

}  // namespace
}  // namespace chenglan::testing
