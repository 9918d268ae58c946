// Drivers whose input is a file the program reads: xlsx workbooks, copywriting pools, an
// update package's manifest and config.json.
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextCodec>
#include <array>

#include "copywriting/copywriting_file.h"
#include "fuzz.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"
#include "support/error.h"
#include "updater/manifest.h"
#include "updater/update_apply_error.h"
#include "xlsx/sheet_loader.h"
#include "xlsx/workbook_file.h"
#include "xlsx/workbook_parts.h"
#include "xlsx/workbook_reader.h"
#include "xlsx/workbook_writer.h"
#include "xlsx/zip_package.h"

namespace chenglan::fuzz {

namespace {

// A file that can't be opened and an empty one both come back as an empty string, so the caller
// can't tell them apart. NUL bytes are kept.
std::string read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::string();
    return f.readAll().toStdString();
}

// ---- xlsx packages --------------------------------------------------------------------------

void check_shared_strings(const QString& path) {
    // Declared outside the try because the comparison below still needs both. zip comes first, so
    // it is destroyed last and outlives the parts built from it.
    std::unique_ptr<xlsx::ZipPackage> zip;
    std::unique_ptr<xlsx::WorkbookParts> parts;
    try {
        zip = std::make_unique<xlsx::ZipPackage>(xlsx::read_workbook_file(path), path);
        parts = std::make_unique<xlsx::WorkbookParts>(*zip, path);
    } catch (const Error&) {
        return;  // the readers below refuse it
    }
    // Without a shared strings part there is nothing to compare; a workbook with inline text only
    // ends here.
    if (parts->shared_strings.empty()) return;
    // Turns a load into a comparable pair: the strings with a null message, or no strings with the
    // error's message. One comparison then covers both results, so two loads that fail must fail
    // with the same message, and a failure on one side only shows up as a difference.
    const auto outcome = [&](auto load) {
        try {
            return std::make_pair(load(), QString());
        } catch (const Error& e) {
            return std::make_pair(std::vector<QString>(), e.message());
        }
    };
    const auto scanned =
        outcome([&] { return xlsx::load_shared_strings(*zip, parts->shared_strings, path); });
    // As a DOM of the whole part gives them: the reader's own scan of the text must match it.
    const auto by_dom = outcome([&] {
        std::vector<char> xml = zip->read(parts->shared_strings);
        return xlsx::load_shared_strings_part(xml, path, parts->shared_strings);
    });
    if (scanned != by_dom) {
        fault("the shared strings read from the text (" + std::to_string(scanned.first.size()) +
              ", " + scanned.second.toStdString() + ") differ from the DOM's (" +
              std::to_string(by_dom.first.size()) + ", " + by_dom.second.toStdString() + ")");
    }
}

// Both ways of reading a sheet are turned into text through this function, so equal strings mean
// equal cells in these fields. A formula cell in row 3, column 2, of kind 1 with the text abc
// gives ";3,2,1f,abc".
std::string describe(const xlsx::Cell& c) {
    return ";" + std::to_string(c.row) + "," + std::to_string(c.column) + "," +
           std::to_string(int(c.kind)) + (c.formula ? "f" : "") + "," + c.text.toStdString();
}

// A workbook's members as stored, in order; empty when the bytes are no zip.
std::vector<std::pair<std::string, std::string>> members_of(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> out;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves ownership of the buffer with the caller: libzip reads straight from bytes,
    // which must stay alive and unchanged until the archive is discarded.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        // A successful open hands the source over to the archive; after a failed one it still
        // belongs to this function and has to be freed here.
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        // Entries that can't be described, opened or read in full are left out without an error,
        // as are those over 64 MiB. The size is checked before the buffer is allocated, because it
        // comes from the archive and need not be true.
        if (zip_stat_index(archive, zip_uint64_t(i), 0, &st) != 0 || st.size > (64u << 20)) continue;
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        if (!file) continue;
        std::string data(st.size, '\0');
        const zip_int64_t got = zip_fread(file, data.data(), st.size);
        zip_fclose(file);
        if (got == zip_int64_t(st.size)) out.emplace_back(st.name, std::move(data));
    }
    // Discarding closes the archive without writing and releases the source with it, so there is
    // no separate zip_source_free on this path.
    zip_discard(archive);
    zip_error_fini(&error);
    return out;
}

