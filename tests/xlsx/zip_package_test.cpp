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
        {"small.xml", 1000},   {"under.xml", kMiB / 2 - 1}, {"over.xml", kMiB / 2 + 1},
        {"two.xml", 2 * kMiB}, {"odd.xml", 3 * kMiB + 1},   {"big.xml", 9 * kMiB - 1},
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
        // In pieces, as a large sheet is read.
        std::string pieces;
        size_t largest = 0;
        in.read_pieces(members[i].first, 65536 + 7, [&](const char* data, size_t size) {
            pieces.append(data, size);
            largest = std::max(largest, size);
            return true;
        });
        EXPECT_TRUE(pieces == wanted[i]);
        EXPECT_LE(largest, size_t(65536 + 7));
        EXPECT_EQ(in.size_of(members[i].first), members[i].second);
    }

    TempDir dir;
    QFile file(dir.file("pieces.zip"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    EXPECT_EQ(run_python(QStringLiteral("zip_test.py"), {file.fileName()}).trimmed(),
              "6 members, 15729640 bytes, all checked");
    // Deflated at level 1 as one stream would be about as large.
    EXPECT_LT(bytes.size(), 15 * kMiB / 2);
}
