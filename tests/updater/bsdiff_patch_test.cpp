/*
 * Checks apply_bsdiff and apply_bsdiff_file against two kinds of patches: real ones made by the
 * bsdiff program, and small ones that make_patch builds by hand so that one thing in them can be
 * wrong. The real patches must rebuild the new file byte for byte. The hand-made ones pin down the
 * message for each kind of damage and the treatment of positions outside the old file. Random
 * damage to a real patch may end only in success or in UpdateApplyError.
 */
#include <gtest/gtest.h>

#include <bzlib.h>

#include <QFile>
#include <QProcess>
#include <random>

#include "test_support/temp_dir.h"
#include "updater/bsdiff_patch.h"

using chenglan::testing::TempDir;
using namespace chenglan::updater;

namespace {

Bytes to_bytes(const QByteArray& a) { return Bytes(a.begin(), a.end()); }
QByteArray to_qbytes(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

// The buffer leaves room for data that does not shrink: one percent plus 1024 bytes on top of the
// input. `len` goes in as the capacity and comes back as the real compressed size.
Bytes bzip(const Bytes& in) {
    std::vector<char> out(in.size() + in.size() / 100 + 1024);
    unsigned len = unsigned(out.size());
    char empty = 0;  // bzip2 refuses a null source even for no bytes
    char* source = in.empty() ? &empty : const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, source, unsigned(in.size()), 9, 0, 0),
              BZ_OK);
    return Bytes(out.begin(), out.begin() + len);
}

// Appends eight bytes, lowest first, as magnitude plus a sign in the top bit, not two's
// complement: -1000 becomes E8 03 00 00 00 00 00 80. INT64_MIN must not be passed, since its
// negation overflows.
void put_offset(Bytes& b, std::int64_t v) {
    std::uint64_t m = std::uint64_t(v < 0 ? -v : v);
    for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(m >> (8 * i)));
    if (v < 0) b.back() |= 0x80;
}

struct Triple {
    std::int64_t add, copy, seek;
};

// A patch in the bsdiff layout from hand-written blocks; header fields can be overridden to lie.
Bytes make_patch(const std::vector<Triple>& triples, const Bytes& diff, const Bytes& extra,
                 std::int64_t new_size) {
    Bytes control;
    for (const Triple& t : triples) {
        put_offset(control, t.add);
        put_offset(control, t.copy);
        put_offset(control, t.seek);
    }
    const Bytes c = bzip(control), d = bzip(diff), e = bzip(extra);
    Bytes patch = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The header holds the compressed lengths of the control and diff blocks only; the extra block
    // is whatever follows them. With the magic that makes 32 bytes: control length at 8, diff
    // length at 16, new size at 24.
    put_offset(patch, std::int64_t(c.size()));
    put_offset(patch, std::int64_t(d.size()));
    put_offset(patch, new_size);
    patch.insert(patch.end(), c.begin(), c.end());
    patch.insert(patch.end(), d.begin(), d.end());
    patch.insert(patch.end(), e.begin(), e.end());
    return patch;
}

