/*
 * Creates, reads and edits the workbooks that hold publishing tasks. A new task runs from
 * scan_videos through distribute and plan_rows, which settle the rows in memory, to generate,
 * which writes the file last. Reading streams the sheet through TaskRowBuilder into TaskRow
 * objects. The edits keep one order: refuse Excel's owner files, make sure the workbook exists,
 * take the lock beside it, read the sheet under that lock, change cells, save. Row 1 holds the
 * headers, so the stable index callers use is the sheet row minus 2.
 */
#include "services/tasks/task_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUuid>
#include <algorithm>
#include <cmath>

#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "services/model/task_modes.h"
#include "support/error.h"
#include "support/text.h"
#include "xlsx/cell_ref.h"
#include "xlsx/data_validation.h"
#include "xlsx/number_format.h"
#include "xlsx/sheet_loader.h"
#include "xlsx/workbook_editor.h"
#include "xlsx/workbook_reader.h"
#include "xlsx/workbook_writer.h"

namespace chenglan {

const QString TASK_SHEET_TITLE = QStringLiteral("小红书发布任务");

const QString ACCOUNT_NAME_HEADER = QStringLiteral("小红书昵称");
const QString MEDIA_PATH_HEADER = QStringLiteral("视频/图片路径(必填)");
const QString CAPTION_HEADER = QStringLiteral("视频/图片描述");
const QString TITLE_HEADER = QStringLiteral("视频/图片标题");
const QString TOPIC_HEADER = QStringLiteral("视频/图片话题");
const QString PK_COVER_HEADER = QStringLiteral("PK封面");
const QString COLLECTION_HEADER = QStringLiteral("加入合集");
const QString LOCATION_HEADER = QStringLiteral("添加地点");
const QString GROUP_CHAT_HEADER = QStringLiteral("添加群聊");
const QString DECLARATION_HEADER = QStringLiteral("声明原创");
const QString PUBLISH_TIME_HEADER = QStringLiteral("发布时间");
const QString PUBLISH_TYPE_HEADER = QStringLiteral("发布类型");
// The column order of a generated workbook. Account and media must stay first and second:
// plan_rows fills them by position and TaskRowBuilder expects media in column 2. The list stands
// below the names it is made of because globals of one file are initialised from top to bottom.
const QStringList TASK_HEADERS = {ACCOUNT_NAME_HEADER, MEDIA_PATH_HEADER,   CAPTION_HEADER,
                                  TITLE_HEADER,        TOPIC_HEADER,        PK_COVER_HEADER,
                                  COLLECTION_HEADER,   LOCATION_HEADER,     GROUP_CHAT_HEADER,
                                  DECLARATION_HEADER,  PUBLISH_TIME_HEADER, PUBLISH_TYPE_HEADER};

const std::array<double, 13> TASK_COLUMN_WIDTHS = {16, 52, 30, 26, 32, 32, 16,
                                                   22, 42, 24, 28, 34, 24};

// Compared with suffix_of(), so entries are lower case and begin with the dot.
const QStringList VIDEO_EXTENSIONS = {QStringLiteral(".avi"),  QStringLiteral(".m4v"),
                                      QStringLiteral(".mkv"),  QStringLiteral(".mov"),
                                      QStringLiteral(".webm"), QStringLiteral(".mp4")};
const QStringList IMAGE_EXTENSIONS = {QStringLiteral(".gif"), QStringLiteral(".jpg"),
                                      QStringLiteral(".png"), QStringLiteral(".jpeg"),
                                      QStringLiteral(".webp")};

namespace {

const QString kLocalPublish = QStringLiteral("本地发布");

// The five columns a settings edit rewrites in unpublished rows.
const QStringList kControlledHeaders = {CAPTION_HEADER, TOPIC_HEADER, LOCATION_HEADER,
                                        PUBLISH_TIME_HEADER, PUBLISH_TYPE_HEADER};

// The last extension, lower case; a name whose only dot leads it (".mp4") has none.
QString suffix_of(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // A trailing dot gives no suffix either: in "clip." the dot is at 4, the last place.
    if (dot <= 0 || dot == name.size() - 1) return QString();
    return name.mid(dot).toLower();
}

bool is_video(const QString& name) {
    return VIDEO_EXTENSIONS.contains(suffix_of(name));
}
bool is_image(const QString& name) {
    return IMAGE_EXTENSIONS.contains(suffix_of(name));
}

// Sorts without regard to case, by file name or by whole path. The keys are built once up front,
// not in every comparison, and the sort is stable, so entries whose keys are equal keep the order
// they came in.
void sort_by_lower(QStringList& list, bool by_file_name) {
    std::vector<std::pair<QString, QString>> keyed;
    keyed.reserve(size_t(list.size()));
    for (const QString& p : list) {
        keyed.emplace_back((by_file_name ? QFileInfo(p).fileName() : p).toLower(), p);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    list.clear();
    for (auto& k : keyed) list.append(std::move(k.second));
}

// Excel puts a "~$" file beside a workbook it has open. The callers test this first, before a lock
// file is made or anything is read.
void reject_owner_file(const QString& workbook) {
    if (QFileInfo(workbook).fileName().startsWith(QStringLiteral("~$"))) {
        throw Error(QStringLiteral("Excel 临时锁文件不是任务表格。"));
    }
}

// A missing workbook fails with the reader's message before any lock file is made beside it.
void require_workbook_file(const QString& workbook) {
    if (!QFileInfo(workbook).isFile()) xlsx::WorkbookEditor probe(workbook);
}

// The first column whose row-1 text is `header`; 0 when none.
int find_column(const xlsx::Sheet& sheet, const QString& header) {
    // Columns count from 1, which leaves 0 free to mean "not there". The text must match exactly,
    // and the leftmost of several equal headers wins, as in TaskRowBuilder.
    for (int c = 1; c <= sheet.last_used_column(); ++c) {
        if (sheet.cell_text(1, c) == header) return c;
    }
    return 0;
}

// Media paths compared the way the file system compares them.
QString normalise_media_path(const QString& text) {
    QString path = text.trimmed();
    if (path.isEmpty()) return path;
    // mid(1) keeps the separator, so "~/a" becomes the home folder followed by "/a". A form such
    // as "~name" is left as it is. Empty text has already returned unchanged, and callers take
    // that as "no media".
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")) ||
        path.startsWith(QLatin1String("~\\"))) {
        path = QDir::homePath() + path.mid(1);
    }
    return platform::path_compare_key(path);
}

// Builds task rows from a sheet's rows as they are read: row 1 gives the headers, every later
// row with a media cell a task row.
class TaskRowBuilder : public xlsx::RowSink {
  public:
    QList<TaskRow> rows;

