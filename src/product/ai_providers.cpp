/*
 * Keeps the built-in AI provider settings in one constant list and finds entries in it by id. The
 * lookup walks that same list, so an entry added there is found without further code.
 */
#include "product/ai_providers.h"

namespace chenglan {

const QList<AiProviderPreset>& ai_provider_presets() {
    // Built on the first call and kept until the program ends, so references and pointers into it
    // stay valid.
    static const QList<AiProviderPreset> presets = {
        {QStringLiteral("deepseek"),
         QStringLiteral("DeepSeek API"),
         QStringLiteral("DeepSeek"),
         QStringLiteral("https://api.deepseek.com"),
         {QStringLiteral("deepseek-v4-flash"), QStringLiteral("deepseek-v4-pro")}},
        {QStringLiteral("qwen"),
         QStringLiteral("阿里云百炼·通义千问"),
         QStringLiteral("通义千问"),
         QStringLiteral("https://dashscope.aliyuncs.com/compatible-mode/v1"),
         {QStringLiteral("qwen-flash"), QStringLiteral("qwen-plus"), QStringLiteral("qwen-max")}},
        {QStringLiteral("doubao"),
         QStringLiteral("豆包 API（火山方舟）"),
         QStringLiteral("豆包"),
         QStringLiteral("https://ark.cn-beijing.volces.com/api/v3"),
         {QStringLiteral("doubao-seed-2-0-mini-260428")}},
    };
    return presets;
}

const AiProviderPreset* find_ai_provider_preset(const QString& id) {
    for (const AiProviderPreset& p : ai_provider_presets()) {
        // The match is case-sensitive: "Qwen" finds nothing.
        if (p.id == id) return &p;
    }
    return nullptr;
}

}  // namespace chenglan
