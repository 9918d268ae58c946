/*
 * Checks a task's pending rows against the creator site's limits and words the failures for the
 * operator. check_task_rows drives it: for a row it reads the cells, has MediaProbe report what
 * the disk says about the media path, and hands those facts to check_media, which appends messages
 * to the row's list. The limits come from the one table in creator_limits. The cache of media
 * facts and the open folders live for a single call. task_row_from_cells lets planned cells that
 * are in no workbook yet go through the same check, and task_problem_lines turns the result into
 * display lines.
 */
#include "services/tasks/task_preflight.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include "services/tasks/task_service.h"
#include "support/json_io.h"
#include "support/text.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace chenglan {

// Built on the first call and then shared; C++ guarantees that a function-local static is
// initialised once even when threads race for it, so the returned reference can be kept.
const CreatorLimits& creator_limits() {
    static const CreatorLimits limits = [] {
        CreatorLimits l;
        l.video_suffixes =
            QStringList{QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".m4v"),
                        QStringLiteral(".flv"), QStringLiteral(".f4v"), QStringLiteral(".mkv"),
                        QStringLiteral(".avi"), QStringLiteral(".mpg"), QStringLiteral(".mpeg"),
                        QStringLiteral(".ts"),  QStringLiteral(".webm")};
        // The LL suffix makes the whole product 64-bit: 21,474,836,480 does not fit a 32-bit int.
        l.video_max_bytes = 20LL * 1024 * 1024 * 1024;
        l.note_image_suffixes = QStringList{QStringLiteral(".jpg"), QStringLiteral(".png"),
                                            QStringLiteral(".jpeg"), QStringLiteral(".webp")};
        l.note_max_images = 18;
        l.title_max_chars = 20;
        l.description_max_chars = 1000;
        l.max_topics = 10;
        l.timed_max_days = TIMED_HORIZON_DAYS;
        return l;
    }();
    return limits;
}

namespace {

// Gives the suffix in lower case with its dot, or nothing when the last dot lies in a folder name:
// in "/a.b/clip" the dot is at 2 and the slash at 4. Backslashes count as separators too. Unlike
// the function of the same name in task_service.cpp, a name such as ".mp4" does have a suffix
// here.
QString suffix_of(const QString& name) {
    const int slash =
        std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot <= slash ? QString() : name.mid(dot).toLower();
}

// What the disk says about one media path; looked up once per distinct path.
struct MediaFacts {
    bool exists = false;
    bool readable = false;
    bool folder = false;
    qint64 size = 0;
    int note_images = 0;  // a folder's images the driver uploads
};

// Counts the folder's own files, hidden ones included, and does not descend into subfolders.
// Suffixes are compared in lower case, so "A.PNG" counts.
void count_note_images(const QString& path, MediaFacts* f) {
    const QStringList names = QDir(path).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        if (creator_limits().note_image_suffixes.contains(suffix_of(name))) ++f->note_images;
    }
}

MediaFacts media_facts(const QString& path) {
    MediaFacts f;
    const QFileInfo info(path);
    f.exists = info.exists();
    // The other facts keep their defaults; check_media tests existence first and never reads them
    // for a missing path.
    if (!f.exists) return f;
    // Readable by anyone, as media files nearly always are, needs no second system call.
    f.readable = info.permission(QFile::ReadOther) || info.isReadable();
    f.folder = info.isDir();
    if (f.folder) {
        if (f.readable) count_note_images(path, &f);
    } else {
        f.size = info.size();
    }
    return f;
}

// Looks at media through their folders: each folder is opened once and its names are looked at
// relative to it, so the kernel walks a long path once per folder instead of once per file, and
// no QFileInfo is built. The facts are those media_facts() gives; a path of another form, or
// one whose folder cannot be opened, is left to media_facts().
class MediaProbe {
  public:
    MediaProbe() = default;
    // The object owns the descriptors in folders_; a copy would close the same numbers a second
    // time.
    MediaProbe(const MediaProbe&) = delete;
    MediaProbe& operator=(const MediaProbe&) = delete;
    ~MediaProbe() { close_all(); }

    // Splits the path at its last slash: "/m/a/1.mp4" becomes folder "/m/a" and name "1.mp4". A
    // relative path, a trailing slash and the names "." and ".." do not give a usable pair and go
    // to media_facts().
    MediaFacts facts(const QString& path) {
#ifdef Q_OS_UNIX
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        const QString name = path.mid(slash + 1);
        if (slash >= 0 && path.startsWith(QLatin1Char('/')) && !name.isEmpty() &&
            name != QLatin1String(".") && name != QLatin1String("..")) {
            // For a file directly under the root, left(0) would be an empty path, so "/" is named
            // outright.
            const int dir = folder(slash == 0 ? QStringLiteral("/") : path.left(slash));
            if (dir >= 0) return facts_at(dir, QFile::encodeName(name), path);
        }
#endif
        return media_facts(path);
    }

  private:
#ifdef Q_OS_UNIX
    // Far below the usual limit of 1,024 open files; a task's media seldom span more folders.
    static constexpr int kMaxOpen = 256;