// Goes through the program's own package writer, unlike stored_zip, which lays out the bytes by
// hand.
std::string zipped(const std::vector<std::pair<std::string, std::string>>& members) {
    xlsx::ZipPackage package;
    for (const auto& [name, data] : members) package.put(name, data);
    return package.finish().toStdString();
}

// The CRC-32 that zip headers carry: reflected polynomial, register started at all ones and
// inverted at the end. The table is built on the first call and then reused. Empty data gives 0,
// and the text 123456789 gives 0xcbf43926, which is handy for checking a change.
quint32 crc32_of(const std::string& data) {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xffffffffu;
    for (const char ch : data) crc = table[(crc ^ quint8(ch)) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

// The same members stored uncompressed, as a valid xlsx may hold them. The readers see the same
// parts; a deflater set up per member would cost most of an input's time under the sanitizers.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
    // Appends the low bytes of value, least significant first, as zip wants its numbers:
    // 0x04034b50 in 4 bytes becomes 50 4b 03 04, the "PK" signature. Higher bytes are dropped, so
    // a 2-byte field holds the value modulo 65536.
    const auto put = [](std::string& out, quint32 value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
    };
    const quint32 kDate = 0x21;  // 1980-01-01
    std::string out, directory;
    for (const auto& [name, data] : members) {
        const quint32 crc = crc32_of(data), size = quint32(data.size());
        // Taken before the member's header is appended, since the directory must point at the
        // header's first byte. A local header is 30 bytes plus the name, so after a first member
        // named "a" with 3 bytes of data the second one has offset 34.
        const quint32 offset = quint32(out.size());
        put(out, 0x04034b50, 4);
        for (const quint32 v : {20u, 0x800u, 0u, 0u, kDate}) put(out, v, 2);  // UTF-8 names
        // The compressed and the plain size are the same number because the method field above is
        // 0, stored.
        for (const quint32 v : {crc, size, size}) put(out, v, 4);
        put(out, quint32(name.size()), 2);
        put(out, 0, 2);
        out += name;
        out += data;
        // The directory entry repeats the local header's values and is collected in a second
        // string, because the whole directory has to follow the last member. The two sets of
        // fields must be kept in step.
        put(directory, 0x02014b50, 4);
        for (const quint32 v : {20u, 20u, 0x800u, 0u, 0u, kDate}) put(directory, v, 2);
        for (const quint32 v : {crc, size, size}) put(directory, v, 4);
        put(directory, quint32(name.size()), 2);
        // Extra field length, comment length, disk number and internal attributes, all zero; the
        // 4-byte zero after them is the external attributes.
        for (int i = 0; i < 4; ++i) put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, offset, 4);
        directory += name;
    }
    // Must be read before the directory is appended: the end record needs the place where the
    // directory starts. With no members the result is the 22-byte end record alone.
    const quint32 directory_offset = quint32(out.size());
    out += directory;
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, quint32(members.size()), 2);
    put(out, quint32(members.size()), 2);
    put(out, quint32(directory.size()), 4);
    put(out, directory_offset, 4);
    put(out, 0, 2);
    return out;
}

