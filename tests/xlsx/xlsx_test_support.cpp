/*
 * Builds, reads and inspects small xlsx packages for tests, holding a package in memory as a map
 * from member name to bytes. Such a map can come from the workbook builder, go to disk through the
 * zip writer, and be read back either decompressed or as stored bytes. A separate path runs a
 * Python script on a workbook and parses the JSON it prints. Problems are reported as gtest
 * failures instead of return codes, so callers can still receive empty or partial results.
 */
#include "xlsx_test_support.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <QFile>
#include <QJsonDocument>
#include <QProcess>

namespace chenglan::testing {
namespace {

// The flags choose between decompressed and stored bytes, and both public readers share this loop.
// An archive that cannot be opened yields an empty map plus a test failure; an unreadable member
// is left out while the others are still read.
Members read_members(const QString& path, zip_flags_t flags) {
    Members members;
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive) {
        ADD_FAILURE() << "cannot open zip " << path.toStdString() << ": " << error;
        return members;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, zip_uint64_t(i), 0, &st);
        // The buffer must match the form being read: a member of 1000 bytes deflated to 300 needs
        // 300 with ZIP_FL_COMPRESSED and 1000 without it.
        const zip_uint64_t size = (flags & ZIP_FL_COMPRESSED) ? st.comp_size : st.size;
        std::string data(size, '\0');
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), flags);
        if (!file) {
            ADD_FAILURE() << "cannot read member " << st.name;
            continue;
        }
        zip_uint64_t done = 0;
        // zip_fread may return fewer bytes than requested, so reading continues from the offset
        // reached. An error or early end leaves the loop, and the size check below then fails the
        // test.
        while (done < size) {
            const zip_int64_t n = zip_fread(file, data.data() + done, size - done);
            if (n <= 0) break;
            done += zip_uint64_t(n);
        }
        zip_fclose(file);
        EXPECT_EQ(done, size) << st.name;
        members[st.name] = data;
    }
    // Nothing was changed, so the archive is released without the write step of zip_close.
    zip_discard(archive);
    return members;
}

}  // namespace

// Replaces whatever archive was at the path. The ASSERT macros return only from this function, so
// a caller keeps running after a failure unless it checks for one.
void write_zip(const QString& path, const Members& members) {
    int error = 0;
    zip_t* archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_TRUE(archive) << error;
    // The map iterates in byte order of the names, so "[Content_Types].xml" is added before
    // "_rels/.rels", and that before "xl/...".
    for (const auto& [name, data] : members) {
        // The final 0 leaves the buffer owned by the map. libzip reads it only in zip_close, so
        // the loop must bind references, not copies, and the map must outlive that call.
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        ASSERT_TRUE(source);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    // The message is evaluated only on failure, when the archive handle is still valid; a
    // successful close frees it.
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

Members read_zip(const QString& path) {
    return read_members(path, 0);
}
Members read_zip_raw(const QString& path) {
    return read_members(path, ZIP_FL_COMPRESSED);
}

// Arguments are pasted in as raw XML, so callers must escape text themselves. Number formats take
// effect only together with cell formats, because the styles part is written only when cell_xfs is
// non-empty.
Members basic_workbook(const std::string& rows, const std::string& shared_strings,
                       const std::string& cell_xfs, const std::string& num_fmts) {
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    Members m;
    m["[Content_Types].xml"] =
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
        ">"
        "</Types>";
    m["_rels/.rels"] =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
        rel +
        "/officeDocument\" Target=\"xl/workbook.xml\"/>"
        "</Relationships>";
    m["xl/workbook.xml"] = "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                           "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/>"
                           "</sheets></workbook>";
    // Left unclosed so that optional relationships can be appended. rId1 must match the r:id of
    // the sheet element above.
    std::string rels =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
        rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
    if (!shared_strings.empty()) {
        rels += "<Relationship Id=\"rId2\" Type=\"" + rel +
                "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
        m["xl/sharedStrings.xml"] = "<sst xmlns=\"" + main + "\">" + shared_strings + "</sst>";
    }
    if (!cell_xfs.empty()) {
        rels += "<Relationship Id=\"rId3\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/>";
        m["xl/styles.xml"] = "<styleSheet xmlns=\"" + main + "\">" +
                             (num_fmts.empty() ? "" : "<numFmts>" + num_fmts + "</numFmts>") +
                             "<cellXfs>" + cell_xfs + "</cellXfs></styleSheet>";
    }
    m["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
    m["xl/worksheets/sheet1.xml"] =
        "<worksheet xmlns=\"" + main + "\"><sheetData>" + rows + "</sheetData></worksheet>";
    return m;
}

QString run_python(const QString& script, const QStringList& args) {
    QProcess process;
    process.start(QStringLiteral("/usr/bin/python3"),
                  QStringList{QStringLiteral(CHENGLAN_XLSX_TEST_SCRIPTS "/") + script} + args);
    // A false result covers a failed start as well as the 60-second timeout. The kill is followed
    // by another wait so that the process has ended before its QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        ADD_FAILURE() << "python did not finish: " << script.toStdString();
        process.kill();
        process.waitForFinished();
        return QString();
    }
    const QString err = QString::fromUtf8(process.readAllStandardError());
    // These checks are non-fatal, so the output is returned even after a crash or a non-zero exit
    // code.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << script.toStdString() << ": " << err.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// If the script prints nothing, parsing fails too, giving a second test failure and an empty
// object.
QJsonObject describe_workbook(const QString& path) {
    const QString out = run_python(QStringLiteral("describe_workbook.py"), {path});
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(out.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out.left(500).toStdString();
    return doc.object();
}

}  // namespace chenglan::testing