    // A folder that failed to open is remembered as −1, so further files in it go straight to
    // media_facts() without another attempt.
    int folder(const QString& parent) {
        const auto it = folders_.constFind(parent);
        if (it != folders_.constEnd()) return it.value();
        // Everything is closed at once instead of evicting one entry, which invalidates
        // descriptors handed out earlier. facts() therefore uses the result before it asks for
        // another folder.
        if (folders_.size() >= kMaxOpen) close_all();
#ifdef O_PATH
        // O_PATH needs no read permission on the folder itself, so one that may be entered but not
        // listed still serves for looking up names.
        const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        const int fd = ::open(QFile::encodeName(parent).constData(), flags);
        folders_.insert(parent, fd);
        return fd;
    }

    static MediaFacts facts_at(int dir, const QByteArray& name, const QString& path) {
        MediaFacts f;
        struct stat st;
        // Flag 0 follows symbolic links: the target is what gets judged, and a dangling link
        // counts as missing, as with QFileInfo.
        if (::fstatat(dir, name.constData(), &st, 0) != 0) return f;
        f.exists = true;
        // The permission bit already fetched settles the usual case; faccessat runs only when
        // others may not read.
        f.readable = (st.st_mode & S_IROTH) || ::faccessat(dir, name.constData(), R_OK, 0) == 0;
        f.folder = S_ISDIR(st.st_mode);
        if (f.folder) {
            if (f.readable) count_note_images(path, &f);
        } else {
            f.size = qint64(st.st_size);
        }
        return f;
    }
#endif

    void close_all() {
#ifdef Q_OS_UNIX
        for (const int fd : qAsConst(folders_)) {
            if (fd >= 0) ::close(fd);
        }
#endif
        // Must go with the closing: a number left in the table would be handed out again by
        // folder() and might by then belong to another file.
        folders_.clear();
    }

    QHash<QString, int> folders_;  // folder path → descriptor, −1 when it could not be opened
};

// The topics the publish-page driver types: white-space-separated words without leading "#".
int topic_count(const QString& cell) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    int n = 0;
    for (QString word : cell.split(blanks, Qt::SkipEmptyParts)) {
        int marks = 0;
        while (marks < word.size() && word[marks] == QLatin1Char('#')) ++marks;
        // Only leading marks go. "#a ##b # c" gives three topics, because the lone "#" leaves
        // nothing to count, and "#a#b" is one.
        word.remove(0, marks);
        if (!word.trimmed().isEmpty()) ++n;
    }
    return n;
}

// Divides by 1024³ and keeps one decimal, so the limit itself reads "20.0 GB".
QString size_text(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024 * 1024), 'f', 1) + QStringLiteral(" GB");
}

// Appends nothing when the media passes. A missing or unreadable path ends the check at once,
// since the remaining facts were not gathered for it.
void check_media(const QString& media, const MediaFacts& f, QStringList* problems) {
    const CreatorLimits& limits = creator_limits();
    if (!f.exists) {
        problems->append(QStringLiteral("素材不存在：%1").arg(media));
        return;
    }
    if (!f.readable) {
        problems->append(QStringLiteral("素材无法读取：%1").arg(media));
        return;
    }
    const QString suffix = suffix_of(media);
    // The run's rule: a folder or an image file is an image note, anything else a video.
    if (f.folder) {
        if (f.note_images == 0) {
            problems->append(
                QStringLiteral("图文素材目录没有可上传图片（支持 jpg、png、jpeg、webp）"));
        } else if (f.note_images > limits.note_max_images) {
            problems->append(QStringLiteral("图文图片 %1 张，超过 %2 张上限")
                                 .arg(f.note_images)
                                 .arg(limits.note_max_images));
        }
        return;
    }
    // A single image file has passed once it exists and can be read; the format and size rules
    // below are for videos.
    if (IMAGE_EXTENSIONS.contains(suffix)) return;
    // No return follows, so a file of the wrong format that is also too large gets both messages.
    if (!limits.video_suffixes.contains(suffix)) {
        problems->append(QStringLiteral("小红书不支持该视频格式：%1")
                             .arg(suffix.isEmpty() ? QStringLiteral("无扩展名") : suffix));
    }
    if (f.size > limits.video_max_bytes) {
        problems->append(QStringLiteral("视频 %1，超过 %2 上限")
                             .arg(size_text(f.size), size_text(limits.video_max_bytes)));
    }
}

}  // namespace