std::vector<std::string> workbook_seeds() {
    std::vector<std::string> seeds;
    const QString dir = scratch_dir() + QStringLiteral("/seeds");
    QDir().mkpath(dir);
    // One workbook for each way of storing text, so that mutations start from inline strings as
    // well as from a shared strings part.
    for (const xlsx::TextStorage storage : {xlsx::TextStorage::Inline, xlsx::TextStorage::Shared}) {
        xlsx::WorkbookWriter w(QStringLiteral("任务"));
        w.set_text_storage(storage);
        w.set_header({QStringLiteral("视频路径"), QStringLiteral("文案"), QStringLiteral("发布时间")});
        w.add_row({QStringLiteral("/v/1.mp4"), QStringLiteral("第一条 #话题"), 46000.5});
        w.add_row({QStringLiteral("/v/2.mp4"), QString(), 3});
        w.freeze_panes(QStringLiteral("A2"));
        w.set_auto_filter();
        const QString path = dir + QStringLiteral("/ours%1.xlsx").arg(int(storage));
        w.save(path);
        seeds.push_back(read_all(path));
    }
    // openpyxl writes shared strings, styles, dates, formulas, several sheets and merged cells.
    const QString script = QStringLiteral(
        "import datetime, sys\n"
        "from openpyxl import Workbook\n"
        "wb = Workbook(); ws = wb.active; ws.title = '任务'\n"
        "ws.append(['视频路径', '文案', '话题', '发布时间', '数量'])\n"
        "ws.append(['C:/v/1.mp4', '第一条\\n两行', '#a #b', datetime.datetime(2026, 1, 2, 3, 4), 3])\n"
        "ws.append(['/v/2.mp4', None, '=A2', datetime.date(2025, 12, 31), 2.5])\n"
        "ws['F2'] = '=SUM(E2:E3)'; ws.merge_cells('A5:C5'); ws['A5'] = '合并'\n"
        "ws['B7'].number_format = 'yyyy-mm-dd'; ws['B7'] = datetime.datetime(2026, 5, 1)\n"
        "wb.create_sheet('第二页')['A1'] = 'x'\n"
        "wb.active = 1\n"
        "wb.save(sys.argv[1])\n");
    // The script saves into the seeds folder, which is why that folder is created at the top of
    // the function.
    const QString path = dir + QStringLiteral("/openpyxl.xlsx");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, path});
    if (python.waitForFinished(60000) && python.exitCode() == 0) {
        seeds.push_back(read_all(path));
    } else {
        // A missing interpreter or module, a failed script or a timeout ends the whole process
        // with code 2 instead of going on with fewer seeds.
        std::fprintf(stderr, "python3 with openpyxl is needed for the openpyxl seed\n");
        std::exit(2);
    }
    return seeds;
}

