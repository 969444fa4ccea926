// The exit statuses the user documentation lists against the program's one list of them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "backend/error.h"

namespace {

// The statuses of the first column of the page's first table: numbers, and ranges "a to b".
std::set<int> documentedStatuses(const std::string& page)
{
    std::ifstream in(page);
    EXPECT_TRUE(in) << page;
    // Takes one number or a range from a row's first cell, so "| 4 to 6 | text |" adds 4, 5 and 6.
    // Header and rule rows have no digit there and do not match.
    const std::regex row(R"(^\| *(\d+)(?: to (\d+))? *\|)");
    std::set<int> statuses;
    bool inTable = false;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        // Lines before the first match are passed over, so prose and other tables without numbers
        // may come first. After it, a line that still starts with "|" is skipped without ending
        // the table.
        if (std::regex_search(line, m, row)) {
            inTable = true;
            const int first = std::stoi(m[1]);
            const int last = m[2].matched ? std::stoi(m[2]) : first;
            for (int s = first; s <= last; ++s)
                statuses.insert(s);
        } else if (inTable && line.rfind('|', 0) != 0) {
            break;  // the first table has ended
        }
    }
    return statuses;
}

TEST(ExitStatuses, TheUserTableListsEveryStatusAndNoOther)
{
    std::set<int> listed;
    // The insertion fails when two statuses share a number, which a plain comparison of the two
    // sets would hide.
    for (const tarvane::status s : tarvane::everyStatus)
        EXPECT_TRUE(listed.insert(tarvane::exitCode(s)).second) << "status " << tarvane::statusName(s) << " twice";
    const std::set<int> documented = documentedStatuses(TARVANE_SOURCE_DIR "/docs/user/exit-statuses.md");
    // Both directions are checked, so a status added on one side alone fails with its number. An
    // unreadable page gives an empty set, and each status of the program is then reported here.
    for (const int s : listed)
        EXPECT_EQ(documented.count(s), 1u) << "status " << s << " is not in the documentation's table";
    for (const int s : documented)
        EXPECT_EQ(listed.count(s), 1u) << "the documentation's status " << s << " is not one of the program's";
}

TEST(ExitStatuses, NamesAndValuesOfTheList)
{
    // Values users' scripts test: they never move.
    const struct {
        tarvane::status s;
        int code;
        const char* name;
    } cases[] = {
        {tarvane::status::success, 0, "success"},
        {tarvane::status::failure, 1, "failure"},
        {tarvane::status::unusableInput, 2, "unusableInput"},
        {tarvane::status::refusedData, 3, "refusedData"},
        {tarvane::status::incomplete, 7, "incomplete"},
        {tarvane::status::notEnoughMemory, 9, "notEnoughMemory"},
        {tarvane::status::kernelTooLong, 10, "kernelTooLong"},
        {tarvane::status::refusedParameters, 255, "refusedParameters"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarvane::exitCode(c.s), c.code);
        EXPECT_STREQ(tarvane::statusName(c.s), c.name);
    }
}

TEST(ExitStatuses, AnErrorLineStartsWithErrorOnce)
{
    // One message already carries the prefix and one does not. Both must come out of what() with a
    // single "ERROR: ", and of reason() with none.
    const struct {
        const char* given;
        const char* line;
        const char* reason;
    } cases[] = {
        {"ERROR: view 1 has no A attribute", "ERROR: view 1 has no A attribute", "view 1 has no A attribute"},
        {"cudaMalloc failed in x.cu at line 3", "ERROR: cudaMalloc failed in x.cu at line 3",
         "cudaMalloc failed in x.cu at line 3"},
    };
    for (const auto& c : cases) {
        const tarvane::error e(tarvane::status::failure, c.given);
        EXPECT_STREQ(e.what(), c.line);
        EXPECT_EQ(e.reason(), c.reason);
    }
}

}  // namespace