    void row(int number, xlsx::Cell* begin, xlsx::Cell* end) override {
        if (number == 1) {
            take_headers(begin, end);
            return;
        }
        // Media is taken by position, column 2. The scan relies on cells arriving in ascending
        // columns: it passes column 1 and then either stands on column 2 or knows that the row has
        // none.
        const xlsx::Cell* media = begin;
        while (media != end && media->column < 2) ++media;
        if (media == end || media->column != 2 || media->text.isEmpty()) return;
        // Starts with an Empty value for each header, so columns the row has no cell for need no
        // further care.
        QVector<TaskValue> values(headers_->size());
        for (xlsx::Cell* cell = begin; cell != end; ++cell) {
            // The table ends at the last cell of row 1; a cell further right has no header and is
            // dropped.
            const int place = cell->column <= int(place_of_column_.size())
                                  ? place_of_column_[size_t(cell->column - 1)]
                                  : -1;
            if (place >= 0) values[place] = {kind_of(*cell), std::move(cell->text)};
        }
        // The index follows the sheet, not the list: task rows at sheet rows 2 and 5 get 0 and 3
        // even when nothing lies between them.
        rows.append(TaskRow(headers_, std::move(values), number - 2, number));
    }

    // Puts the builder back to its starting state, so rows gathered before a restart are not mixed
    // with those read after it. The header list is replaced, not emptied, because rows may share
    // it and it is const.
    void restart() override {
        rows.clear();
        headers_ = std::make_shared<const QVector<QString>>();
        place_of_column_.clear();
    }

  private:
    // One header per column; a header repeated further right keeps the first column, as the
    // edits do, and a column without a header (or named like a hidden key) has none.
    void take_headers(const xlsx::Cell* begin, const xlsx::Cell* end) {
        QVector<QString> headers;
        // Seeded with the hidden keys, which TaskRow::to_json writes itself; a column of that name
        // would clash with them in the JSON object.
        QSet<QString> seen = {QString::fromLatin1(TASK_ROW_INDEX_KEY),
                              QString::fromLatin1(TASK_EXCEL_ROW_KEY)};
        place_of_column_.clear();
        for (const xlsx::Cell* cell = begin; cell != end; ++cell) {
            // Also fills the gap before this cell with −1: headers in columns A and D give 0, −1,
            // −1, 1. Columns must ascend here, as a smaller one would cut the table short.
            place_of_column_.resize(size_t(cell->column), -1);
            if (cell->text.isEmpty() || seen.contains(cell->text)) continue;
            seen.insert(cell->text);
            place_of_column_[size_t(cell->column - 1)] = headers.size();
            headers.append(cell->text);
        }
        headers_ = std::make_shared<const QVector<QString>>(std::move(headers));
    }

    // TaskValue has no kind for dates and errors, so they travel as Text with the wording the
    // reader gave them.
    static TaskValue::Kind kind_of(const xlsx::Cell& cell) {
        switch (cell.kind) {
            case xlsx::CellKind::Empty:
                return TaskValue::Kind::Empty;
            case xlsx::CellKind::Number:
                return TaskValue::Kind::Number;
            case xlsx::CellKind::Boolean:
                return TaskValue::Kind::Boolean;
            case xlsx::CellKind::Text:
            case xlsx::CellKind::DateTime:
            case xlsx::CellKind::Error:
                break;
        }
        return TaskValue::Kind::Text;
    }