// A driver has four parts: its name, a function giving the seeds, one that derives an input from
// them, and one that runs an input through the readers. The strings made by the third are what the
// fourth receives.
const Register xlsx_package{{
    "xlsx",
    workbook_seeds,
    [](Mutator& m, const std::vector<std::string>& seeds) {
        static const std::vector<std::string> zip_tokens = {
            "PK\x03\x04", "PK\x01\x02", "PK\x05\x06", std::string(4, '\xff'), std::string(4, '\0')};
        static const std::vector<std::string> xml_tokens = {
            "<", ">", "/>", "\"", "<c r=\"XFD1048576\" t=\"s\"><v>0</v></c>", " r=\"A0\"",
            " t=\"s\"", " t=\"inlineStr\"", " t=\"b\"", " t=\"e\"", " s=\"99999\"",
            "<v>4294967296</v>", "<v>-1</v>", "<v>1e308</v>", "<row r=\"2000000\">",
            " uniqueCount=\"4294967295\"", " count=\"-1\"", "&amp;", "&#0;", "&#xD800;",
            "<![CDATA[x]]>", "<!DOCTYPE x [<!ENTITY a \"aaaa\">]>", "&a;", "<si><t>x</t></si>",
            "<is><t>中</t></is>", " numFmtId=\"14\"", " activeTab=\"7\"", "r:id=\"rId9\"",
            "Target=\"../../x.xml\"", "Target=\"/xl/worksheets/sheet1.xml\"", "<sheet name=\"\"/>",
            "<f>A1</f>", " date1904=\"1\""};
        // Indexing needs at least one seed; workbook_seeds returns three or ends the process.
        const std::string& seed = seeds[m.below(seeds.size())];
        // This branch damages the container itself: headers, directory and compressed data. Such
        // changes often stop at the zip layer, which is why the other branch works on the unpacked
        // members.
        if (m.below(2) == 0) return m.bytes(seed, zip_tokens, seeds[m.below(seeds.size())]);
        // The parts themselves changed, then zipped again so that they reach the readers.
        auto members = members_of(seed);
        // A seed whose members can't be read is passed on unchanged; the indexing below needs at
        // least one member.
        if (members.empty()) return seed;
        // One or two changes for each input. Eight of the ten cases alter a member's content; the
        // others put odd text before its name or remove a member.
        for (int n = 1 + int(m.below(2)); n > 0; --n) {
            auto& [name, data] = members[m.below(members.size())];
            switch (m.below(10)) {
                case 0:
                    name = m.odd_text() + name;
                    break;
                case 1:
                    // The member removed is drawn anew and need not be the one bound above.
                    // Erasing invalidates name and data, so neither may be used after this until
                    // the next round binds them again.
                    members.erase(members.begin() + std::ptrdiff_t(m.below(members.size())));
                    break;
                default:
                    data = m.bytes(data, xml_tokens, members[m.below(members.size())].second);
                    break;
            }
            // The second round would otherwise pick from an empty list. The archive is still
            // written, as a zip without members.
            if (members.empty()) break;
        }
        return m.below(4) == 0 ? zipped(members) : stored_zip(members);
    },
    [](const std::string& input) {
        const QString path = scratch_dir() + QStringLiteral("/book.xlsx");
        write_bytes(path, input);
        check_shared_strings(path);
        // The active sheet read a row at a time, in pieces small enough to end anywhere, must
        // give what reading it whole gives: the same cells or the same error.
        std::string streamed;
        // Stays empty when the streamed read succeeds; the comparisons below use that to tell
        // success from failure.
        QString streamed_error;
        try {
            // Collects the streamed rows in the same text form that is built from the whole sheet
            // further down. The two must be changed together, or equal sheets would compare as
            // different.
            struct Describe : xlsx::RowSink {
                std::string* out;
                void row(int number, xlsx::Cell* begin, xlsx::Cell* end) override {
                    *out += "|" + std::to_string(number);
                    for (xlsx::Cell* c = begin; c != end; ++c) *out += describe(*c);
                }
                // Rows delivered before a restart are dropped, so that they don't appear twice in
                // the text.
                void restart() override { out->clear(); }
            } sink;
            // The pointer has no initial value and must be set before read_rows makes its first
            // call to the sink.
            sink.out = &streamed;
            // Every other input inflated on a second thread.
            const size_t threaded_from = input.size() % 2 ? 0 : SIZE_MAX;
            // The choice of thread follows from the input's length, odd giving 0 and even
            // SIZE_MAX, so running the same input again takes the same path.
            xlsx::WorkbookReader(path).read_rows(sink, QString(),
                                                 xlsx::RowStreamSizes{23, 101, threaded_from});
        } catch (const Error& e) {
            streamed_error = e.message();
        }

        // Outside the try blocks: an error from opening the file or listing its sheets leaves this
        // function and is not compared with the streamed one.
        xlsx::WorkbookReader reader(path);
        const QStringList names = reader.sheet_names();
        (void)reader.active_sheet_name();  // the active index must name a sheet
        {
            xlsx::Sheet active;
            try {
                active = reader.read_sheet();
            } catch (const Error& e) {
                // Also catches a sheet that streamed without error but fails when read whole,
                // since the streamed message is then empty. When the messages agree, the error is
                // passed on to the caller.
                if (e.message() != streamed_error)
                    fault("read a row at a time, the sheet fails otherwise: " +
                          e.message().toStdString() + " / " + streamed_error.toStdString());
                throw;
            }
            std::string whole;
            for (const auto& row : active.rows()) {
                whole += "|" + std::to_string(row.number());
                for (const xlsx::Cell& c : row) whole += describe(c);
            }
            if (!streamed_error.isEmpty() || whole != streamed) {
                // Finds the first differing character and reports up to 120 from each text,
                // starting 40 before it: a difference at 100 shows 60 to 179, one at 10 starts at
                // 0. The position is at most the length of either text, as substr requires.
                size_t at = 0;
                while (at < whole.size() && at < streamed.size() && whole[at] == streamed[at]) ++at;
                fault("read a row at a time, the sheet reads otherwise: " +
                      streamed_error.toStdString() + " whole " +
                      whole.substr(at > 40 ? at - 40 : 0, 120) + " streamed " +
                      streamed.substr(at > 40 ? at - 40 : 0, 120));
            }
        }
        // The texts are dropped; what matters is that each sheet, not just the active one, is read
        // and converted. An error in one of them leaves the function.
        for (const QString& name : names) reader.read_sheet(name).row_texts(1);

        // The task rows of the active sheet survive the trip to a worker.
        for (const TaskRow& row : TaskService(scratch_dir()).read_task(path)) {
            if (TaskRow::from_json(row.to_json()) != row) fault("a task row changed as JSON");
        }
        return accepted();
    },
}};

// ---- copywriting pools ----------------------------------------------------------------------

