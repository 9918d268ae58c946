/*
 * Converts pool items to and from JSON and deals them out to the rows of a task. Assignment first
 * splits the usable items into bound and free ones. Each target then takes a bound item that fits
 * it, and only if none fits does the chosen strategy pick from the pool. The result has one entry
 * per target, in target order, so callers can match them by index.
 */
#include "copywriting/copywriting_item.h"

#include <QFileInfo>
#include <QHash>
#include <random>

namespace chenglan {

Json CopywritingItem::to_json() const {
    return Json{{"caption", text::utf8(caption)}, {"topic", text::utf8(topic)},
                {"account", text::utf8(account)}, {"video", text::utf8(video)},
                {"source", text::utf8(source)}};
}

CopywritingItem CopywritingItem::from_json(const Json& map) {
    CopywritingItem item;
    item.caption = json::get_string(map, "caption");
    item.topic = json::get_string(map, "topic");
    item.account = json::get_string(map, "account");
    item.video = json::get_string(map, "video");
    // The item's initial source is passed as the fallback for this key.
    item.source = json::get_string(map, "source", item.source);
    return item;
}

// Compares the raw text, untrimmed, and includes the source, so equal captions loaded from two
// differently named files are not equal.
bool CopywritingItem::operator==(const CopywritingItem& o) const {
    return caption == o.caption && topic == o.topic && account == o.account && video == o.video &&
           source == o.source;
}

// The name part of a path written with either separator; a folder's own name for a folder.
static QString file_name_part(const QString& path) {
    QString p = path;
    // Backslashes become slashes so that Windows paths split on every system. Trailing slashes are
    // then cut because QFileInfo::fileName() is empty for a path ending in one.
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (p.endsWith(QLatin1Char('/'))) p.chop(1);
    return QFileInfo(p).fileName();
}

// An empty binding matches anything, and when both are set both must hold. Accounts compare
// case-sensitively, videos by file name only and ignoring case: "clip.MP4" fits
// "D:\media\Clip.mp4".
bool _matches_constraint(const CopywritingItem& item, const CopywritingTarget& target) {
    const QString account = item.account.trimmed();
    if (!account.isEmpty() && account != target.account.trimmed()) return false;
    const QString video = item.video.trimmed();
    if (video.isEmpty()) return true;
    return file_name_part(video).toCaseFolded() ==
           file_name_part(target.video.trimmed()).toCaseFolded();
}

QString copywriting_strategy_text(CopywritingStrategy strategy) {
    switch (strategy) {
        case CopywritingStrategy::Cycle:
            return QStringLiteral("顺序循环");
        case CopywritingStrategy::RandomNoRepeat:
            return QStringLiteral("随机不重复（不足时循环）");
        case CopywritingStrategy::PerAccountCycle:
            return QStringLiteral("按账号分别循环");
    }
    return QStringLiteral("顺序循环");
}

CopywritingStrategy copywriting_strategy_from_text(const QString& text) {
    // Cycle is left out of the loop because it is the result for every text that matches neither
    // of these.
    for (CopywritingStrategy s : {CopywritingStrategy::RandomNoRepeat,
                                  CopywritingStrategy::PerAccountCycle}) {
        if (text == copywriting_strategy_text(s)) return s;
    }
    return CopywritingStrategy::Cycle;
}

QList<std::optional<CopywritingItem>> assign_copywriting_items(
    const QList<CopywritingItem>& items, const QList<CopywritingTarget>& targets,
    CopywritingStrategy strategy) {
    QList<CopywritingItem> usable, free_items, bound_items;
    for (const CopywritingItem& item : items) {
        if (!item.usable()) continue;
        usable.append(item);
        (item.bound() ? bound_items : free_items).append(item);
    }
    QList<std::optional<CopywritingItem>> entries;
    if (usable.isEmpty()) {
        for (int i = 0; i < targets.size(); ++i) entries.append(std::nullopt);
        return entries;
    }
    // If every usable item is bound, the pool is all of them, whatever their binding. This also
    // keeps the pool non-empty, which the modulo operations below rely on.
    const QList<CopywritingItem>& pool = free_items.isEmpty() ? usable : free_items;

    // Fisher-Yates over mt19937, whose output the standard fixes: the same pool always gives the
    // same order on every system.
    QList<CopywritingItem> shuffled = pool;
    std::mt19937 rng(COPYWRITING_SHUFFLE_SEED);
    for (int i = int(shuffled.size()) - 1; i > 0; --i) shuffled.swapItemsAt(i, int(rng() % unsigned(i + 1)));

    const bool random = strategy == CopywritingStrategy::RandomNoRepeat;
    const bool per_account = strategy == CopywritingStrategy::PerAccountCycle;
    QHash<QString, int> per_account_count;
    int global_count = 0;
    for (int i = 0; i < targets.size(); ++i) {
        // Holds pointers into bound_items, so that list must not change while targets are being
        // served.
        QList<const CopywritingItem*> fitting;
        for (const CopywritingItem& item : bound_items) {
            if (_matches_constraint(item, targets[i])) fitting.append(&item);
        }
        if (!fitting.isEmpty()) {
            // Rotates by the target's position, not by a count of matches: with two fitting items,
            // targets 0 and 2 both get the first.
            entries.append(*fitting[i % fitting.size()]);
        } else if (random) {
            // Also indexed by target position, so a target served by a bound item passes over its
            // place in the shuffled order. With three items, target 3 starts the order again.
            entries.append(shuffled[i % shuffled.size()]);
        } else if (per_account) {
            // A new account starts at 0, so each account walks the pool from its first item:
            // targets A, B, A get items 0, 0, 1.
            int& c = per_account_count[targets[i].account.trimmed()];
            entries.append(pool[c % pool.size()]);
            ++c;
        } else {
            entries.append(pool[global_count % pool.size()]);
            // Advances only when the pool is used, so targets served by bound items do not consume
            // a turn.
            ++global_count;
        }
    }
    return entries;
}

}  // namespace chenglan
