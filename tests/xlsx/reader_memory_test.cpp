/*
 * Measures how far the peak memory of the process rises while a sheet of 100000 rows is read, and
 * compares it with the size of the unpacked XML. It relies on Linux's proc files and skips where
 * the peak cannot be reset.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <cstring>
#include <fstream>

#include "test_support/temp_dir.h"
#include "xlsx/workbook_reader.h"
#include "xlsx_test_support.h"

using namespace chenglan::xlsx;
using chenglan::testing::run_python;
using chenglan::testing::TempDir;

namespace {

// Returns the number after the key, in kB, or -1 if no line starts with it. stol skips the blanks
// before the number and stops at the unit.
long status_kb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return -1;
}

}  // namespace

// The sheet's XML is parsed a run of rows at a time; a whole DOM would need about seven times
// the text's size.
TEST(ReaderMemory, HundredThousandRowsNeedAFewTimesTheirText) {
    TempDir dir;
    const QString path = dir.file("big.xlsx");
    const qint64 unpacked =
        run_python(QStringLiteral("make_big_sheet.py"), {path, "100000"}).trimmed().toLongLong();
    ASSERT_GT(unpacked, 50'000'000);

    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 resets VmHWM to the current use; without it an earlier peak would be counted.
    if (!clear_refs.open(QIODevice::WriteOnly) || clear_refs.write("5") != 1) {
        GTEST_SKIP() << "the peak memory of the process cannot be reset here";
    }
    clear_refs.close();
    const long before = status_kb("VmRSS:");
    {
        const Sheet sheet = read_active_sheet(path);
        EXPECT_EQ(sheet.last_used_row(), 100000);
        EXPECT_EQ(sheet.last_used_column(), 13);
    }
    const long peak = status_kb("VmHWM:");
    EXPECT_LT((peak - before) * 1024, 4 * unpacked)
        << "peak " << (peak - before) / 1024 << " MiB for " << unpacked / (1 << 20)
        << " MiB of XML";
}
