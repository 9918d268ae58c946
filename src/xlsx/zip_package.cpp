/*
 * Keeps a zip archive in memory and lays pending edits over it. find turns a requested name into
 * the key in use, looking among the edits before the archive, and reads, put and remove all start
 * from it. put and remove only note down what is to change. finish then builds a new archive:
 * untouched entries are copied in compressed form, changed ones keep their place and new ones
 * follow, the large ones having been deflated in pieces by deflate_all.
 */
#include "xlsx/zip_package.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "xlsx/workbook_error.h"

namespace chenglan::xlsx {
namespace {

// Far above any real workbook part, well below what would exhaust memory: a guard against
// archives whose members inflate without bound.
constexpr zip_uint64_t kMaxMemberSize = zip_uint64_t(1) << 30;

bool looks_like_ole(const QByteArray& bytes) {
    return bytes.startsWith(QByteArray::fromHex("d0cf11e0a1b11ae1"));
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

[[noreturn]] void fail_write(const QString& why) {
    throw Error(QStringLiteral("无法生成 xlsx 压缩包：%1").arg(why));
}

// A large member is deflated in pieces of this size on several threads: deflating a big sheet
// takes longer than building it. Each piece starts from the tail of the one before as its
// dictionary and all but the last end on a byte boundary, so the pieces joined are one deflate
// stream, as large as one deflated whole to within a fraction of a percent.
constexpr size_t kPieceBytes = size_t(1) << 19;
constexpr size_t kWindowBytes = 32768;

// A member deflated ahead of writing, handed to libzip as already compressed data.
struct Deflated {
    // Points to data owned by changed_, which must stay unmodified until zip_close has read the
    // entry. `pieces` and `crcs` have one slot per piece, at the same index.
    const std::string* data = nullptr;
    int level = 1;
    std::vector<std::string> pieces;
    std::vector<uLong> crcs;
    bool failed = false;
    std::string compressed;
    uLong crc = 0;
    zip_uint64_t read_at = 0;
};

// Writes only to its own output slots, so pieces of one member can run on different threads. With
// 1,200,000 bytes, piece 0 covers 0 to 524,288, piece 1 goes on to 1,048,576, and piece 2 takes
// the remaining 151,424 as the last.
bool deflate_piece(const std::string& data, size_t piece, int level, std::string* out, uLong* crc) {
    const size_t begin = piece * kPieceBytes;
    const size_t end = std::min(data.size(), begin + kPieceBytes);
    const bool last = end == data.size();
    const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
    *crc = crc32_z(0, bytes + begin, end - begin);

    z_stream z{};
    // Negative window bits ask for raw deflate, without the zlib header and trailer, which would
    // otherwise end up in the middle of the joined stream.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    bool ok = true;
    // Piece 1 starts at 524,288 and gets bytes 491,520 to 524,288 as its dictionary. An inflater
    // has produced those by the time it gets here, so matches may refer to them.
    if (begin > 0) {
        const size_t window = std::min(begin, kWindowBytes);
        ok = deflateSetDictionary(&z, bytes + begin - window, uInt(window)) == Z_OK;
    }
    out->resize(deflateBound(&z, uLong(end - begin)) + 16);
    z.next_in = const_cast<Bytef*>(bytes + begin);
    z.avail_in = uInt(end - begin);
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = uInt(out->size());
    if (ok) {
        // Z_FINISH marks its block as the final one, and an inflater would stop there, so only the
        // last piece may use it. A sync flush leaves the stream open.
        const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        // Room left in the output means the flush is complete.
        ok = last ? result == Z_STREAM_END : (result == Z_OK && z.avail_in == 0 && z.avail_out > 0);
    }
    out->resize(z.total_out);
    deflateEnd(&z);
    return ok;
}

// Deflates the members on up to as many threads as the processor has, a piece at a time.
void deflate_all(std::vector<Deflated*>& members) {
    struct Job {
        Deflated* member;
        size_t piece;
    };
    std::vector<Job> jobs;
    for (Deflated* m : members) {
        // Rounds up: 1,200,000 bytes give 3 pieces. Empty data still gets one, because even an
        // empty deflate stream needs its final block.
        const size_t count = std::max<size_t>(1, (m->data->size() + kPieceBytes - 1) / kPieceBytes);
        // Sized before any thread starts; after that the vectors do not move, and each job writes
        // to its own slot without a lock.
        m->pieces.resize(count);
        m->crcs.resize(count);
        for (size_t i = 0; i < count; ++i) jobs.push_back({m, i});
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        // next++ is atomic and hands each job to exactly one thread. A failed piece does not stop
        // the rest; it sets a flag that later marks every member of the batch.
        for (size_t j = next++; j < jobs.size(); j = next++) {
            Deflated* m = jobs[j].member;
            const size_t i = jobs[j].piece;
            if (!deflate_piece(*m->data, i, m->level, &m->pieces[i], &m->crcs[i])) failed = true;
        }
    };
    // hardware_concurrency may return 0, hence the 1; the cap is 4. Three jobs on eight processors
    // run on two helpers and the calling thread.
    const size_t threads =
        std::min<size_t>({jobs.size(), std::max(1u, std::thread::hardware_concurrency()), 4});
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (size_t t = 1; t < threads; ++t) {
        // Without another thread this one does all the pieces.
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : helpers) t.join();

    for (Deflated* m : members) {
        m->failed = failed;
        size_t total = 0;
        for (const std::string& p : m->pieces) total += p.size();
        m->compressed.reserve(total);
        m->crc = 0;
        size_t offset = 0;
        for (size_t i = 0; i < m->pieces.size(); ++i) {
            m->compressed += m->pieces[i];
            // The piece's length before compression, which crc32_combine needs to join two
            // checksums. For 1,200,000 bytes it is 524,288 twice and then 151,424.
            const size_t length =
                std::min(m->data->size(), offset + kPieceBytes) - std::min(m->data->size(), offset);
            m->crc = i == 0 ? m->crcs[i] : crc32_combine(m->crc, m->crcs[i], z_off_t(length));
            offset += kPieceBytes;
            // The swap gives the memory back at once, which clear() would not do, so the pieces do
            // not pile up beside the joined copy.
            std::string().swap(m->pieces[i]);
        }
    }
}

// libzip reads a Deflated through this; its stat says the data is deflated already, with the size
// and checksum of what it inflates to, so libzip copies it as it is.
zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* m = static_cast<Deflated*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            m->read_at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // At the end this is 0, which tells libzip that the data is finished.
            const zip_uint64_t n =
                std::min<zip_uint64_t>(length, m->compressed.size() - m->read_at);
            std::memcpy(data, m->compressed.data() + m->read_at, size_t(n));
            m->read_at += n;
            return zip_int64_t(n);
        }
        // Nothing to release: the Deflated belongs to a map in finish, which outlives zip_close.
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) return -1;
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = m->data->size();
            st->comp_size = m->compressed.size();
            st->crc = zip_uint32_t(m->crc);
            st->comp_method = ZIP_CM_DEFLATE;
            st->encryption_method = ZIP_EM_NONE;
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                        ZIP_STAT_ENCRYPTION_METHOD;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(nullptr, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                  ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return -1;
    }
}

}  // namespace