    // Starts as an empty list, not as null, so a sheet whose first row is absent can still be
    // read; its rows then have no columns.
    TaskHeaders headers_ = std::make_shared<const QVector<QString>>();
    std::vector<int> place_of_column_;  // column - 1 → place in headers_, -1 for none
};

// Builds one dropdown rule for each list whose header is among the given columns; a missing header
// simply gives no rule. The rule covers row 2 down to TASK_DROPDOWN_LAST_ROW, so rows added by
// hand below the generated ones have the dropdown too.
QList<xlsx::DataValidation> dropdown_rules(const QList<QPair<QString, int>>& header_columns) {
    const struct {
        const QString& header;
        QStringList values;
    } lists[] = {
        {PK_COVER_HEADER, {QStringLiteral("关闭"), QStringLiteral("打开")}},
        {DECLARATION_HEADER, {QStringLiteral("不声明"), QStringLiteral("声明原创")}},
        {PUBLISH_TYPE_HEADER, {kLocalPublish, QStringLiteral("云发布")}},
    };
    QList<xlsx::DataValidation> rules;
    for (const auto& list : lists) {
        for (const auto& [header, column] : header_columns) {
            if (header != list.header) continue;
            // Column 12, for instance, is L, and the range then starts at L2, below the header.
            const QString letter = xlsx::column_name(column);
            xlsx::DataValidation rule = xlsx::DataValidation::list(
                letter + QStringLiteral("2:") + letter + QString::number(TASK_DROPDOWN_LAST_ROW),
                list.values);
            // A blank cell is accepted, while the "stop" style makes Excel refuse any other text
            // than the listed values.
            rule.allow_blank = true;
            rule.error_style = QStringLiteral("stop");
            rule.show_error_message = true;
            rule.error_title = QStringLiteral("无效选项");
            rule.error = QStringLiteral("请从下拉选项中选择。");
            rules.append(rule);
            // One rule per list: a header repeated further right gets none, in line with
            // find_column.
            break;
        }
    }
    return rules;
}

// Replaces every validation of the sheet with the task dropdowns for the headers row 1 holds.
void _apply_dropdowns(xlsx::WorkbookEditor& editor, const xlsx::Sheet& sheet) {
    // The columns are read from the sheet, not from TASK_HEADERS, so the dropdowns land correctly
    // when the operator has moved columns.
    QList<QPair<QString, int>> header_columns;
    for (int c = 1; c <= sheet.last_used_column(); ++c)
        header_columns.append({sheet.cell_text(1, c), c});
    editor.set_data_validations(dropdown_rules(header_columns));
}

void _apply_dropdowns(xlsx::WorkbookWriter& writer, const QStringList& headers) {
    QList<QPair<QString, int>> header_columns;
    for (int i = 0; i < headers.size(); ++i) header_columns.append({headers[i], i + 1});
    for (const xlsx::DataValidation& rule : dropdown_rules(header_columns))
        writer.add_data_validation(rule);
}

// Column numbers found by header in row 1 of an opened workbook.
struct TaskColumns {
    int account = 0;
    int media = 0;
    int publish_time = 0;
};

TaskColumns task_columns(const xlsx::Sheet& sheet) {
    return {find_column(sheet, ACCOUNT_NAME_HEADER), find_column(sheet, MEDIA_PATH_HEADER),
            find_column(sheet, PUBLISH_TIME_HEADER)};
}

QString reserved_device_guard(const QString& name) {
    // Windows opens a device instead of a file for these names, whatever the extension.
    static const QStringList reserved = {
        QStringLiteral("CON"),  QStringLiteral("PRN"),  QStringLiteral("AUX"),
        QStringLiteral("NUL"),  QStringLiteral("COM1"), QStringLiteral("COM2"),
        QStringLiteral("COM3"), QStringLiteral("COM4"), QStringLiteral("COM5"),
        QStringLiteral("COM6"), QStringLiteral("COM7"), QStringLiteral("COM8"),
        QStringLiteral("COM9"), QStringLiteral("LPT1"), QStringLiteral("LPT2"),
        QStringLiteral("LPT3"), QStringLiteral("LPT4"), QStringLiteral("LPT5"),
        QStringLiteral("LPT6"), QStringLiteral("LPT7"), QStringLiteral("LPT8"),
        QStringLiteral("LPT9")};
    // Only the part before the first dot counts: "con.txt" gives "CON" and is returned as
    // "_con.txt".
    const QString base = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    return reserved.contains(base) ? QStringLiteral("_") + name : name;
}

// The name lies in the target's own folder, since a rename cannot cross file systems. The leading
// dot makes task_files() pass it over, process id and UUID keep two writers apart, and cutting the
// base name to 80 characters leaves room for them within the length a file name may have.
QString temp_name_beside(const QString& path) {
    const QFileInfo info(path);
    return info.absoluteDir().filePath(QStringLiteral(".%1.%2.%3.xlsx")
                                           .arg(info.completeBaseName().left(80),
                                                QString::number(QCoreApplication::applicationPid()),
                                                QUuid::createUuid().toString(QUuid::Id128)));
}

// Saves a new workbook under a name nobody may take meanwhile: the name is claimed first, so an
// existing file is never replaced, and readers see the claim or the complete workbook.
void save_new_workbook(const QString& path, const QByteArray& bytes, const QString& task_name) {
    QFile claim(path);
    // NewOnly makes testing for the name and taking it a single step, so of two processes saving
    // the same task one fails here.
    if (!claim.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        // Opening also fails for other reasons, such as a folder without write permission; looking
        // at the path tells the two messages apart.
        if (QFileInfo::exists(path)) {
            throw Error(QStringLiteral("任务“") + task_name +
                        QStringLiteral("”已经存在。请更换任务名称，或先删除原任务。"));
        }
        throw Error(QStringLiteral("无法保存表格文件“%1”：%2")
                        .arg(QFileInfo(path).fileName(), claim.errorString()));
    }
    // Closed before the real content takes its place, because Windows may refuse to replace a file
    // that is still open.
    claim.close();
    QString error;
    if (!platform::write_file_atomic(path, bytes, temp_name_beside(path), &error)) {
        QFile::remove(path);  // only the empty claim made above
        throw Error(
            QStringLiteral("无法保存表格文件“%1”：%2").arg(QFileInfo(path).fileName(), error));
    }
}

}  // namespace

int task_row_index(const TaskRow& row, int fallback) {
    return task_row_index_of(row, fallback);
}

// Counts up to the largest index instead of counting rows: with indices 0 and 3 the total is 4, so
// each index is below the total even when the sheet has gaps. A row without an index of its own
// uses its place in the list.
int task_rows_total(const QList<TaskRow>& rows) {
    if (rows.isEmpty()) return 0;
    int largest = 0;
    for (int i = 0; i < rows.size(); ++i) largest = std::max(largest, task_row_index(rows[i], i));
    return largest + 1;
}

QString task_cell_text(const TaskRow& row, const QString& header) {
    return row.text(header);
}

// Makes a name that can be used as a file name on Windows as well: control and forbidden
// characters turn into "_", so "a/b:c" becomes "a_b_c". Throws when nothing is left.
QString task_file_safe_name(const QString& name) {
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name) {
        safe.append(c.unicode() < 0x20 || forbidden.contains(c) ? QLatin1Char('_') : c);
    }
    // Windows drops dots and spaces at the end of a name. Those at the start go too, and without a
    // leading dot the saved task is not taken by task_files() for a temporary file.
    const auto strip = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('.'); };
    int begin = 0, end = safe.size();
    while (begin < end && strip(safe[begin])) ++begin;
    while (end > begin && strip(safe[end - 1])) --end;
    safe = safe.mid(begin, end - begin);
    if (safe.isEmpty()) throw Error(QStringLiteral("任务名称不能只包含文件名禁用字符。"));
    // Comes after the stripping, which can itself bring out a reserved name: " con" is harmless to
    // the test only until its space is gone.
    return reserved_device_guard(safe);
}