// Input: one byte for the form (.csv or .txt) and encoding, then the text as UTF-8.
const Register copywriting_pool{{
    "copywriting_pool",
    [] {
        // The first byte of a seed is its form, not text. A seed must not be empty, because the
        // mutator's substr(1) would throw.
        return std::vector<std::string>{
            "c文案,话题,指定账号,指定视频\n\"第一条，带逗号\",#a #b,账号1,1.mp4\n\"多\n行\"\"引号\"\"\",#c,,\n",
            "ccaption,topic\r\nx,y\r\n",
            "t第一条文案 #话题一 #话题二\n\n第二条文案\r\n#只有话题\n",
            "b文案\n中文内容\n"};
    },
    [](Mutator& m, const std::vector<std::string>& seeds) {
        static const std::vector<std::string> tokens = {
            ",", "\"", "\"\"", "\n", "\r\n", "\r", "#", "\xef\xbb\xbf", "\xff\xfe", "\x80",
            "\xe4\xb8", "文案", "话题", "\t", std::string(1, '\0')};
        const std::string& seed = seeds[m.below(seeds.size())];
        // The form is set aside so that byte changes touch the text only; it changes solely
        // through the draw on the next line, which is also how the GB18030 and raw forms come up,
        // as no seed starts with them.
        std::string form = seed.substr(0, 1);
        if (m.chance(8)) form = std::string(1, "ctbgrGR"[m.below(7)]);
        return form + m.bytes(seed.substr(1), tokens, seeds[m.below(seeds.size())].substr(1));
    },
    [](const std::string& input) {
        if (input.empty()) return accepted();
        const char form = input[0];
        std::string body = input.substr(1);
        // Decoded before the body gets a byte-order mark or another encoding, so parse_csv below
        // sees the plain text whatever the form. Invalid UTF-8 turns into replacement characters
        // here, while the forms that aren't re-encoded keep the original bytes.
        const QString text = QString::fromUtf8(body.data(), int(body.size()));
        // b: UTF-8 with a byte-order mark; g/G: GB18030 (csv, txt); r/R: the bytes as they are.
        if (form == 'b') body = "\xef\xbb\xbf" + body;
        if (form == 'g' || form == 'G')
            body = QTextCodec::codecForName("GB18030")->fromUnicode(text).toStdString();
        // A first byte other than these three means .csv, unknown letters included, so an
        // arbitrary input still has a defined form.
        const bool txt = form == 't' || form == 'G' || form == 'R';
        const QString path = scratch_dir() + (txt ? QStringLiteral("/pool.txt") : QStringLiteral("/pool.csv"));
        write_bytes(path, body);
        const QList<CopywritingItem> items = load_copywriting_file(path);
        // Called directly for .txt forms as well, so the CSV parser meets that text too. Its
        // result is not used.
        parse_csv(text);
        return items.isEmpty() ? refused(QStringLiteral("没有文案")) : accepted();
    },
}};

// ---- an update package's manifest -------------------------------------------------------------