ZipPackage::ZipPackage() = default;

ZipPackage::ZipPackage(QByteArray bytes, QString path)
    : original_(std::move(bytes)), path_(std::move(path)) {
    if (original_.isEmpty()) fail(QStringLiteral("不是 zip 压缩包：文件是空的"));
    if (looks_like_ole(original_)) {
        fail(
            QStringLiteral("这是旧版 .xls 文件或受密码保护的工作簿，请在 Excel 中另存为普通 "
                           "xlsx 文件"));
    }
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves ownership here: libzip reads straight from original_, whose bytes must
    // therefore stay unchanged while archive_ is open.
    zip_source_t* source =
        zip_source_buffer_create(original_.constData(), zip_uint64_t(original_.size()), 0, &error);
    if (source) {
        archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
        // A successful open takes the source over; after a failed one it still has to be freed
        // here.
        if (!archive_) zip_source_free(source);
    }
    if (!archive_) {
        const int code = zip_error_code_zip(&error);
        const QString message = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        if (code == ZIP_ER_NOZIP) fail(QStringLiteral("不是 zip 压缩包"));
        fail(QStringLiteral("zip 压缩包已损坏：%1").arg(message));
    }
    zip_error_fini(&error);
}

ZipPackage::~ZipPackage() {
    if (archive_) zip_discard(archive_);
}

void ZipPackage::fail(const QString& detail) const {
    throw_invalid_workbook(path_, detail);
}

std::string ZipPackage::find_stored(const std::string& name) const {
    if (!archive_ || name.empty()) return {};
    // The exact spelling goes first, so it wins when two entries differ only in case.
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
    if (index < 0) return {};
    const char* stored = zip_get_name(archive_, zip_uint64_t(index), ZIP_FL_ENC_RAW);
    return stored ? std::string(stored) : std::string();
}

// Returns the spelling under which the part is kept, or an empty string when there is none or it
// was removed. If the archive holds "xl/Workbook.xml", asking for "xl/workbook.xml" gives the
// former.
std::string ZipPackage::find(const std::string& name) const {
    if (name.empty()) return {};
    if (changed_.count(name)) return name;
    for (const auto& [changed, pending] : changed_) {
        if (same_ignoring_case(changed, name)) return changed;
    }
    const std::string stored = find_stored(name);
    return removed_.count(stored) ? std::string() : stored;
}

