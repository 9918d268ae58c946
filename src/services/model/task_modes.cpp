/*
 * Translates the task enums to and from their display words through one table per enum. Both
 * directions read the same table, so a word is changed in one place; text stored earlier with the
 * old word would then no longer match.
 */
#include "services/model/task_modes.h"

#include <utility>

namespace chenglan {

namespace {

// Compares exactly, including spaces and case; callers that want tolerance trim first.
template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::pair<Enum, const char*> (&table)[N], const QString& text) {
    for (const auto& [value, word] : table) {
        if (text == QString::fromUtf8(word)) return value;
    }
    return std::nullopt;
}

template <typename Enum, std::size_t N>
QString word_of(const std::pair<Enum, const char*> (&table)[N], Enum value) {
    for (const auto& [v, word] : table) {
        if (v == value) return QString::fromUtf8(word);
    }
    // Reached when a value has no row in its table, so a new enumerator needs a row or it shows as
    // empty text.
    return QString();
}

const std::pair<PublishMode, const char*> kPublishModes[] = {
    {PublishMode::Immediate, "立即发布"},
    {PublishMode::Scheduled, "定时发布"},
    {PublishMode::Monitored, "监控发布"},
};

const std::pair<AccountRotation, const char*> kRotations[] = {
    {AccountRotation::Sequential, "顺序发布"},
    {AccountRotation::Interval, "间隔发布"},
};

const std::pair<RunState, const char*> kRunStates[] = {
    {RunState::NotStarted, "未开始"}, {RunState::Queued, "排队中"},
    {RunState::Running, "执行中"},    {RunState::Paused, "已暂停"},
    {RunState::Stopped, "已停止"},    {RunState::Completed, "已完成"},
    {RunState::Failed, "异常"},       {RunState::DailyLimit, "今日已达上限"},
};

}  // namespace

QString publish_mode_text(PublishMode mode) { return word_of(kPublishModes, mode); }

// Trims, unlike the two other parsers below.
std::optional<PublishMode> publish_mode_from_text(const QString& text) {
    return lookup(kPublishModes, text.trimmed());
}

QString account_rotation_text(AccountRotation rotation) { return word_of(kRotations, rotation); }

// Never fails: "间隔发布" with a trailing space does not match and so yields Sequential.
AccountRotation account_rotation_from_text(const QString& text) {
    return lookup(kRotations, text).value_or(AccountRotation::Sequential);
}

QString run_state_text(RunState state) { return word_of(kRunStates, state); }

// An unknown text gives none, leaving the choice of a default to the caller.
std::optional<RunState> run_state_from_text(const QString& text) {
    return lookup(kRunStates, text);
}

}  // namespace chenglan
