/*
 * Runs apply_update on real files in a temporary installation and checks the resulting tree, the
 * error text, the progress values and the returned launch path. One test sends a table of packages
 * that must be refused through a single installation and compares the tree with a snapshot taken
 * before the first of them, so a change left behind by one case also shows in the cases after it.
 * The other applies a valid package and checks what was replaced, deleted and spared. Installation
 * provides the starting tree, and the JSON builders write manifests whose base version matches the
 * one the refused runs pass in.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <random>

#include "test_support/temp_dir.h"
#include "update_package.h"
#include "updater/apply_update.h"
#include "updater/update_apply_error.h"

using namespace chenglan::updater;
using namespace chenglan::testing;
using nlohmann::json;

namespace {

// Used both as the manifest's default base version and as the installed version in apply_error, so
// a case fails on the version only when it overrides "baseVersionCode".
constexpr qint64 kCurrentCode = 1000004;

// The same seed gives the same bytes on each run, since the output of mt19937 is fixed by the C++
// standard. The values stay within 0 to 23. The array may start uninitialized because the loop
// writes each byte.
QByteArray engine_bytes(unsigned seed, int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937 rng(seed);
    for (char& b : bytes) b = char(rng() % 24);
    return bytes;
}

// An installation with the operator's data beside the program files.
struct Installation {
    TempDir dir;
    QByteArray engine = engine_bytes(1, 200000);
    // Members are initialized in the order they are declared, so engine has to stay above this
    // one. The loop sets 715 bytes, at 0, 7, 14 and so on up to 4998, to 'x', which lies outside
    // the range of engine_bytes and so is a real change each time. The suffix makes the new file
    // two bytes longer, 200002 in all.
    QByteArray engine_v5 = [this] {
        QByteArray b = engine;
        for (int i = 0; i < 5000; i += 7) b[i] = 'x';
        return b + "v5";
    }();

    // The program files come first, then the operator's data. Several of the data paths are named
    // again by the refused manifests, which must leave them untouched.
    Installation() {
        write_file(file("澄岚小红书短视频矩阵系统"), "program v4");
        write_file(file("bin/engine"), engine);
        write_file(file("readme.txt"), "readme v4");
        write_file(file("old/retired.bin"), "retired");
        write_file(file("assets/config.json"), "{\"accounts\": []}");
        write_file(file("assets/publish_records.db"), "records");
        write_file(file("账号文件夹/甲/Default/Cookies"), "cookies");
        write_file(file("任务表格目录/任务.xlsx"), "workbook");
    }
    QString file(const QString& relative) const { return dir.file(relative); }
    // The package lies inside the installation, which is why the snapshots have to skip its
    // folder.
    QString package() const { return dir.file("assets/update_cache/delta.zip"); }
};

// Keys in extra are written last and replace a default of the same name as a whole. Passing
// {"baseVersionCode", 1000003}, for example, yields a manifest for another base.
json manifest_with(json files, json extra = json::object()) {
    json manifest = {
        {"format", "chenglan-delta-v1"}, {"baseVersionCode", kCurrentCode}, {"files", files}};
    for (auto it = extra.begin(); it != extra.end(); ++it) manifest[it.key()] = it.value();
    return manifest;
}

// Describes a whole-file replacement: without "mode" and "payload" the content is taken from the
// member "files/" plus the path. The digest is that of the content given here, so a test can make
// it disagree with what the package holds.
json replace_entry(const char* path, const QByteArray& content) {
    return {{"path", path}, {"sha256", sha256_hex(content).toStdString()}};
}

// Returns the refusal text, or an empty string when the update went through. The null callback
// means that apply_update has to work without a progress listener.
QString apply_error(const Installation& install) {
    try {
        apply_update(install.package(), install.dir.path(), kCurrentCode, nullptr);
    } catch (const UpdateApplyError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

}  // namespace

// Every refused package leaves every installed file as it was, and no work folder behind.
TEST(ApplyUpdate, RefusedPackagesChangeNothing) {
    Installation install;
    const QByteArray patch = make_bsdiff(install.engine, install.engine_v5);
    // Made against a slightly different base: it applies, to the wrong bytes.
    QByteArray other_base = install.engine;
    // Flips the lowest bit of 50 bytes and keeps the length, so the two bases differ in content
    // alone.
    for (int i = 100000; i < 100050; ++i) other_base[i] = char(other_base[i] ^ 1);
    const QByteArray other_patch = make_bsdiff(other_base, install.engine_v5);
    // Carries no "baseSha256", so that digest is optional. The case with the wrong patch depends
    // on this: it gets past the base check and is refused only by the digest of the result.
    const json patched = {{"path", "bin/engine"},
                          {"mode", "bsdiff"},
                          {"payload", "patches/engine.bsdiff"},
                          {"sha256", sha256_hex(install.engine_v5).toStdString()}};
    const Members patch_member = {{"patches/engine.bsdiff", patch}};
    const json readme = replace_entry("readme.txt", "readme v5");
    const Members readme_member = {{"files/readme.txt", "readme v5"}};

    // An absolute member name, outside the installation.
    const TempDir elsewhere;
    const QString outside = elsewhere.file("escape.txt");
    struct Case {
        const char* name;
        Members members;  // written as they are when there is no manifest
        json manifest;
        const char* message;  // empty: any underlying text
    };
    json wrong_base = patched;
    // Has the length of a real digest but not the engine's value. Upper case is not the reason for
    // the refusal, as the other test installs with upper-case digests.
    wrong_base["baseSha256"] = std::string(64, 'A');
    json wrong_patch = patched;
    wrong_patch["payload"] = "patches/other.bsdiff";
    json missing_base = patched;
    // "basePath" names the file the patch is read against, while "path" stays the target, so the
    // message must name the former.
    missing_base["basePath"] = "bin/engine-missing";
    json unknown_mode = readme;
    unknown_mode["mode"] = "xdelta";
    json wrong_digest = readme;
    wrong_digest["sha256"] = sha256_hex("something else").toStdString();
    json no_digest = readme;
    // A missing digest must be refused with the same message as a wrong one, not taken as
    // permission to skip the check.
    no_digest.erase("sha256");

    // The first three cases have no manifest and still expect the path message, so member names
    // are judged before the manifest is needed. The settings case puts a valid entry before the
    // forbidden one and spells the path with other capitals: the match must ignore case, and the
    // valid entry must not have been installed by the time the run is refused.
    const std::vector<Case> cases = {
        {"member climbing out",
         {{"files/readme.txt", "x"}, {"../../escape.txt", "x"}},
         json(),
         "差分包包含越界路径。"},
        {"absolute member", {{outside, "x"}}, json(), "差分包包含越界路径。"},
        {"backslash member", {{"..\\..\\escape.txt", "x"}}, json(), "差分包包含越界路径。"},
        {"profile path", readme_member,
         manifest_with({replace_entry("账号文件夹/甲/Default/Cookies", "readme v5")}),
         "更新清单试图覆盖用户数据：账号文件夹/甲/Default/Cookies"},
        {"workbook path", readme_member,
         manifest_with({replace_entry("任务表格目录/任务.xlsx", "x")}),
         "更新清单试图覆盖用户数据：任务表格目录/任务.xlsx"},
        {"settings file", readme_member,
         manifest_with({readme, replace_entry("Assets/Config.json", "x")}),
         "更新清单试图覆盖用户数据：Assets/Config.json"},
        {"database", readme_member, manifest_with({replace_entry("data/cache.db", "x")}),
         "更新清单试图覆盖运行数据：data/cache.db"},
        {"log", readme_member, manifest_with({replace_entry("logs/today.log", "x")}),
         "更新清单试图覆盖运行数据：logs/today.log"},
        {"backslash climb", readme_member, manifest_with({replace_entry("bin\\..\\..\\evil", "x")}),
         "更新清单包含不安全路径：bin\\..\\..\\evil"},
        {"deleting the settings", readme_member,
         manifest_with({readme}, {{"delete", {"assets/config.json"}}}),
         "更新清单试图覆盖用户数据：assets/config.json"},
        {"launch path outside", readme_member,
         manifest_with({readme}, {{"launchPath", "../other"}}), "更新清单包含不安全路径：../other"},
        {"other format", readme_member, json{{"format", "chenglan-delta-v2"}},
         "不是受支持的澄岚差分包。"},
        {"other base version", readme_member,
         manifest_with({readme}, {{"baseVersionCode", 1000003}}),
         "差分包基础版本与当前软件不一致。"},
        {"base digest differs", patch_member, manifest_with({wrong_base}),
         "基础文件校验失败：bin/engine"},
        {"patch for another file",
         {{"patches/other.bsdiff", other_patch}},
         manifest_with({wrong_patch}),
         "更新后文件校验失败：bin/engine"},
        {"base missing", patch_member, manifest_with({missing_base}),
         "缺少二进制差分基础文件：bin/engine-missing"},
        {"unknown mode", readme_member, manifest_with({unknown_mode}), "不支持的差分操作：xdelta"},
        {"wrong digest", readme_member, manifest_with({wrong_digest}),
         "更新后文件校验失败：readme.txt"},
        {"no digest", readme_member, manifest_with({no_digest}), "更新后文件校验失败：readme.txt"},
        {"payload missing", {}, manifest_with({readme}), ""},
        {"no manifest", readme_member, json(), ""},
        {"manifest not JSON", {{"manifest.json", "{\"format\": "}}, json(), ""},
        // Files are replaced, one created and one deleted before the launch path turns out
        // missing: all of it is rolled back, the twice-touched file from its first backup.
        {"launch path missing",
         {{"files/readme.txt", "readme v5"}, {"files/new/plugin.bin", "plugin"}},
         manifest_with(
             {readme, replace_entry("new/plugin.bin", "plugin")},
             {{"delete", {"old/retired.bin", "readme.txt"}}, {"launchPath", "bin/missing"}}),
         "更新完成后未找到主程序。"},
    };

    // The package is the test's input; the backup of a rolled-back run stays by design.
    const QStringList skip = {"assets/update_cache/", "assets/update_backup/"};
    // Taken once, before the loop, so that each case is held against the untouched installation
    // and not against what the case before it left.
    const QMap<QString, QByteArray> before = snapshot(install.dir.path(), skip);
    // Makes sure that the file is absent to begin with; otherwise the same check after each case
    // would prove nothing.
    ASSERT_FALSE(QFileInfo::exists(outside));
    for (const Case& c : cases) {
        // A null manifest means that the archive gets just the listed members, which allows a
        // package with no manifest.json or with one that is not JSON.
        if (c.manifest.is_null()) {
            write_zip(install.package(), c.members);
        } else {
            write_package(install.package(), c.manifest, c.members);
        }
        const QString error = apply_error(install);
        if (*c.message) {
            EXPECT_EQ(error, QString::fromUtf8(c.message)) << c.name;
        } else {
            EXPECT_FALSE(error.isEmpty()) << c.name;
        }
        EXPECT_EQ(differences(before, snapshot(install.dir.path(), skip)), QStringList()) << c.name;
        EXPECT_FALSE(QFileInfo::exists(install.file("assets/.update_work"))) << c.name;
        // Where "../../escape.txt" lands depends on the folder it is resolved from: seen from
        // assets/.update_work it is the installation root, and from one level deeper it is assets.
        // Both places are checked.
        EXPECT_FALSE(QFileInfo::exists(install.file("escape.txt"))) << c.name;
        EXPECT_FALSE(QFileInfo::exists(install.file("assets/escape.txt"))) << c.name;
        EXPECT_FALSE(QFileInfo::exists(outside)) << c.name;
    }
    // A damaged archive, with the archive library's text.
    write_file(install.package(), "PK\x03\x04 not really a zip");
    // Only the presence of a message is checked, because its wording belongs to the archive
    // library.
    EXPECT_FALSE(apply_error(install).isEmpty());
    EXPECT_EQ(differences(before, snapshot(install.dir.path(), skip)), QStringList());
}

// Installed files keep their permissions (a replaced program stays runnable); folders named for
// deletion and missing files are left alone.
TEST(ApplyUpdate, ReplacedProgramsStayRunnableAndDeletionsSpareFolders) {
    Installation install;
    QFile::setPermissions(install.file("bin/engine"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                              QFileDevice::ReadOther | QFileDevice::ExeOther);
    // Gives the folder "keep" some content, so that a recursive deletion would be seen.
    write_file(install.file("keep/inside.txt"), "kept");
    // The digests are in upper case, so they must be compared without regard to case. There is no
    // "basePath", which makes the target its own base. The -1 replaces the default base version
    // and must be accepted although the installed code passed below is 42.
    const json manifest = manifest_with(
        {{{"path", "bin/engine"},
          {"mode", "bsdiff"},
          {"payload", "p/engine"},
          {"baseSha256", sha256_hex(install.engine).toUpper().toStdString()},
          {"sha256", sha256_hex(install.engine_v5).toUpper().toStdString()}},
         replace_entry("澄岚小红书短视频矩阵系统", "program v5")},
        {{"delete", {"keep", "not-there.txt", "old/retired.bin"}}, {"baseVersionCode", -1}});
    // The payload name "p/engine" follows no fixed folder; it only has to equal the manifest's
    // "payload".
    write_package(install.package(), manifest,
                  {{"p/engine", make_bsdiff(install.engine, install.engine_v5)},
                   {"files/澄岚小红书短视频矩阵系统", "program v5"}});
    // Copies the mode set on the engine above, so it has to come after that call, and before the
    // update, which must carry the mode over to the new file.
    QFile::setPermissions(install.file("澄岚小红书短视频矩阵系统"),
                          QFileInfo(install.file("bin/engine")).permissions());

    std::vector<int> percents;
    const QString launch =
        apply_update(install.package(), install.dir.path(), 42,
                     [&](int percent, const QString&) { percents.push_back(percent); });

    // The manifest names no "launchPath", so the returned path is that of the default program
    // file.
    EXPECT_EQ(launch, QDir(install.dir.path()).filePath("澄岚小红书短视频矩阵系统"));
    EXPECT_EQ(read_file(install.file("bin/engine")), install.engine_v5);
    EXPECT_TRUE(QFileInfo(install.file("bin/engine")).isExecutable());
    EXPECT_TRUE(QFileInfo(launch).isExecutable());
    EXPECT_EQ(read_file(install.file("keep/inside.txt")), "kept");
    EXPECT_FALSE(QFileInfo::exists(install.file("old/retired.bin")));
    // The list is compared as a whole, so an added, dropped or reordered progress call fails here.
    EXPECT_EQ(percents, (std::vector<int>{12, 20, 47, 70, 81, 90, 96}));
    EXPECT_FALSE(QFileInfo::exists(install.file("assets/.update_work")));
    // Unlike the work folder, the backup is still there after a successful run.
    EXPECT_TRUE(QFileInfo::exists(install.file("assets/update_backup"))) << "the caller cleans up";
}