// Gives one process at a time the right to edit a workbook. The lock is a file of its own, so the
// workbook can be replaced while it is held; its name ends in ".lock" and so does not match the
// "*.xlsx" filter of task_files(). Callers keep the returned lock in a local variable until after
// the save.
std::unique_ptr<platform::FileLock> _workbook_edit_lock(const QString& workbook, int timeout_ms) {
    const QFileInfo info(workbook);
    const QString lock_path = info.absoluteFilePath() + QStringLiteral(".lock");
    QDir().mkpath(info.absolutePath());
    {
        // One byte to lock, as systems that lock byte ranges need; the file stays afterwards.
        QFile file(lock_path);
        // Append creates the file when it is missing and leaves the content of an existing one
        // alone, which another process may have locked.
        if (!file.open(QIODevice::Append)) {
            throw Error(QStringLiteral("无法打开任务表格写入锁文件“%1”：%2")
                            .arg(QFileInfo(lock_path).fileName(), file.errorString()));
        }
        if (file.size() == 0) {
            file.write(QByteArray(1, '\0'));
            file.flush();
        }
    }
    auto lock = std::make_unique<platform::FileLock>(lock_path);
    // A shorter timeout from the caller is raised to the minimum.
    const int wait_ms = std::max(timeout_ms, TASK_EDIT_LOCK_MIN_TIMEOUT_MS);
    QElapsedTimer timer;
    timer.start();
    if (!lock->lock(wait_ms)) {
        // A failed lock() means either that the wait ran out or that locking itself failed; the
        // time spent tells which, and only the second case has the lock's own error text.
        if (timer.elapsed() >= wait_ms) {
            throw Error(QStringLiteral("等待任务表格写入锁超时：") + info.fileName());
        }
        throw Error(lock->error());
    }
    return lock;
}

// Creates the task folder when needed. The folder is checked as well as the mkpath result, so a
// constructed service starts with a directory that exists.
TaskService::TaskService(const QString& app_dir, int edit_lock_timeout_ms)
    : task_dir_(QDir(app_dir).filePath(TASK_DIR_NAME)),
      edit_lock_timeout_ms_(edit_lock_timeout_ms) {
    if (!QDir().mkpath(task_dir_) || !QFileInfo(task_dir_).isDir()) {
        throw Error(QStringLiteral("无法创建任务表格目录：") + QDir::toNativeSeparators(task_dir_));
    }
}

