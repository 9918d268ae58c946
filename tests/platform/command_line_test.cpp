/*
 * Checks that command_line_has_argument finds an argument only where it stands whole, whether the
 * line is separated by NULs, blanks or tabs.
 */
#include <gtest/gtest.h>

#include "platform/processes.h"

using chenglan::platform::command_line_has_argument;

TEST(CommandLine, ArgumentMatchesOnlyAsAWholeArgument) {
    // Built from a QChar because a NUL inside a plain literal would end the string there.
    const QString nul(QChar(0));
    const QString arg = QStringLiteral("--user-data-dir=/x/p1");
    // Searching for ".../p1" must not hit ".../p10" or ".../p1/sub", yet a real match after such a
    // near miss still counts.
    const struct {
        const char* name;
        QString line;
        bool expected;
    } cases[] = {
        {"NUL separated, middle", "chrome" + nul + arg + nul + "--headless" + nul, true},
        {"NUL separated, last with NUL", "chrome" + nul + arg + nul, true},
        {"NUL separated, at the very end", "chrome" + nul + arg, true},
        {"blank separated", "chrome --type=renderer " + arg + " --lang=zh-CN", true},
        {"tab separated", "chrome\t" + arg + "\t--x", true},
        {"at the start", arg + " --type=gpu-process", true},
        {"only", arg, true},
        {"longer profile", "chrome" + nul + arg + "0" + nul, false},
        {"longer profile, blanks", "chrome " + arg + "0 --x", false},
        {"longer profile then the real one", "chrome " + arg + "0 " + arg, true},
        {"deeper folder", "chrome " + arg + "/sub", false},
        {"inside another argument", "chrome --x" + arg, false},
        {"other profile", "chrome --user-data-dir=/x/p2", false},
        {"empty line", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_line_has_argument(c.line, arg), c.expected) << c.name;
    }
    // An empty argument matches nothing, even though the two blanks leave an empty piece between
    // them.
    EXPECT_FALSE(command_line_has_argument(QStringLiteral("chrome  x"), QString()));
}