// The size once inflated. 0 stands for an empty part, a missing one and one of unknown size alike;
// a larger declared size is cut to kMaxMemberSize.
size_t ZipPackage::size_of(const std::string& name) const {
    const std::string key = find(name);
    if (key.empty()) return 0;
    const auto it = changed_.find(key);
    if (it != changed_.end()) return it->second.data.size();
    const zip_int64_t index = zip_name_locate(archive_, key.c_str(), ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (index < 0 || zip_stat_index(archive_, zip_uint64_t(index), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
        return 0;
    }
    return size_t(std::min<zip_uint64_t>(st.size, kMaxMemberSize));
}

std::vector<char> ZipPackage::read(const std::string& name) const {
    return read_as<std::vector<char>>(name);
}

std::string ZipPackage::read_text(const std::string& name) const {
    return read_as<std::string>(name);
}

// `key` must come from find, as only the exact name is located. Both size checks come before *size
// is set, because read_as allocates that many bytes. The caller has to close the file, through
// close_stored or zip_fclose.
zip_file* ZipPackage::open_stored(const std::string& key, const QString& label,
                                  size_t* size) const {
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
        // With 100 compressed bytes, 105,263 declared bytes pass, since the division gives 101;
        // 105,264 give 102 and are refused.
        fail(QStringLiteral("%1 已损坏：声明的大小与压缩数据不符").arg(label));
    }
    zip_file_t* file = zip_fopen_index(archive_, zip_uint64_t(index), 0);
    if (!file) {
        const QString why = QString::fromUtf8(zip_strerror(archive_));
        fail(QStringLiteral("无法读取 %1：%2").arg(label, why));
    }
    *size = size_t(st.size);
    return file;
}

void ZipPackage::close_stored(zip_file* file, const QString& label, bool complete) const {
    // One byte past the declared size must be the end, or the entry lies about its size.
    char extra = 0;
    // Reading at the end also makes libzip compare the checksum. `more` is 0 when the member ends
    // as declared, 1 if data is left over and -1 on an error.
    const zip_int64_t more = complete ? zip_fread(file, &extra, 1) : 0;
    // A member that ends early or runs on is no error to libzip, which would say "No error".
    zip_error_t* error = zip_file_get_error(file);
    const QString why = error && zip_error_code_zip(error) != ZIP_ER_OK
                            ? QString::fromUtf8(zip_error_strerror(error))
                            : QStringLiteral("声明的大小与实际数据不符");
    zip_fclose(file);
    if (!complete || more != 0) fail(QStringLiteral("%1 已损坏：%2").arg(label, why));
}

template <typename Buffer>
Buffer ZipPackage::read_as(const std::string& name) const {
    const QString label = QString::fromStdString(name);
    const std::string key = find(name);
    if (key.empty()) fail(QStringLiteral("缺少 %1").arg(label));
    const auto it = changed_.find(key);
    if (it != changed_.end()) return Buffer(it->second.data.begin(), it->second.data.end());

    size_t size = 0;
    zip_file_t* file = open_stored(key, label, &size);
    Buffer data(size, '\0');
    size_t done = 0;
    // zip_fread may return less than asked. Both an early end (0) and an error (-1) leave `done`
    // below `size`, which close_stored reports.
    while (done < size) {
        const zip_int64_t n = zip_fread(file, data.data() + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    close_stored(file, label, done == size);
    return data;
}

// `take` returns false to stop. It must not keep the pointer it gets: for a stored part the next
// piece overwrites the same buffer.
void ZipPackage::read_pieces(const std::string& name, size_t piece_bytes,
                             const std::function<bool(const char*, size_t)>& take) const {
    const QString label = QString::fromStdString(name);
    const std::string key = find(name);
    if (key.empty()) fail(QStringLiteral("缺少 %1").arg(label));
    // A piece size of 0 would keep the loop below from advancing.
    piece_bytes = std::max<size_t>(piece_bytes, 1);
    const auto it = changed_.find(key);
    if (it != changed_.end()) {
        const std::string& data = it->second.data;
        for (size_t at = 0; at < data.size(); at += piece_bytes) {
            if (!take(data.data() + at, std::min(piece_bytes, data.size() - at))) return;
        }
        return;
    }

    size_t size = 0;
    zip_file_t* file = open_stored(key, label, &size);
    std::vector<char> piece(std::min(piece_bytes, std::max<size_t>(size, 1)));
    size_t done = 0;
    try {
        while (done < size) {
            const zip_int64_t n =
                zip_fread(file, piece.data(), std::min(piece.size(), size - done));
            if (n <= 0) break;
            done += size_t(n);
            // Stopping early is no damage, so the file is closed without close_stored, which would
            // report an incomplete member.
            if (!take(piece.data(), size_t(n))) {
                zip_fclose(file);
                return;
            }
        }
    } catch (...) {
        zip_fclose(file);
        throw;
    }
    // Outside the try block, because it closes the file itself before throwing. Damage is reported
    // only here, after `take` has seen the pieces before it.
    close_stored(file, label, done == size);
}

// A zip_t must not be used by two threads at once, and the copy opens its own. QByteArray shares
// the bytes instead of duplicating them. Pending edits would be missing from the copy, hence the
// null.
std::unique_ptr<ZipPackage> ZipPackage::reading_copy() const {
    if (!archive_ || !changed_.empty() || !removed_.empty()) return nullptr;
    return std::make_unique<ZipPackage>(original_, path_);
}

// An existing part keeps its spelling, so no second entry appears that differs only in case. A
// stored part put back under the same name after removal returns to its old place; only a name the
// archive lacks joins added_, whose order finish follows.
void ZipPackage::put(const std::string& name, std::string data, int level) {
    const std::string existing = find(name);
    const std::string key = existing.empty() ? name : existing;
    if (existing.empty() && std::find(added_.begin(), added_.end(), key) == added_.end() &&
        find_stored(key).empty()) {
        added_.push_back(key);
    }
    removed_.erase(key);
    changed_[key] = Pending{std::move(data), level};
}

// A part that exists only as an edit vanishes altogether; a stored one must also be listed in
// removed_, or finish would copy it. An unknown name is ignored.
void ZipPackage::remove(const std::string& name) {
    const std::string key = find(name);
    if (key.empty()) return;
    changed_.erase(key);
    added_.erase(std::remove(added_.begin(), added_.end(), key), added_.end());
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

    // zip_discard and zip_source_free each give up one reference to `target`, the second being the
    // one zip_source_keep took. fail_write throws, so code after a call to this does not run.
    const auto abandon = [&](const QString& why) {
        zip_discard(out);
        zip_source_free(target);
        fail_write(why);
    };
    const auto add = [&](const std::string& name, zip_source_t* source, int level) {
        if (!source) abandon(QString::fromUtf8(zip_strerror(out)));
        const zip_int64_t index = zip_file_add(out, name.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            // zip_file_add takes the source over only when it succeeds.
            zip_source_free(source);
            abandon(QString::fromUtf8(zip_strerror(out)));
        }
        if (level > 0) {
            zip_set_file_compression(out, zip_uint64_t(index), ZIP_CM_DEFLATE, zip_uint32_t(level));
        }
    };
    // Large members are deflated here, in parallel; libzip deflates the small ones as it writes.
    std::map<std::string, Deflated> deflated;
    {
        std::vector<Deflated*> large;
        for (const auto& [name, pending] : changed_) {
            if (pending.level <= 0 || pending.data.size() < kPieceBytes) continue;
            // Nodes of a std::map do not move, so this address stays valid for `large` and for
            // libzip while more members are inserted.
            Deflated& d = deflated[name];
            d.data = &pending.data;
            d.level = pending.level;
            large.push_back(&d);
        }
        if (!large.empty()) deflate_all(large);
        for (Deflated* d : large) {
            if (d->failed) abandon(QStringLiteral("压缩数据失败"));
        }
    }
    const auto add_changed = [&](const std::string& name) {
        const Pending& p = changed_.at(name);
        const auto it = deflated.find(name);
        if (it != deflated.end()) {
            add(name, zip_source_function(out, deflated_source, &it->second), 0);
        } else {
            add(name, zip_source_buffer(out, p.data.data(), p.data.size(), 0), p.level);
        }
    };

    const zip_int64_t count = archive_ ? zip_get_num_entries(archive_, 0) : 0;
    // With A, B and C stored, B changed, C removed and D put, the result is A, B, D.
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

    // Up to here the entries have only been listed; this call reads the sources and writes the
    // archive. A failure leaves `out` open, to be discarded.
    if (zip_close(out) != 0) {
        const QString why = QString::fromUtf8(zip_strerror(out));
        zip_discard(out);
        zip_source_free(target);
        fail_write(why);
    }
    // Not before zip_close, which reads from changed_. Afterwards reads show the original archive
    // again, as archive_ is not replaced.
    changed_.clear();
    added_.clear();
    removed_.clear();

    QByteArray result;
    bool ok = zip_source_open(target) == 0;
    if (ok) {
        ok = zip_source_seek(target, 0, SEEK_END) == 0;
        const zip_int64_t size = ok ? zip_source_tell(target) : -1;
        // The result is sized by an int, so 2,147,483,647 bytes or more are refused. The second
        // seek goes back to the start, as the size was found by seeking to the end.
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
    // Drops the reference zip_source_keep took, ahead of the throw, so that both outcomes release
    // it.
    zip_source_free(target);
    if (!ok) fail_write(QStringLiteral("读取内存中的压缩包失败"));
    return result;
}

}  // namespace chenglan::xlsx