QStringList TaskService::task_files() const {
    QStringList files;
    const QDir dir(task_dir_);
    for (const QFileInfo& info :
         dir.entryInfoList({QStringLiteral("*.xlsx")}, QDir::Files | QDir::Hidden)) {
        const QString name = info.fileName();
        // "~$" marks Excel's owner files; a leading dot our own unfinished temporary files.
        if (name.startsWith(QStringLiteral("~$")) || name.startsWith(QLatin1Char('.'))) continue;
        files.append(info.filePath());
    }
    // By file name, regardless of case.
    sort_by_lower(files, true);
    return files;
}

// Returns items in three groups: media files directly in the folder, videos at any depth below it,
// then subfolders that hold images, each such folder being one item. With a.mp4, sub/x/b.mp4 and
// sub/1.jpg the result is a.mp4, sub/x/b.mp4, sub. Each group is sorted by itself, so the order
// does not depend on the file system.
QStringList TaskService::scan_videos(const QString& folder) const {
    const QFileInfo root_info(folder);
    // Blank text is refused by name, so it cannot end up meaning the current directory.
    if (folder.trimmed().isEmpty() || !root_info.isDir()) {
        throw Error(QStringLiteral("素材文件夹不存在。"));
    }
    const QDir root(root_info.absoluteFilePath());
    const QDir::Filters any = QDir::Hidden | QDir::System;
    QStringList top, nested_videos, image_sets;
    for (const QFileInfo& f : root.entryInfoList(QDir::Files | any)) {
        if (is_video(f.fileName()) || is_image(f.fileName())) top.append(f.absoluteFilePath());
    }
    for (const QFileInfo& sub : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | any)) {
        const QString sub_path = sub.absoluteFilePath();
        QDirIterator it(sub_path, QDir::Files | any, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            if (is_video(it.fileName())) nested_videos.append(it.filePath());
        }
        // Looks at direct files only, so images deeper down do not make the subfolder an image
        // set. A subfolder with both videos and images contributes to both groups.
        const QFileInfoList direct = QDir(sub_path).entryInfoList(QDir::Files | any);
        if (std::any_of(direct.begin(), direct.end(),
                        [](const QFileInfo& f) { return is_image(f.fileName()); })) {
            image_sets.append(sub_path);
        }
    }
    sort_by_lower(top, true);
    sort_by_lower(nested_videos, false);
    sort_by_lower(image_sets, false);
    return top + nested_videos + image_sets;
}

// Cuts the items into contiguous shares whose sizes differ by at most one, the first accounts
// taking the remainder. Seven items for three accounts give q = 2 and r = 1, so shares of 3, 2 and
// 2 starting at 0, 3 and 5.
QList<AccountItems> TaskService::distribute(const QStringList& items,
                                            const QStringList& accounts) const {
    // A name given twice would otherwise get two shares that the workbook cannot tell apart.
    QStringList names;
    for (const QString& account : accounts) {
        if (!account.trimmed().isEmpty() && !names.contains(account)) names.append(account);
    }
    // Also keeps k from being zero in the division below.
    if (names.isEmpty()) throw Error(QStringLiteral("至少选择一个账号。"));
    const int k = names.size();
    const int q = items.size() / k;
    const int r = items.size() % k;
    QList<AccountItems> shares;
    int start = 0;
    for (int i = 0; i < k; ++i) {
        const int count = q + (i < r ? 1 : 0);
        // With fewer items than accounts the last shares are empty but stay in the list, so
        // callers must accept an account without items.
        shares.append({names[i], items.mid(start, count)});
        start += count;
    }
    return shares;
}

