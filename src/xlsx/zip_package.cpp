/*
 * Overlays pending edits on a zip archive in memory, which libzip reads from a buffer, and merges
 * both into a new archive. The constructor opens the original read-only; put() and remove() leave
 * it alone and record their work in changed_, added_ and removed_. Lookups go through find(),
 * which consults those records before the original, so read() returns pending data where there is
 * some. finish() walks the original in order, substitutes or drops the recorded members, appends
 * the new ones and clears the records.
 */
#include "xlsx/zip_package.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include "xlsx/workbook_error.h"

namespace chenglan::xlsx {
namespace {

// Far above any real workbook part, well below what would exhaust memory: a guard against
// archives whose members inflate without bound.
constexpr zip_uint64_t kMaxMemberSize = zip_uint64_t(1) << 30;

bool looks_like_ole(const QByteArray& bytes) {
    return bytes.startsWith(QByteArray::fromHex("d0cf11e0a1b11ae1"));
}

// The sizes must be compared first: this form of std::equal takes no end for b and would read past
// a shorter one. The casts are needed because std::tolower is undefined for negative char values.
bool same_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

[[noreturn]] void fail_write(const QString& why) {
    throw Error(QStringLiteral("无法生成 xlsx 压缩包：%1").arg(why));
}

}  // namespace

ZipPackage::ZipPackage() = default;

ZipPackage::ZipPackage(QByteArray bytes, QString path)
    : original_(std::move(bytes)), path_(std::move(path)) {
    if (original_.isEmpty()) fail(QStringLiteral("不是 zip 压缩包：文件是空的"));
    // Old .xls files and password-protected workbooks are OLE containers, not zips. Testing for
    // them before libzip runs gives the user advice to act on instead of a plain "not a zip"
    // message.
    if (looks_like_ole(original_)) {
        fail(
            QStringLiteral("这是旧版 .xls 文件或受密码保护的工作簿，请在 Excel 中另存为普通 "
                           "xlsx 文件"));
    }
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to take over the buffer. It reads straight from original_, which must
    // therefore stay unmodified for as long as archive_ is open.
    zip_source_t* source =
        zip_source_buffer_create(original_.constData(), zip_uint64_t(original_.size()), 0, &error);
    if (source) {
        archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
        // A successful open hands the source to the archive; after a failed one it still belongs
        // to the caller.
        if (!archive_) zip_source_free(source);
    }
    if (!archive_) {
        // Code and message are copied out before zip_error_fini releases the text. The cleanup has
        // to precede fail(), which throws, and a throwing constructor runs no destructor; archive_
        // is null on this path.
        const int code = zip_error_code_zip(&error);
        const QString message = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        if (code == ZIP_ER_NOZIP) fail(QStringLiteral("不是 zip 压缩包"));
        fail(QStringLiteral("zip 压缩包已损坏：%1").arg(message));
    }
    zip_error_fini(&error);
}

ZipPackage::~ZipPackage() {
    // Discarding closes the archive without writing. It runs before the members are destroyed, so
    // original_ is still there for libzip.
    if (archive_) zip_discard(archive_);
}

void ZipPackage::fail(const QString& detail) const {
    throw_invalid_workbook(path_, detail);
}

// Looks at the original archive alone and knows nothing of pending edits; find() adds those. The
// result is the spelling in the archive, which may differ from `name` in letter case.
std::string ZipPackage::find_stored(const std::string& name) const {
    if (!archive_ || name.empty()) return {};
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
    // Tried second, so that a member differing only in case cannot win over an exact match.
    if (index < 0) index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
    if (index < 0) return {};
    const char* stored = zip_get_name(archive_, zip_uint64_t(index), ZIP_FL_ENC_RAW);
    return stored ? std::string(stored) : std::string();
}

std::string ZipPackage::find(const std::string& name) const {
    if (name.empty()) return {};
    if (changed_.count(name)) return name;
    for (const auto& [changed, pending] : changed_) {
        if (same_ignoring_case(changed, name)) return changed;
    }
    const std::string stored = find_stored(name);
    // A removed member is still in the original archive, so it has to be hidden here. An empty
    // `stored` passes through as "none", since remove() puts no empty name into removed_.
    return removed_.count(stored) ? std::string() : stored;
}

std::vector<char> ZipPackage::read(const std::string& name) const {
    const QString label = QString::fromStdString(name);
    const std::string key = find(name);
    if (key.empty()) fail(QStringLiteral("缺少 %1").arg(label));
    const auto it = changed_.find(key);
    // Pending data is served without touching archive_, which is null in a new package. Past this
    // point the key came from the original, so archive_ is open.
    if (it != changed_.end())
        return std::vector<char>(it->second.data.begin(), it->second.data.end());

    const zip_int64_t index = zip_name_locate(archive_, key.c_str(), ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(archive_, zip_uint64_t(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
        fail(QStringLiteral("无法读取 %1").arg(label));
    }
    if (st.size > kMaxMemberSize) fail(QStringLiteral("%1 过大").arg(label));
    // Deflate expands at most about 1032 to 1; a larger declared size is a lie that would be
    // allocated and zeroed before the first byte is read.
    if ((st.valid & ZIP_STAT_COMP_SIZE) && st.size / 1032 > st.comp_size + 1) {
        // With 100 compressed bytes the limit is 101: a declared 105263 bytes still passes (105263
        // / 1032 = 101), 105264 gives 102 and is refused. The added 1 leaves room for rounding on
        // tiny members.
        fail(QStringLiteral("%1 已损坏：声明的大小与压缩数据不符").arg(label));
    }

    // An encrypted member fails here, because no password is given.
    zip_file_t* file = zip_fopen_index(archive_, zip_uint64_t(index), 0);
    if (!file) {
        const QString why = QString::fromUtf8(zip_strerror(archive_));
        fail(QStringLiteral("无法读取 %1：%2").arg(label, why));
    }
    std::vector<char> data(size_t(st.size));
    zip_uint64_t done = 0;
    // zip_fread may deliver less than asked. Both the end (0) and an error (-1) leave the loop,
    // and the comparison of done with st.size below catches either.
    while (done < st.size) {
        const zip_int64_t n = zip_fread(file, data.data() + done, st.size - done);
        if (n <= 0) break;
        done += zip_uint64_t(n);
    }
    // One byte past the declared size must be the end, or the entry lies about its size.
    char extra = 0;
    // An empty member skips the loop and comes straight here. libzip checks the CRC on reaching
    // the end, so a mismatch also shows up as -1.
    const zip_int64_t more = done == st.size ? zip_fread(file, &extra, 1) : 0;
    // A member that ends early or runs on is no error to libzip, which would say "No error".
    zip_error_t* error = zip_file_get_error(file);
    // The text belongs to the file handle, so it is copied before zip_fclose; the handle is closed
    // before fail() throws.
    const QString why = error && zip_error_code_zip(error) != ZIP_ER_OK
                            ? QString::fromUtf8(zip_error_strerror(error))
                            : QStringLiteral("声明的大小与实际数据不符");
    zip_fclose(file);
    if (done != st.size || more != 0) fail(QStringLiteral("%1 已损坏：%2").arg(label, why));
    return data;
}

void ZipPackage::put(const std::string& name, std::string data, int level) {
    // A name that differs only in case resolves to the spelling already in use: putting "A.xml"
    // over an existing "a.xml" replaces "a.xml" and adds no second member.
    const std::string existing = find(name);
    const std::string key = existing.empty() ? name : existing;
    if (existing.empty() && std::find(added_.begin(), added_.end(), key) == added_.end() &&
        find_stored(key).empty()) {
        added_.push_back(key);
    }
    removed_.erase(key);
    changed_[key] = Pending{std::move(data), level};
}

void ZipPackage::remove(const std::string& name) {
    const std::string key = find(name);
    if (key.empty()) return;
    changed_.erase(key);
    added_.erase(std::remove(added_.begin(), added_.end(), key), added_.end());
    // Only names in the original need a mark for finish() to skip. A member that was merely put is
    // gone once its changed_ and added_ entries are erased.
    if (!find_stored(key).empty()) removed_.insert(key);
}

QByteArray ZipPackage::finish() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* out = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
    if (!out) {
        const QString why = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        if (target) zip_source_free(target);
        fail_write(why);
    }
    zip_error_fini(&error);
    zip_source_keep(target);  // survives zip_close so the result can be read from it

    // Releases both references to the target, the one held by out and the one from
    // zip_source_keep. It does not return, as fail_write throws, and the code in add relies on
    // that.
    const auto abandon = [&](const QString& why) {
        zip_discard(out);
        zip_source_free(target);
        fail_write(why);
    };
    const auto add = [&](const std::string& name, zip_source_t* source, int level) {
        if (!source) abandon(QString::fromUtf8(zip_strerror(out)));
        const zip_int64_t index = zip_file_add(out, name.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            // libzip takes the source over only when the add succeeds.
            zip_source_free(source);
            abandon(QString::fromUtf8(zip_strerror(out)));
        }
        // Copied members come with level 0 and keep the compression they were stored with.
        if (level > 0) {
            zip_set_file_compression(out, zip_uint64_t(index), ZIP_CM_DEFLATE, zip_uint32_t(level));
        }
    };
    const auto add_changed = [&](const std::string& name) {
        // The source points into p.data without copying it, so changed_ must stay untouched until
        // zip_close has read it.
        const Pending& p = changed_.at(name);
        add(name, zip_source_buffer(out, p.data.data(), p.data.size(), 0), p.level);
    };

    const zip_int64_t count = archive_ ? zip_get_num_entries(archive_, 0) : 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive_, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        if (!raw) continue;
        const std::string name(raw);
        if (removed_.count(name)) continue;
        if (changed_.count(name)) {
            add_changed(name);
            continue;
        }
        // The stored bytes are copied as they are: no inflate, no deflate, same CRC.
        add(name, zip_source_zip(out, archive_, zip_uint64_t(i), ZIP_FL_COMPRESSED, 0, -1), 0);
    }
    for (const std::string& name : added_) add_changed(name);

    // The members are read and written here, not when they were added. On failure out stays open,
    // hence the discard after its message has been copied.
    if (zip_close(out) != 0) {
        const QString why = QString::fromUtf8(zip_strerror(out));
        zip_discard(out);
        zip_source_free(target);
        fail_write(why);
    }
    changed_.clear();
    added_.clear();
    removed_.clear();

    QByteArray result;
    bool ok = zip_source_open(target) == 0;
    if (ok) {
        ok = zip_source_seek(target, 0, SEEK_END) == 0;
        const zip_int64_t size = ok ? zip_source_tell(target) : -1;
        // The size must fit the int that resize is given below.
        ok = ok && size >= 0 && size < 0x7fffffff && zip_source_seek(target, 0, SEEK_SET) == 0;
        if (ok) {
            result.resize(int(size));
            zip_int64_t done = 0;
            while (done < size) {
                const zip_int64_t n =
                    zip_source_read(target, result.data() + done, zip_uint64_t(size - done));
                if (n <= 0) break;
                done += n;
            }
            ok = done == size;
        }
        zip_source_close(target);
    }
    // Drops the last reference before a failure is thrown, so the buffer is freed either way.
    zip_source_free(target);
    if (!ok) fail_write(QStringLiteral("读取内存中的压缩包失败"));
    return result;
}

}  // namespace chenglan::xlsx