// An empty string means the patch applied. Only UpdateApplyError is turned into text; another
// exception escapes and fails the test.
QString error_of(const Bytes& old_file, const Bytes& patch) {
    try {
        apply_bsdiff(old_file, patch);
    } catch (const UpdateApplyError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

Bytes run_bsdiff(const TempDir& dir, const Bytes& old_file, const Bytes& new_file) {
    chenglan::testing::write_file(dir.file("old"), to_qbytes(old_file));
    chenglan::testing::write_file(dir.file("new"), to_qbytes(new_file));
    const int rc = QProcess::execute(QStringLiteral("bsdiff"),
                                     {dir.file("old"), dir.file("new"), dir.file("patch")});
    // EXPECT rather than ASSERT, because ASSERT macros work only in functions returning void.
    EXPECT_EQ(rc, 0) << "Debian's bsdiff is needed (package bsdiff)";
    return to_bytes(chenglan::testing::read_file(dir.file("patch")));
}

}  // namespace

TEST(ApplyBsdiff, PatchesMadeByBsdiffReproduceTheNewFile) {
    TempDir dir;
    QFile shell(QStringLiteral("/bin/bash"));
    ASSERT_TRUE(shell.open(QIODevice::ReadOnly));
    const Bytes old_file = to_bytes(shell.readAll());
    Bytes new_file = old_file;
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) new_file[rng() % new_file.size()] ^= std::uint8_t(rng());
    // The insertion shifts everything behind it by 5000 bytes, so the old and new files no longer
    // line up at equal positions.
    new_file.insert(new_file.begin() + 1000, 5000, 0x5A);
    new_file.resize(new_file.size() - 30000);
    const Bytes patch = run_bsdiff(dir, old_file, new_file);
    EXPECT_EQ(apply_bsdiff(old_file, patch), new_file);

    // Uses the "old" and "patch" files that run_bsdiff left in the directory, so it must come
    // before the next run_bsdiff call, which overwrites both. The test never creates the target's
    // parent folders.
    apply_bsdiff_file(dir.file("old").toStdString(), dir.file("patch").toStdString(),
                      dir.file("deep/folder/out").toStdString());
    EXPECT_EQ(chenglan::testing::read_file(dir.file("deep/folder/out")), to_qbytes(new_file));

    // A tiny new file from a large old one.
    const Bytes tiny = {'a', 'b', 'c'};
    EXPECT_EQ(apply_bsdiff(old_file, run_bsdiff(dir, old_file, tiny)), tiny);
}