// Works out the complete text of each row without touching a file, in TASK_HEADERS order. A cell
// is settled in layers: built-in values, then the defaults, then the copywriting entry or the
// timed slot, a later layer replacing an earlier one.
QList<QStringList> TaskService::plan_rows(const QStringList& items, const QStringList& accounts,
                                          const QMap<QString, QString>& defaults,
                                          const Json& settings,
                                          const QList<CopywritingItem>& copywriting_items,
                                          CopywritingStrategy copywriting_strategy,
                                          const QDateTime& now) const {
    const QList<AccountItems> shares = distribute(items, accounts);

    QList<CopywritingTarget> targets;
    targets.reserve(items.size());
    for (const AccountItems& share : shares) {
        // Flattens the shares in the order the rows are built below; entries[target] fits its row
        // only as long as both loops run alike.
        for (const QString& item : share.items) targets.append({share.account, item});
    }
    const QList<std::optional<CopywritingItem>> entries =
        assign_copywriting_items(copywriting_items, targets, copywriting_strategy);

    // Stays empty unless the mode is scheduled, and the row loop takes that as the sign to keep
    // the default time.
    QList<QStringList> slots;
    if (publish_mode_from_text(json::get_string(settings, "publish_mode")) ==
        PublishMode::Scheduled) {
        const Json plan =
            settings.is_object() ? settings.value("timed_hour_counts", Json()) : Json();
        const QString start_date = json::get_string(settings, "timed_start_date");
        for (const AccountItems& share : shares) {
            // One schedule per account, as long as its share, so slots[a][position] belongs to
            // shares[a].items[position]. The same now is used for all of them.
            slots.append(build_timed_publish_schedule(plan, share.items.size(), now, start_date));
        }
    }

    const int kTime = TASK_HEADERS.indexOf(PUBLISH_TIME_HEADER);
    const int kCaption = TASK_HEADERS.indexOf(CAPTION_HEADER);
    const int kTopic = TASK_HEADERS.indexOf(TOPIC_HEADER);
    QStringList base_row;
    for (int i = 0; i < TASK_HEADERS.size(); ++i) base_row.append(QString());
    // Fallbacks for a caller whose defaults lack these two headers.
    base_row[kTime] =
        defaults.value(PUBLISH_TIME_HEADER, publish_mode_text(PublishMode::Immediate));
    base_row[TASK_HEADERS.indexOf(PUBLISH_TYPE_HEADER)] =
        defaults.value(PUBLISH_TYPE_HEADER, kLocalPublish);
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it) {
        // Account and media come from the distribution, never from the defaults.
        const int column = TASK_HEADERS.indexOf(it.key());
        // Also drops a header that is not a task column, for which indexOf gives −1.
        if (column >= 2) base_row[column] = it.value();
    }

    QList<QStringList> rows;
    rows.reserve(items.size());
    int target = 0;
    for (int a = 0; a < shares.size(); ++a) {
        const AccountItems& share = shares[a];
        for (int position = 0; position < share.items.size(); ++position, ++target) {
            QStringList row = base_row;
            row[0] = share.account;
            row[1] = share.items[position];
            // Without an entry the caption and topic from the defaults stay.
            if (const std::optional<CopywritingItem>& entry = entries[target]) {
                row[kCaption] = entry->caption;
                row[kTopic] = entry->topic;
            }
            if (!slots.isEmpty()) row[kTime] = slots[a][position];
            rows.append(row);
        }
    }
    return rows;
}

// Runs in an order that keeps failure cheap: find the items, build the rows, choose the name,
// compose the workbook in memory, and only then touch the task folder.
GeneratedTask TaskService::generate(const QString& folder, const QStringList& accounts,
                                    const QMap<QString, QString>& defaults,
                                    const QString& task_name, const Json& settings,
                                    const std::optional<QStringList>& scanned_items,
                                    const QList<CopywritingItem>& copywriting_items,
                                    CopywritingStrategy copywriting_strategy) const {
    // A list handed in is used as it stands, even when empty; the folder is scanned only when
    // there is none.
    const QStringList items = scanned_items ? *scanned_items : scan_videos(folder);
    if (items.isEmpty()) {
        throw Error(QStringLiteral("所选文件夹及子文件夹内没有可发布的视频或图片素材。"));
    }
    // Every row (and its schedule) is built before anything is written, so its errors leave no
    // file behind.
    QList<QStringList> rows = plan_rows(items, accounts, defaults, settings, copywriting_items,
                                        copywriting_strategy, QDateTime::currentDateTime());

    QString name = task_name.trimmed();
    if (name.isEmpty()) {
        // Asks distribute again because it drops blanks and repeats, so the number in the name
        // counts distinct accounts. Three accounts give the first name followed by "等3个账号".
        const QList<AccountItems> shares = distribute(items, accounts);
        name = shares.size() == 1 ? shares.front().account
                                  : shares.front().account + QStringLiteral("等") +
                                        QString::number(shares.size()) + QStringLiteral("个账号");
    }
    const QString safe_name = task_file_safe_name(name);
    const QString output = QDir(task_dir_).filePath(safe_name + QStringLiteral(".xlsx"));
    // Spares the work of composing the workbook when the name is plainly taken. It is no
    // guarantee, as another process can create the file afterwards; save_new_workbook settles that
    // case.
    if (QFileInfo::exists(output)) {
        throw Error(QStringLiteral("任务“") + safe_name +
                    QStringLiteral("”已经存在。请更换任务名称，或先删除原任务。"));
    }

    xlsx::WorkbookWriter writer(TASK_SHEET_TITLE);
    // The defaults and the copywriting pool repeat down the rows: as shared strings each text is
    // written, compressed and later read once, which more than halves the sheet part.
    writer.set_text_storage(xlsx::TextStorage::Shared);
    writer.set_header(TASK_HEADERS);
    // The rows are moved into the writer, so their contents must not be used after this loop.
    for (QStringList& row : rows) writer.add_text_row(std::move(row));
    _apply_dropdowns(writer, TASK_HEADERS);
    writer.freeze_panes(QStringLiteral("A2"));
    // The filter covers at least one row below the header.
    writer.set_auto_filter(QStringLiteral("A1:") + xlsx::column_name(TASK_HEADERS.size()) +
                           QString::number(std::max(2, writer.row_count())));
    for (int c = 0; c < int(TASK_COLUMN_WIDTHS.size()); ++c)
        writer.set_column_width(c + 1, TASK_COLUMN_WIDTHS[size_t(c)]);

    save_new_workbook(output, writer.to_bytes(), safe_name);
    return {safe_name, output};
}

