#pragma once

#include <QString>
#include <optional>
#include <vector>

// The journal of an update (assets/update_journal.json): written before the updater changes
// anything, so that an updater ended half-way (a power loss, a kill) leaves what the next run
// or the next program start needs to finish the update or undo it.
namespace chenglan::updater {

// One change to an installed file. Paths are relative to the install folder.
struct JournalStep {
    QString path;
    QString staged;  // the verified new file in the work folder; empty for a deletion
    QString sha256;  // of the new file; empty for a deletion
    QString backup;  // the installed file's copy; empty when there was no file
};

enum class JournalState {
    Preparing,    // nothing installed has changed; unpacking, staging, backing up
    Replacing,    // every staged file and backup is on the disk; the steps are being made
    RollingBack,  // the update failed; the steps are being undone
};

struct UpdateJournal {
    JournalState state = JournalState::Preparing;
    QString package;      // absolute
    QString backup_dir;   // relative
    QString launch_path;  // relative
    std::vector<JournalStep> steps;
};

QString journal_path(const QString& install_dir);
// Where the journal is written before it takes its name.
QString journal_temp_path(const QString& install_dir);
// Durable when it returns: written under a temporary name, flushed, renamed, folder flushed.
void write_journal(const QString& install_dir, const UpdateJournal& journal);
// None when there is no journal; UpdateApplyError when it cannot be read.
std::optional<UpdateJournal> read_journal(const QString& install_dir);
void remove_journal(const QString& install_dir);

}  // namespace chenglan::updater
