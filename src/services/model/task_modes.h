#pragma once

#include <QString>
#include <optional>

// The words a task and its run are described by. Each has one mapping to and from the text the
// task settings, the configuration file and the window use; inside the program they are types.
namespace chenglan {

// When a task's rows are published ("publish_mode").
enum class PublishMode {
    Immediate,  // "立即发布"
    Scheduled,  // "定时发布": each row at its own time slot
    Monitored,  // "监控发布"
};
QString publish_mode_text(PublishMode mode);
// The trimmed text's mode; none for an unknown text.
std::optional<PublishMode> publish_mode_from_text(const QString& text);

// How the accounts of one task take turns ("account_publish_mode", a batch's "mode").
enum class AccountRotation {
    Sequential,  // "顺序发布": each account publishes its share, then the next
    Interval,    // "间隔发布": a few rows per account per turn, then the next account
};
QString account_rotation_text(AccountRotation rotation);
// "间隔发布" is Interval; every other text is Sequential.
AccountRotation account_rotation_from_text(const QString& text);

// Where an account task stands in the window's queue.
enum class RunState {
    NotStarted,  // "未开始"
    Queued,      // "排队中"
    Running,     // "执行中"
    Paused,      // "已暂停"
    Stopped,     // "已停止"
    Completed,   // "已完成"
    Failed,      // "异常"
    DailyLimit,  // "今日已达上限"
};
QString run_state_text(RunState state);
std::optional<RunState> run_state_from_text(const QString& text);

}  // namespace chenglan
