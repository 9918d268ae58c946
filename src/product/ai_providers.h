#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace chenglan {

// One AI provider the program ships settings for; the stored provider entries override the
// address and the model.
struct AiProviderPreset {
    QString id;          // stored in the configuration file
    QString label;       // full name of the service
    QString short_name;  // what settings, wizard and status texts call it
    QString api_base;    // default base address
    QStringList models;  // the first is the default
};

// In display order; every provider list on screen follows it.
const QList<AiProviderPreset>& ai_provider_presets();

// The preset with exactly this id, or nullptr.
const AiProviderPreset* find_ai_provider_preset(const QString& id);

}  // namespace chenglan
