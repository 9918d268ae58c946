/*
 * Edits the AI settings of one provider at a time and checks them with a real one-item generation.
 * The provider combo box drives the other fields: a change reloads model, address and key state
 * from the store. A test saves first, reads the settings back together with the key and hands them
 * to a worker, whose signals update the status line and the button. Typed key text goes to the
 * store through save(), and the field is emptied afterwards.
 */
#include "app/ai_settings_box.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/ai_copywriting_worker.h"
#include "app/background_thread.h"
#include "app/dialogs.h"
#include "app/styled_button.h"
#include "product/ai_providers.h"
#include "services/config/json_store.h"
#include "support/error.h"

namespace chenglan {

AiSettingsBox::AiSettingsBox(JsonStore& store, QWidget* parent)
    : QGroupBox(QStringLiteral("AI 文案接口"), parent), store_(store) {
    auto* form = new QFormLayout(this);
    provider_ = new QComboBox;
    for (const AiProviderPreset& preset : ai_provider_presets()) {
        // The id travels as item data and is what the store is asked with; the short name is only
        // for display.
        provider_->addItem(preset.short_name, preset.id);
    }
    model_ = new QComboBox;
    // Being editable lets the operator enter a model that the preset doesn't list, and lets a
    // stored one of that sort be shown again.
    model_->setEditable(true);
    model_->setMinimumContentsLength(24);
    // The width follows the minimum contents length, so a long model name doesn't stretch the
    // form.
    model_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    address_ = new QLineEdit;
    key_ = new QLineEdit;
    key_->setEchoMode(QLineEdit::Password);
    status_ = new QLabel;
    status_->setWordWrap(true);
    save_button_ = styled_button(QStringLiteral("保存 AI 设置"), "primary");
    test_button_ = styled_button(QStringLiteral("测试接口"));
    clear_button_ = styled_button(QStringLiteral("清除密钥"), "danger");

    form->addRow(QStringLiteral("AI 平台"), provider_);
    form->addRow(QStringLiteral("模型"), model_);
    form->addRow(QStringLiteral("API 地址"), address_);
    form->addRow(QStringLiteral("API Key"), key_);
    form->addRow(QString(), status_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(save_button_);
    buttons->addWidget(test_button_);
    buttons->addWidget(clear_button_);
    buttons->addStretch(1);
    form->addRow(QString(), buttons);

    // This has to be connected before the stored provider is selected below, because that
    // selection relies on the signal to fill the fields.
    connect(provider_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { fill_for_provider(provider_id()); });
    connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
    connect(test_button_, &QPushButton::clicked, this, &AiSettingsBox::test);
    connect(clear_button_, &QPushButton::clicked, this, &AiSettingsBox::clear_key);

    const QString stored = json::get_string(store_.settings().ai_copywriting_config(), "provider");
    const int index = provider_->findData(stored);
    // Adding the first item already made index 0 current, so selecting it again emits no change
    // and the fields are filled by hand. The same branch takes an unknown provider, for which
    // findData() gives -1. A stored provider at index 2 goes through the signal instead.
    if (index > 0) {
        provider_->setCurrentIndex(index);  // fills through the change signal
    } else {
        provider_->setCurrentIndex(0);
        fill_for_provider(provider_id());
    }
}

QString AiSettingsBox::provider_id() const {
    return provider_->currentData().toString();
}
QString AiSettingsBox::short_name() const {
    return provider_->currentText();
}

void AiSettingsBox::show_key_state(bool saved) {
    key_->clear();
    key_->setPlaceholderText(saved ? QStringLiteral("密钥已安全保存；留空继续使用")
                                   : QStringLiteral("请输入 API Key"));
}

void AiSettingsBox::fill_for_provider(const QString& provider) {
    const AiProviderPreset* preset = find_ai_provider_preset(provider);
    // An id without a preset leaves all fields as they are.
    if (!preset) return;
    const Json config = store_.settings().ai_copywriting_config(provider);
    // Clearing and refilling the list changes the edit text, so the wanted model is set after
    // both. In an editable combo box setCurrentText() also accepts a name that isn't in the list.
    model_->clear();
    model_->addItems(preset->models);
    const QString model = json::get_string(config, "model").trimmed();
    // A provider without a stored model gets the preset's first one; value(0) gives an empty text
    // rather than failing if the preset lists none.
    model_->setCurrentText(model.isEmpty() ? preset->models.value(0) : model);
    const QString base = json::get_string(config, "api_base").trimmed();
    address_->setText(base.isEmpty() ? preset->api_base : base);
    const bool saved = json::get_bool(config, "api_key_saved", false);
    show_key_state(saved);
    status_->setText(
        preset->short_name + QStringLiteral("：") +
        (saved ? QStringLiteral("已配置，可参与生成") : QStringLiteral("尚未保存 API Key")));
}

bool AiSettingsBox::save(bool show_message) {
    Json saved;
    try {
        // An untouched key field is passed as an empty text, unlike the nullopt in clear_key();
        // its placeholder tells the operator that leaving it empty keeps the saved key.
        saved = store_.settings().set_ai_copywriting_config(provider_id(), address_->text(),
                                                            model_->currentText(), key_->text());
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("AI 接口设置无效"), e.message());
        // The fields are still as typed at this point, so the operator can correct them and save
        // again.
        return false;
    }
    const bool has_key = json::get_bool(saved, "api_key_saved", false);
    show_key_state(has_key);
    status_->setText(
        QStringLiteral("已保存：%1 / %2；").arg(short_name(), model_->currentText().trimmed()) +
        (has_key ? QStringLiteral("API Key 已加密保存在本机。")
                 : QStringLiteral("尚未保存 API Key。")));
    if (show_message) dialogs::information(this, QStringLiteral("保存成功"), status_->text());
    return true;
}

void AiSettingsBox::clear_key() {
    try {
        // The nullopt carries no new key and the last argument asks for the removal. Address and
        // model are submitted as they stand on screen, including edits not saved before.
        store_.settings().set_ai_copywriting_config(provider_id(), address_->text(),
                                                    model_->currentText(), std::nullopt, true);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("清除失败"), e.message());
    }
    // This runs after a refusal too, so the fields return to what the store holds and unsaved
    // edits are replaced.
    fill_for_provider(provider_id());
}