// Filters come first, so a completed row or one of another account costs no disk access. After
// that no check stops the others, and a row collects all its problems in one pass.
QList<RowProblems> check_task_rows(const TaskCheckInput& input) {
    const CreatorLimits& limits = creator_limits();
    // With an unknown mode the slots are checked as well, since the row may turn out to be timed.
    const bool may_be_timed = !input.publish_mode || *input.publish_mode == PublishMode::Scheduled;
    const QDateTime horizon = input.now.addDays(limits.timed_max_days);
    QSet<QString> batch;
    // Trimmed because the row's account is trimmed before it is looked up here.
    for (const QString& name : input.batch_accounts) batch.insert(name.trimmed());
    QHash<QString, MediaFacts> seen;
    MediaProbe probe;

    QList<RowProblems> out;
    for (int i = 0; i < input.rows.size(); ++i) {
        const TaskRow& row = input.rows[i];
        const int index = task_row_index_of(row, i);
        if (input.completed.contains(index)) continue;
        const QString account = task_cell_text(row, ACCOUNT_NAME_HEADER).trimmed();
        if (!input.only_accounts.isEmpty() && !input.only_accounts.contains(account)) continue;

        QStringList problems;
        const QString media = task_cell_text(row, MEDIA_PATH_HEADER);
        if (!input.media_downloaded_by_run && !media.isEmpty()) {
            auto it = seen.constFind(media);
            // MediaProbe saves reopening folders; this table saves the whole look when several
            // rows name the same path.
            if (it == seen.constEnd()) it = seen.insert(media, probe.facts(media));
            check_media(media, *it, &problems);
        }

        // Counted in code points, as the site counts characters (an emoji is one).
        const int title = text::code_point_count(task_cell_text(row, TITLE_HEADER).trimmed());
        if (title > limits.title_max_chars) {
            problems.append(
                QStringLiteral("标题 %1 字，超过 %2 字").arg(title).arg(limits.title_max_chars));
        }
        const int description =
            text::code_point_count(task_cell_text(row, CAPTION_HEADER).trimmed());
        if (description > limits.description_max_chars) {
            problems.append(QStringLiteral("描述 %1 字，超过 %2 字")
                                .arg(description)
                                .arg(limits.description_max_chars));
        }
        const int topics = topic_count(task_cell_text(row, TOPIC_HEADER));
        if (topics > limits.max_topics) {
            problems.append(
                QStringLiteral("话题 %1 个，超过 %2 个").arg(topics).arg(limits.max_topics));
        }

        // Only a concrete slot is a timed row; the run gives any other cell a fresh slot.
        const QString time = task_cell_text(row, PUBLISH_TIME_HEADER).simplified();
        if (may_be_timed && is_publish_slot(time)) {
            const QDateTime when = QDateTime::fromString(time, QStringLiteral("yyyy-MM-dd HH:mm"));
            // Both ends are inclusive. With 14 days and now at day 1, 10:00, a slot on day 15 at
            // 10:00 passes and one at 10:01 is too far. Slots have no seconds, so at 10:00:30 the
            // slot 10:00 is already past.
            if (when.isValid() && when < input.now) {
                problems.append(QStringLiteral("定时发布时间已过：%1").arg(time));
            } else if (when.isValid() && when > horizon) {
                problems.append(QStringLiteral("定时发布时间超过 %1 天：%2")
                                    .arg(limits.timed_max_days)
                                    .arg(time));
            }
        }

        // An empty name gets this one message; the lookups below would only repeat it in other
        // words.
        if (account.isEmpty()) {
            problems.append(QStringLiteral("未填写小红书昵称"));
        } else {
            if (!batch.isEmpty() && !batch.contains(account))
                problems.append(QStringLiteral("账号“%1”不在本任务的账号中").arg(account));
            // Unlike the batch, an empty set of records is not taken as unknown: every named row
            // is then reported.
            if (!input.account_names.contains(account))
                problems.append(QStringLiteral("账号“%1”没有账号记录").arg(account));
        }

        if (problems.isEmpty()) continue;
        RowProblems r;
        r.row_index = index;
        // Row 1 holds the headers, so stable index 0 is sheet row 2.
        r.sheet_row = row.excel_row().value_or(index + 2);
        r.account = account;
        r.problems = problems;
        out.append(r);
    }
    return out;
}

TaskRow task_row_from_cells(const QStringList& cells, int index) {
    // Built on first use, not at program start: TASK_HEADERS is initialised in another source
    // file, and the order between files is not fixed. Every row made here shares this list.
    static const TaskHeaders headers = std::make_shared<const QVector<QString>>(
        QVector<QString>(TASK_HEADERS.begin(), TASK_HEADERS.end()));
    QVector<TaskValue> values(headers->size());
    // Surplus cells are dropped, and headers without a cell keep an Empty value.
    for (int c = 0; c < cells.size() && c < values.size(); ++c) {
        values[c] = {TaskValue::Kind::Text, cells[c]};
    }
    return TaskRow(headers, std::move(values), index, index + 2);
}

QStringList task_problem_lines(const QList<RowProblems>& rows, int limit) {
    QStringList lines;
    for (int i = 0; i < rows.size() && i < limit; ++i) {
        const RowProblems& r = rows[i];
        const QString who =
            r.account.isEmpty() ? QString() : QStringLiteral("（%1）").arg(r.account);
        // Account and problems go in through one arg call, which replaces both in a single pass; a
        // "%3" inside an account name is thus not taken for a placeholder.
        lines.append(QStringLiteral("第 %1 行%2：%3")
                         .arg(r.sheet_row)
                         .arg(who, r.problems.join(QStringLiteral("；"))));
    }
    // With 5 rows and a limit of 2 there are two lines and then this one, naming 3.
    if (rows.size() > limit) lines.append(QStringLiteral("……另有 %1 行").arg(rows.size() - limit));
    return lines;
}

}  // namespace chenglan