// Names come trimmed, without repeats and in the order they first appear down the sheet.
QStringList TaskService::account_names_from_rows(const QList<TaskRow>& rows) {
    QStringList names;
    for (const TaskRow& row : rows) {
        const QString name = task_cell_text(row, ACCOUNT_NAME_HEADER).trimmed();
        if (!name.isEmpty() && !names.contains(name)) names.append(name);
    }
    return names;
}

QStringList TaskService::task_account_names(const QString& workbook) const {
    return account_names_from_rows(read_task(workbook));
}

// Takes no edit lock, so reading does not wait for an edit. Rows without media are left out, which
// is why a row's place in the list can differ from its stable index.
QList<TaskRow> TaskService::read_task(const QString& workbook) const {
    reject_owner_file(workbook);
    // The rows are built as the sheet is read: a large task is never held as cells and rows at
    // once.
    TaskRowBuilder builder;
    xlsx::WorkbookReader(workbook).read_rows(builder);
    // A member of a local object is not moved on return by itself; without the move the list would
    // be returned as a copy.
    return std::move(builder.rows);
}

// Empties one task row and returns its sheet row. The index is just a hint, because the sheet may
// have been edited since the caller read it; the account and media decide. Two ways lead to the
// same result: a direct change of the hinted row, and the editor with a search when that does not
// apply.
int TaskService::clear_task_row_contents(const QString& workbook, int row_index,
                                         const QString& expected_account,
                                         const QString& expected_media) const {
    reject_owner_file(workbook);
    const QString want_media = normalise_media_path(expected_media);
    const QString want_account = expected_account.trimmed();
    require_workbook_file(workbook);
    const auto lock = _workbook_edit_lock(workbook, edit_lock_timeout_ms_);

    // The one matching rule for both ways. A row without media never matches, so a row already
    // cleared is not found again. An expected value that is empty does not narrow the match. The
    // media and account columns must be known before this is called.
    const auto matches_in = [&](const xlsx::Sheet& sheet, const TaskColumns& columns, qint64 r) {
        if (r < 2 || r > sheet.last_used_row()) return false;
        const QString media = normalise_media_path(sheet.cell_text(int(r), columns.media));
        if (media.isEmpty()) return false;
        if (!want_account.isEmpty() &&
            sheet.cell_text(int(r), columns.account).trimmed() != want_account) {
            return false;
        }
        return want_media.isEmpty() || media == want_media;
    };

    // The row is nearly always where the caller saw it: then only that row's text changes, with
    // no DOM of the sheet (several times its size in memory). Anything else takes the editor.
    const qint64 hinted = qint64(row_index) + 2;
    if (hinted >= 2 && hinted <= xlsx::kMaxRows) {
        const bool cleared = xlsx::clear_row_in_place(
            workbook, int(hinted),
            [&](const std::vector<xlsx::Cell>& first_row, const std::vector<xlsx::Cell>& cells) {
                // Header row and candidate row together form a small sheet that keeps the real row
                // numbers, so task_columns and matches_in work on it unchanged. The decision rests
                // on what the file holds now, read under the lock.
                std::vector<xlsx::Cell> both = first_row;
                both.insert(both.end(), cells.begin(), cells.end());
                const xlsx::Sheet two_rows(QString(), std::move(both));
                const TaskColumns columns = task_columns(two_rows);
                return columns.account && columns.media && matches_in(two_rows, columns, hinted);
            });
        if (cleared) return int(hinted);
    }

    xlsx::WorkbookEditor editor(workbook);
    const xlsx::Sheet sheet = editor.read_sheet();
    const TaskColumns columns = task_columns(sheet);
    if (!columns.account || !columns.media) {
        throw Error(QStringLiteral("任务表格缺少 小红书 昵称或视频路径字段。"));
    }
    const auto matches = [&](qint64 r) { return matches_in(sheet, columns, r); };
    int target = 0;
    // The hinted row is tried before the search because the same account and media may stand in
    // several rows; a search from the top would then pick the first of them.
    if (matches(qint64(row_index) + 2)) {
        target = row_index + 2;
    } else {
        for (const xlsx::Sheet::RowView& view : sheet.rows()) {
            if (matches(view.number())) {
                target = view.number();
                break;
            }
        }
    }
    if (!target) {
        throw Error(QStringLiteral("任务表格中没有找到与账号及素材路径完全匹配的任务行。"));
    }
    editor.clear_row(target);
    editor.save();
    return target;
}