bool AiSettingsBox::test_running() const {
    return worker_ && worker_->isRunning();
}

void AiSettingsBox::test() {
    if (test_running()) return;
    // Saving first makes the test use what is on screen. A refused save has already shown its
    // warning, so the test just ends; `false` leaves out the success message.
    if (!save(false)) return;
    // Only this read asks for the key itself; fill_for_provider() gets by with the flag that says
    // whether one is saved.
    const Json config = store_.settings().ai_copywriting_config(provider_id(), true);
    if (json::get_string(config, "api_key").trimmed().isEmpty()) {
        dialogs::warning(this, QStringLiteral("尚未配置 API Key"),
                         QStringLiteral("请填写并保存 API Key 后再测试。"));
        return;
    }
    AiWorkerParameters parameters;
    // The worker gets no list of model configurations below, so it runs on this one model.
    parameters.model = AiModelConfig::from_json(config);
    parameters.generation.theme = QStringLiteral("小红书接口连通测试");
    parameters.generation.audience = QStringLiteral("小红书创作者");
    parameters.generation.tone = QStringLiteral("简洁直接");
    // One item with one topic keeps the test request small.
    parameters.generation.count = 1;
    parameters.generation.length = 50;
    parameters.generation.topic_count = 1;
    test_button_->setText(QStringLiteral("正在测试…"));
    test_button_->setEnabled(false);
    worker_ = new AiCopywritingWorker(parameters, this);
    connect(worker_, &AiCopywritingWorker::succeeded, this,
            [this](const QList<CopywritingItem>& items) {
                restore_test_button();
                status_->setText(QStringLiteral("接口测试成功，已收到真实模型响应。"));
                // An empty result still counts as a working connection; the sample text is then
                // blank.
                dialogs::information(this, QStringLiteral("AI 接口可用"),
                                     QStringLiteral("连接成功。\n\n示例文案：") +
                                         (items.isEmpty() ? QString() : items.first().caption));
            });
    connect(worker_, &AiCopywritingWorker::failed, this, [this](const QString& message) {
        restore_test_button();
        status_->setText(QStringLiteral("接口测试失败，请检查密钥、模型、余额和 API 地址。"));
        dialogs::warning(this, QStringLiteral("AI 接口测试失败"), message);
    });
    // The result handlers have usually restored the button already; doing it again at the thread's
    // end sets the same text and state, and covers an end without a result.
    connect(worker_, &QThread::finished, this, &AiSettingsBox::restore_test_button);
    connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
    worker_->start();
}

void AiSettingsBox::restore_test_button() {
    test_button_->setText(QStringLiteral("测试接口"));
    test_button_->setEnabled(true);
}

// Call this before the box is destroyed during a test: the worker is its child, and a QThread must
// not be deleted while it runs.
void AiSettingsBox::stop_threads() {
    stop_background_thread(worker_);
}

}  // namespace chenglan
