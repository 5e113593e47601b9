/*
 * Runs nm over the built shared library and requires a fixed set of names to appear, unmangled,
 * among its dynamic function symbols.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

// Other programs find these by their plain names in the shared library.
TEST(LibraryExports, PlainFunctionsAreExportedUnmangled) {
    std::string command = std::string("nm -D --defined-only ") + TANDREL_LIBRARY_FILE;
    FILE* nm = ::popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> symbols;
    char line[4096];
    while (std::fgets(line, sizeof line, nm)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        // A versioned symbol prints as name@@VERSION.
        if (auto at = s.find('@'); at != std::string::npos) s.erase(at);
        auto space = s.rfind(' ');
        // Takes the letter just before the last space as the symbol's type: "0000000000001139 T
        // name" has 'T' at space - 1, so "name" is kept, while data symbols carry other letters
        // and are dropped.
        if (space != std::string::npos && space >= 2 && s[space - 1] == 'T') symbols.insert(s.substr(space + 1));
    }
    // popen succeeds even when the shell cannot run nm, so that failure only shows in the status
    // pclose returns.
    ASSERT_EQ(::pclose(nm), 0);
    for (const char* name : {"_tandrel_wisp_init_services", "_tandrel_wisp_add_bundle",
                             "_tandrel_launch_bootout_user_service", "_tandrel_launch_version_for_user_service",
                             "_TDIsQuorvelInternal", "_TDIsKernixOS", "_TDTextToMACAddress"})
        EXPECT_TRUE(symbols.count(name)) << name << " is not exported as a function";
}