// Rewrites the publish time of the rows that are not completed, either with one mode text or with
// freshly computed slots per account. Everything that can throw about columns or the schedule
// comes before the first set_cell, so such an error leaves the workbook as it was.
void TaskService::update_task_publish_schedule(const QString& workbook, const Json& settings,
                                               const QSet<int>& completed) const {
    reject_owner_file(workbook);
    require_workbook_file(workbook);
    // The window refuses edits while the task runs; the lock also covers a run it cannot see.
    const auto lock = _workbook_edit_lock(workbook, edit_lock_timeout_ms_);

    xlsx::WorkbookEditor editor(workbook);
    const xlsx::Sheet sheet = editor.read_sheet();
    const TaskColumns columns = task_columns(sheet);
    if (!columns.account || !columns.media || !columns.publish_time) {
        throw Error(QStringLiteral("任务表格缺少小红书昵称、素材路径或发布时间字段。"));
    }

    // Keeps the accounts in the order they appear, which QHash does not.
    QStringList accounts;
    QHash<QString, QList<int>> rows_of;
    for (const xlsx::Sheet::RowView& view : sheet.rows()) {
        const int r = view.number();
        if (r < 2 || sheet.cell_text(r, columns.media).isEmpty()) continue;
        const QString account = sheet.cell_text(r, columns.account).trimmed();
        if (account.isEmpty()) continue;
        if (!rows_of.contains(account)) accounts.append(account);
        // Completed rows are included on purpose of position: the schedule is sized and numbered
        // over all the account's rows.
        rows_of[account].append(r);
    }

    // An unknown mode's own text goes into the cells, as the operator wrote it.
    QString mode_text = json::get_string(settings, "publish_mode").trimmed();
    if (mode_text.isEmpty()) mode_text = publish_mode_text(PublishMode::Immediate);
    const bool scheduled = publish_mode_from_text(mode_text) == PublishMode::Scheduled;
    QHash<QString, QStringList> slots;
    if (scheduled) {
        const Json plan =
            settings.is_object() ? settings.value("timed_hour_counts", Json()) : Json();
        const QDateTime now = QDateTime::currentDateTime();
        const QString start_date = json::get_string(settings, "timed_start_date");
        for (const QString& account : accounts) {
            // Made for all rows of the account, so slots[account] and rows_of[account] have
            // matching places.
            slots[account] =
                build_timed_publish_schedule(plan, rows_of[account].size(), now, start_date);
        }
    }

    for (const QString& account : accounts) {
        const QList<int>& rows = rows_of[account];
        for (int p = 0; p < rows.size(); ++p) {
            // Sheet rows are turned back into stable indices for this test. A completed row is
            // left alone but still uses up its slot: with rows 2, 3 and 4 and index 0 completed,
            // row 3 takes slot 1 and row 4 slot 2, counted from 0.
            if (completed.contains(rows[p] - 2)) continue;
            editor.set_cell(rows[p], columns.publish_time,
                            scheduled ? slots[account][p] : mode_text);
        }
    }
    // When nothing was changed, as when all rows are completed, the file is not written again.
    if (editor.is_modified()) editor.save();
}

// Applies changed settings to the rows that are not completed: first the controlled columns from
// the defaults, then the copywriting entries, and finally the dropdowns for the whole sheet.
void TaskService::update_task_defaults(const QString& workbook,
                                       const QMap<QString, QString>& defaults,
                                       const QSet<int>& completed,
                                       const QList<CopywritingItem>& copywriting_items,
                                       CopywritingStrategy copywriting_strategy) const {
    reject_owner_file(workbook);
    require_workbook_file(workbook);
    const auto lock = _workbook_edit_lock(workbook, edit_lock_timeout_ms_);

    xlsx::WorkbookEditor editor(workbook);
    const xlsx::Sheet sheet = editor.read_sheet();
    const TaskColumns columns = task_columns(sheet);

    QList<int> pending;
    QList<CopywritingTarget> targets;
    // Without a media column no row is pending; the edit then raises no error of its own and goes
    // on to the dropdowns.
    if (columns.media) {
        for (const xlsx::Sheet::RowView& view : sheet.rows()) {
            const int r = view.number();
            // Completed rows are left out before the copywriting is assigned, so entries are dealt
            // over the pending rows alone. pending and targets grow together, which lets
            // entries[i] belong to pending[i].
            if (r < 2 || completed.contains(r - 2)) continue;
            const QString media = sheet.cell_text(r, columns.media);
            if (media.isEmpty()) continue;
            pending.append(r);
            targets.append(
                {columns.account ? sheet.cell_text(r, columns.account) : QString(), media});
        }
    }
    const QList<std::optional<CopywritingItem>> entries =
        assign_copywriting_items(copywriting_items, targets, copywriting_strategy);

    QList<QPair<int, QString>> controlled;  // column, header
    for (const QString& header : kControlledHeaders) {
        // A controlled header the sheet lacks is passed over, not added as a new column.
        if (const int column = find_column(sheet, header)) controlled.append({column, header});
    }
    const int caption_column = find_column(sheet, CAPTION_HEADER);
    const int topic_column = find_column(sheet, TOPIC_HEADER);
    for (int i = 0; i < pending.size(); ++i) {
        const int r = pending[i];
        // A header that is missing from the defaults gives empty text here, which replaces what
        // the cell held.
        for (const auto& [column, header] : controlled)
            editor.set_cell(r, column, defaults.value(header));
        // Has to follow the defaults, which have just written the same caption and topic cells.
        if (const std::optional<CopywritingItem>& entry = entries[i]) {
            if (caption_column) editor.set_cell(r, caption_column, entry->caption);
            if (topic_column) editor.set_cell(r, topic_column, entry->topic);
        }
    }
    _apply_dropdowns(editor, sheet);
    // Saved without asking is_modified(), since the dropdown rules are set again even when no row
    // is pending.
    editor.save();
}

}  // namespace chenglan