const Register manifest{{
    "manifest",
    [] {
        // The entries differ in shape: a patch with a hash, a replacement without a payload, and a
        // patch whose base file has another path. 120 is the version passed to read_manifest
        // below; the second seed differs only in having -1 there.
        const Json m = {
            {"format", "chenglan-delta-v1"},
            {"baseVersionCode", 120},
            {"files", Json::array({Json{{"path", "bin/chenglan_matrix"}, {"mode", "bsdiff"},
                                        {"payload", "payload/chenglan_matrix.patch"},
                                        {"sha256", std::string(64, 'b')}},
                                   Json{{"path", "assets/logo.png"}, {"mode", "replace"}},
                                   Json{{"path", "lib/x.so"}, {"basePath", "lib/old.so"},
                                        {"mode", "bsdiff"}, {"payload", "p/x"}}})},
            {"delete", Json::array({"assets/old.png"})},
            {"launchPath", "bin/chenglan_matrix"}};
        Json universal = m;
        universal["baseVersionCode"] = -1;
        return std::vector<std::string>{m.dump(), universal.dump()};
    },
    [](Mutator& m, const std::vector<std::string>& seeds) {
        // Built once from the general JSON tokens plus pieces of paths. The backslash and NUL are
        // written as JSON escapes, so they can land inside a string without breaking the
        // document's syntax.
        static std::vector<std::string> tokens = [] {
            std::vector<std::string> t = json_tokens();
            for (const char* s : {"../", "/", "\\\\", "C:", "\\u0000", "./", "//"}) t.push_back(s);
            return t;
        }();
        return mutate_json_text(m, seeds, tokens);
    },
    [](const std::string& input) {
        const QString path = scratch_dir() + QStringLiteral("/manifest.json");
        write_bytes(path, input);
        try {
            const updater::Manifest read = updater::read_manifest(path, 120);
            for (const auto& f : read.files) {
                // Works on a copy, since replace changes the string in place. Comparing whole
                // components finds ".." in "a\..\b" but lets a name such as "a..b" pass.
                const QStringList parts = QString(f.path).replace('\\', '/').split('/');
                if (parts.contains(QStringLiteral("..")) || f.path.startsWith('/') ||
                    (f.path.size() > 1 && f.path[1] == ':' && f.path[0].isLetter()))
                    throw std::logic_error("an unsafe path accepted");
            }
            return accepted();
        } catch (const updater::UpdateApplyError& e) {
            // Only the updater's own error counts as a refusal. The logic_error thrown above is
            // not caught here and leaves the function.
            return refused(QString::fromUtf8(e.what()));
        }
    },
}};

// ---- config.json ------------------------------------------------------------------------------

const Register config_file{{
    "config",
    [] {
        const Json account = {{"name", "账号1"}, {"group", "A组"}, {"profile_dir", "profiles/1"},
                              {"port", 9301}, {"proxy_id", "p1"}, {"status", "正常"}};
        const Json proxy = {{"id", "p1"}, {"name", "代理1"}, {"protocol", "socks5"},
                            {"host", "10.0.0.2"}, {"port", 1080}, {"username", "u"},
                            {"password_secret", "v1:abc"}};
        // The references agree: the account and its group both point at proxy p1, and the group is
        // listed. Lookups therefore resolve in the seed, and a mutation can break one link at a
        // time.
        const Json doc = {
            {"accounts", Json::array({account})},
            {"proxies", Json::array({proxy})},
            {"groups", Json::array({"A组"})},
            {"group_proxies", {{"A组", {{"proxy_id", "p1"}, {"enabled", true}}}}},
            {"tasks", {{"任务1", {{"progress", {{"completed", Json::array({1, 2})}, {"total", 5}}},
                                 {"settings", {{"cloud_items", Json::array()}}}}}}},
            {"settings", {{"max_workers", 3}, {"headless", false}, {"website_url", "https://x.test"}}},
            {"ai_copywriting", {{"provider", "deepseek"}, {"providers", {{"deepseek", {{"model", "m"}}}}}}}};
        // The empty object stands for a configuration in which every section is missing.
        return std::vector<std::string>{doc.dump(2), "{}"};
    },
    [](Mutator& m, const std::vector<std::string>& seeds) { return mutate_json_text(m, seeds); },
    [](const std::string& input) {
        const QString path = scratch_dir() + QStringLiteral("/config/config.json");
        QDir().mkpath(scratch_dir() + QStringLiteral("/config"));
        write_bytes(path, input);
        JsonStore store(path);
        store.load();
        const AccountBook& accounts = store.account_book();
        // The results of these getters are dropped. They are called because they interpret values
        // that a mutation may have given another type or a name that leads nowhere.
        for (const Account& a : accounts.accounts()) accounts.effective_proxy_id(a);
        accounts.proxies();
        for (const QString& g : accounts.groups()) accounts.is_group_proxy_enabled(g);
        const SettingsBook& settings = store.settings();
        settings.max_workers();
        settings.headless();
        settings.website_url();
        settings.proxy_service_config();
        settings.ai_copywriting_config();
        // The task name and the total of 5 match the seed, so the lookup finds the stored progress
        // unless a mutation changed it.
        store.task_book().task_progress(QStringLiteral("任务1"), 5);
        // The repaired document is written and read again.
        store.save();
        // A new store has to read the file from disk instead of using what the first one holds.
        // The two are not compared: the check is that what save wrote loads without an error.
        JsonStore again(path);
        again.load();
        return accepted();
    },
}};

}  // namespace

}  // namespace chenglan::fuzz
