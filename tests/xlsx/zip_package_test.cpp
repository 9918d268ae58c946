#include <gtest/gtest.h>

#include <QFile>
#include <random>

#include "test_support/temp_dir.h"
#include "xlsx/zip_package.h"
#include "xlsx_test_support.h"

using namespace chenglan::xlsx;
using chenglan::testing::run_python;
using chenglan::testing::TempDir;

// Large members are deflated in pieces on several threads and joined into one stream: every
// size around the piece boundaries must inflate to the same bytes with the right checksum, for
// our reader and for Python's zipfile.
TEST(ZipPackage, LargeMembersDeflatedInPiecesReadBackExactly) {
    constexpr size_t kMiB = size_t(1) << 20;
    std::mt19937 random(7);
    const auto text = [&](size_t size) {
        static const char* words[] = {"<row r=\"", "\">",  "小红书", "视频/图片", "#话题 ",
                                      "\n",        "0123", "&amp;",  "</row>"};
        std::string s;
        s.reserve(size + 16);
        while (s.size() < size) s += words[random() % 9];
        s.resize(size);
        // Bytes no dictionary predicts, so pieces cannot lean on each other by accident.
        for (size_t i = 0; i < size; i += 4099) s[i] = char(random());
        return s;
    };
    const std::vector<std::pair<std::string, size_t>> members = {
        {"small.xml", 1000},
        {"two.xml", 2 * kMiB},
        {"odd.xml", 3 * kMiB + 1},
        {"big.xml", 9 * kMiB - 1},
    };
    ZipPackage out;
    std::vector<std::string> wanted;
    for (const auto& [name, size] : members) {
        wanted.push_back(text(size));
        out.put(name, wanted.back());
    }
    const QByteArray bytes = out.finish();

    const ZipPackage in(bytes, QStringLiteral("pieces.zip"));
    for (size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(members[i].first);
        const std::vector<char> read = in.read(members[i].first);
        EXPECT_TRUE(std::string(read.begin(), read.end()) == wanted[i]);
    }

    TempDir dir;
    QFile file(dir.file("pieces.zip"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    EXPECT_EQ(run_python(QStringLiteral("zip_test.py"), {file.fileName()}).trimmed(),
              "4 members, 14681064 bytes, all checked");
    // Deflated at level 1 as one stream would be about as large.
    EXPECT_LT(bytes.size(), 15 * kMiB / 2);
}
