#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "copywriting/copywriting_item.h"
#include "support/error.h"
#include "support/json_io.h"

namespace chenglan {

// One provider's connection as the settings store hands it out (key revealed).
struct AiModelConfig {
    QString provider;
    QString api_key;
    QString api_base;
    QString model;

    // From the map of JsonStore::ai_copywriting_config(provider, true).
    static AiModelConfig from_json(const Json& config);
};

// What to write; the same for every provider of a distributed run.
struct AiGenerationParams {
    QString theme;
    QString audience;
    QString tone;
    int count = 1;
    int length = 100;  // maximum caption length in characters
    int topic_count = 3;
    QString required_words;
    QString forbidden_words;
    QString custom_prompt;
    std::optional<QStringList> video_names;  // one item per file, tied to it by name
    int timeout = 120;                       // seconds, at least 15
    // Test seam: the exact connect and read time-out in milliseconds, bypassing the floor.
    std::optional<int> _timeout_ms;
};

// (completed, total); called from the generating threads.
using AiProgressCallback = std::function<void(int completed, int total)>;

// The chat-completions address of a base address.
QString ai_chat_url(const QString& api_base);

// One provider, in batches of at most 10 items; the result is in material order.
QList<CopywritingItem> generate_ai_copywriting(const AiModelConfig& config,
                                               const AiGenerationParams& params,
                                               const AiProgressCallback& progress = {});

// ---- internals, exposed for tests ----

// The final path components of the non-blank names, in order.
QStringList _ai_file_names(const QStringList& names);
// Split at runs of ",", "，", "、" and white space; no empty pieces.
QStringList _ai_split_words(const QString& text);
QString _ai_prompt(const AiGenerationParams& params, int batch_count, int start_number,
                   const QStringList& batch_files);
// The text of choices[0].message.content, trimmed.
QString _ai_answer_content(const Json& answer);
// The JSON object in a content text ({items: …} for a bare list).
Json _ai_read_content_json(const QString& content);

struct AiCleanRules {
    int length = 100;
    int topic_count = 3;
    QStringList required_words;
    QStringList forbidden_words;
    QString source;
};
QList<CopywritingItem> _ai_clean_items(const Json& items, const AiCleanRules& rules);
// The cleaned items of one chat reply; an Error with the operator's message when the reply is
// refused, unreadable, an error or holds no content.
QList<CopywritingItem> _ai_items_of_reply(int status, const QByteArray& reply, const QString& label,
                                          const AiCleanRules& rules);
// Ties each item to one of the batch's file names (same length lists not required).
void _ai_match_files(QList<CopywritingItem>& items, const QStringList& batch_files);
// Removes the key from a text that is about to leave the generation.
QString _ai_scrub_secret(QString text, const QString& secret);

}  // namespace chenglan
