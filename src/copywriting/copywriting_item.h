#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "support/json_io.h"
#include "support/text.h"

namespace chenglan {

// One caption/topic pair of a copywriting pool, optionally bound to an account and/or a media file.
struct CopywritingItem {
    QString caption;
    QString topic;
    QString account;
    QString video;
    QString source = QStringLiteral("批量导入");

    // Only items with a caption or a topic take part in anything.
    bool usable() const { return !caption.trimmed().isEmpty() || !topic.trimmed().isEmpty(); }
    bool bound() const { return !account.trimmed().isEmpty() || !video.trimmed().isEmpty(); }

    Json to_json() const;
    static CopywritingItem from_json(const Json& map);
    bool operator==(const CopywritingItem& o) const;
};

// A workbook row as the assignment sees it.
struct CopywritingTarget {
    QString account;
    QString video;  // media path
};

constexpr unsigned COPYWRITING_SHUFFLE_SEED = 20260805u;

bool _matches_constraint(const CopywritingItem& item, const CopywritingTarget& target);

// How unbound items are dealt out to the targets ("copywriting_strategy").
enum class CopywritingStrategy {
    Cycle,            // "顺序循环"
    RandomNoRepeat,   // "随机不重复（不足时循环）"
    PerAccountCycle,  // "按账号分别循环"
};
QString copywriting_strategy_text(CopywritingStrategy strategy);
// An unknown or empty text deals in order (Cycle).
CopywritingStrategy copywriting_strategy_from_text(const QString& text);

// One entry per target: a copy of an item, or nothing (std::nullopt-like: empty optional).
QList<std::optional<CopywritingItem>> assign_copywriting_items(
    const QList<CopywritingItem>& items, const QList<CopywritingTarget>& targets,
    CopywritingStrategy strategy = CopywritingStrategy::Cycle);

}  // namespace chenglan
