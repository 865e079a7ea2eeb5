// xattr, run for real on real trees: the attribute goes from every item, and nothing behind a
// link is touched.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/xattr.h>

#include "bundles.hpp"
#include "helper_runs.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::TempDir;

TEST(Xattr, RemovesTheAttributeRecursivelyWithoutFollowingLinks) {
    TempDir dir;
    const auto bundle = test::makeBundle(dir.path(), "A.app");
    test::writeFile(dir / "outside.txt", "x");
    fs::create_symlink(dir / "outside.txt", bundle / "Contents/link");
    const char* name = "user.com.apple.quarantine";
    for (const auto& path : {bundle, bundle / "Contents/Info.plist", dir / "outside.txt"}) {
        if (::setxattr(path.c_str(), name, "0081", 4, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    }
    ASSERT_TRUE(test::runHelper("xattr", {"-dr", "com.apple.quarantine", bundle.string()}).exitedWithZero);
    char value[16];
    EXPECT_LT(::getxattr(bundle.c_str(), name, value, sizeof value), 0);
    EXPECT_LT(::getxattr((bundle / "Contents/Info.plist").c_str(), name, value, sizeof value), 0);
    EXPECT_EQ(::getxattr((dir / "outside.txt").c_str(), name, value, sizeof value), 4); // behind a link: untouched
    // Nothing left to remove is fine; a missing path is not.
    EXPECT_TRUE(test::runHelper("xattr", {"-dr", "com.apple.quarantine", bundle.string()}).exitedWithZero);
    EXPECT_EQ(test::runHelper("xattr", {"-dr", "com.apple.quarantine", (dir / "missing").string()}).exitStatus, 1);
}

// Every item is cleared however deep it lies, deeper than one path can reach too; and where
// /proc is not mounted (a private mount namespace without it, root only), a bundle of ordinary
// depth still is.
TEST(Xattr, EveryItemIsClearedDeepInTheTreeAndWithoutProc) {
    const char* attribute = "user.com.apple.quarantine";
    const auto xattr = (test::helpersFolder() / "xattr").string();
    TempDir dir;
    {
        SCOPED_TRACE("30 names of 200 bytes");
        const auto top = dir / "Deep.app";
        if (!test::makeTaggedChain(top, 30, 200, attribute)) GTEST_SKIP() << "no user extended attributes here";
        const auto result = test::runHelper("xattr", {"-dr", "com.apple.quarantine", top.string()});
        EXPECT_TRUE(result.exitedWithZero) << result.stderrBytes;
        EXPECT_EQ(test::taggedInChain(top, 30, 200, attribute), 0);
    }
    {
        SCOPED_TRACE("a chain of 5,000 folders under a limit of 32 open files");
        const auto top = dir / "Chain.app";
        const struct Cleanup {
            fs::path top;
            ~Cleanup() { test::removeChain(top, 1); } // deeper than a path can name
        } cleanup{top};
        ASSERT_TRUE(test::makeTaggedChain(top, 5000, 1, attribute, false));
        const auto result = runAndCollect("/usr/bin/prlimit", {"--nofile=32", xattr, "-dr", "com.apple.quarantine", top.string()},
                                          {}, false);
        EXPECT_TRUE(result.exitedWithZero) << result.stderrBytes.substr(0, 300);
        EXPECT_EQ(test::taggedInChain(top, 5000, 1, attribute, false), 0);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "without /proc needs root for a mount namespace";
#ifdef TALVERMIN_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' runtime cannot work without /proc";
#endif
    {
        SCOPED_TRACE("without /proc");
        const auto top = dir / "Plain.app";
        ASSERT_TRUE(test::makeTaggedChain(top, 4, 8, attribute));
        const auto result = runAndCollect("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                                      "umount -l /proc && exec \"$0\" -dr com.apple.quarantine \"$1\"", xattr, top.string()},
                                          {}, false);
        EXPECT_TRUE(result.exitedWithZero) << result.stderrBytes;
        EXPECT_EQ(test::taggedInChain(top, 4, 8, attribute), 0);
    }
}

// A folder swapped for a link to somewhere else after its parent was listed is refused, not
// followed. strace holds each read of a listing for a second; the swap is made as soon as the
// first read of the top folder has returned, well before its subfolder is opened.
TEST(Xattr, AFolderSwappedForALinkAfterItWasListedIsNotFollowed) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const auto top = dir / "A.app";
    test::writeFile(top / "Contents/Info.plist", "x");
    test::writeFile(dir / "outside/secret", "x");
    test::writeFile(dir / "outside/inner/kept", "x");
    const char* name = "user.com.apple.quarantine";
    const std::vector<fs::path> outside{dir / "outside", dir / "outside/secret", dir / "outside/inner", dir / "outside/inner/kept"};
    for (const auto& path : outside) {
        if (::setxattr(path.c_str(), name, "0081", 4, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
    }
    const auto command = "strace -qq -f -e trace=getdents64 -e inject=getdents64:delay_enter=1000000 '" +
                         (test::helpersFolder() / "xattr").string() + "' -dr com.apple.quarantine '" + top.string() +
                         "' 2>&1; echo \"exit $?\"";
    const std::unique_ptr<FILE, int (*)(FILE*)> traced(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(traced);
    std::string output;
    bool swapped = false;
    for (std::array<char, 4096> line{}; std::fgets(line.data(), line.size(), traced.get()) != nullptr;) {
        output += line.data();
        if (!swapped && std::string_view(line.data()).find("getdents64(") != std::string_view::npos) {
            fs::rename(top / "Contents", top / "Contents.listed");
            fs::create_directory_symlink(dir / "outside", top / "Contents");
            swapped = true;
        }
    }
    ASSERT_TRUE(swapped) << output;
    if (output.find("PTRACE") != std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << output;
    EXPECT_NE(output.find("exit 1"), std::string::npos) << output;
    char value[16];
    for (const auto& path : outside) EXPECT_EQ(::getxattr(path.c_str(), name, value, sizeof value), 4) << path << "\n" << output;
}