TEST(ApplyBsdiff, LyingPatchesFailWithTheirMessage) {
    const Bytes old_file(100, 7);
    // 10 added and 5 copied bytes give exactly the 15 in the header. This must apply, or the
    // errors below could not be put down to the single change made in each case.
    const Bytes good = make_patch({{10, 5, 0}}, Bytes(10, 1), Bytes(5, 2), 15);
    ASSERT_EQ(error_of(old_file, good), QString());

    Bytes wrong_magic = good;
    wrong_magic[7] = '1';
    Bytes negative_len = good;
    // Byte 15 is the top byte of the control length, so this bit flips its sign.
    negative_len[15] |= 0x80;
    Bytes control_beyond = good;
    // The two low bytes make the control length 65535, far more than the patch holds.
    control_beyond[8] = 0xFF;
    control_beyond[9] = 0xFF;
    Bytes garbage_block = good;
    // Byte 32 starts the control block. The lengths in the header stay true, so only decompression
    // can notice.
    for (std::size_t i = 32; i < 40 && i < garbage_block.size(); ++i) garbage_block[i] = 0x42;
    Bytes cut = good;
    // The cut falls in the extra block, whose length the header does not record, so the header
    // still looks right.
    cut.resize(cut.size() - 10);

    // The triples are judged against a new size of 15: {10, 6} wants 16 bytes, while {5, 0} writes
    // 5 and leaves no triple for the other 10. In the short-block cases the triples add up, but
    // only 3 of 10 diff bytes or 2 of 5 extra bytes exist.
    struct Case {
        const char* name;
        Bytes patch;
        const char* message;
    } cases[] = {
        {"too short", Bytes(20, 'B'), "主程序二进制差分格式错误。"},
        {"wrong magic", wrong_magic, "主程序二进制差分格式错误。"},
        {"negative length", negative_len, "主程序二进制差分头无效。"},
        {"negative new size", make_patch({{1, 0, 0}}, {1}, {}, -1), "主程序二进制差分头无效。"},
        {"control longer than the patch", control_beyond, "主程序二进制差分头无效。"},
        {"triples past the new size", make_patch({{10, 6, 0}}, Bytes(10, 1), Bytes(6, 2), 15),
         "主程序二进制差分范围无效。"},
        {"negative add", make_patch({{-1, 0, 0}}, {}, {}, 15), "主程序二进制差分范围无效。"},
        {"control runs out", make_patch({{5, 0, 0}}, Bytes(5, 1), {}, 15),
         "主程序二进制差分控制块损坏。"},
        {"diff block shorter than asked", make_patch({{10, 5, 0}}, Bytes(3, 1), Bytes(5, 2), 15),
         "主程序二进制差分数据块不完整。"},
        {"extra block shorter than asked", make_patch({{10, 5, 0}}, Bytes(10, 1), Bytes(2, 2), 15),
         "主程序二进制差分数据块不完整。"},
        {"undecompressible block", garbage_block, "主程序二进制差分数据无法解压。"},
        {"extra block cut short", cut, "主程序二进制差分数据无法解压。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(old_file, c.patch), QString::fromUtf8(c.message)) << c.name;
    }
}

TEST(ApplyBsdiff, OldPositionsOutsideTheOldFileReadAsZero) {
    // Seek far before and after the old file: the added bytes are the diff bytes themselves.
    const Bytes old_file = {10, 20, 30};
    // The first triple gives 1+10 and 1+20 and leaves the old position at 2; the seek moves it to
    // -998. The second adds nothing to 2, 2, and the third, far past the end, nothing to 3, 3.
    const Bytes patch = make_patch({{2, 0, -1000}, {2, 0, INT64_MAX / 4}, {2, 0, 0}},
                                   {1, 1, 2, 2, 3, 3}, {}, 6);
    EXPECT_EQ(apply_bsdiff(old_file, patch), (Bytes{11, 21, 2, 2, 3, 3}));
}

TEST(ApplyBsdiff, MutatedPatchesNeverCrash) {
    TempDir dir;
    Bytes old_file(4096);
    std::mt19937 rng(20261215);
    for (auto& b : old_file) b = std::uint8_t(rng() % 16);
    Bytes new_file = old_file;
    for (int i = 0; i < 200; ++i) new_file[rng() % new_file.size()] = std::uint8_t(rng());
    const Bytes patch = run_bsdiff(dir, old_file, new_file);
    ASSERT_EQ(apply_bsdiff(old_file, patch), new_file);

    int failures = 0;
    for (int round = 0; round < 8000; ++round) {
        Bytes mutated = patch;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % mutated.size();
            switch (rng() % 3) {
                case 0: mutated[at] ^= std::uint8_t(1u << (rng() % 8)); break;
                case 1: mutated[at] = std::uint8_t(rng()); break;
                // At least one byte stays, because the next edit takes a remainder by the size.
                default: mutated.resize(std::max<std::size_t>(at, 1)); break;
            }
        }
        try {
            apply_bsdiff(old_file, mutated);
        } catch (const UpdateApplyError&) {
            ++failures;
        }
    }
    // Without a single refusal the damage would not have reached the checks, and the loop would
    // prove nothing.
    EXPECT_GT(failures, 0);
}

TEST(ApplyBsdiff, AFailedFilePatchLeavesNoNewFile) {
    TempDir dir;
    chenglan::testing::write_file(dir.file("old"), QByteArray(100, 7));
    // The new file is already open when the extra block runs out.
    const Bytes patch = make_patch({{10, 5, 0}, {10, 5, 0}}, Bytes(20, 1), Bytes(5, 2), 30);
    // Both triples fit the new size of 30 and the diff block has all 20 bytes, but the extra block
    // holds 5 of 10, so only the second copy fails.
    chenglan::testing::write_file(dir.file("patch"), to_qbytes(patch));
    EXPECT_THROW(apply_bsdiff_file(dir.file("old").toStdString(), dir.file("patch").toStdString(),
                                   dir.file("new").toStdString()),
                 UpdateApplyError);
    EXPECT_FALSE(QFile::exists(dir.file("new")));
}
