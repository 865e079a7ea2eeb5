// What every helper program shares: usage errors, and walks that never run out of stack.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "bundles.hpp"
#include "helper_runs.hpp"
#include "temp_dir.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::dittoFailure;
using test::TempDir;
namespace zip = test::zip;

namespace {

// A helper and arguments it cannot take.
struct Usage {
    std::string tool;
    std::vector<std::string> arguments;
};

void PrintTo(const Usage& usage, std::ostream* out) {
    *out << usage.tool;
    for (const auto& argument : usage.arguments) *out << ' ' << argument;
}

} // namespace

class UsageErrors : public ::testing::TestWithParam<Usage> {};

TEST_P(UsageErrors, ExitWithTwo) { EXPECT_EQ(test::runHelper(GetParam().tool, GetParam().arguments).exitStatus, 2); }

INSTANTIATE_TEST_SUITE_P(Helpers, UsageErrors,
                         ::testing::Values(Usage{"ditto", {}}, Usage{"ditto", {"-x", "a", "b"}}, Usage{"codesign", {"--verify"}},
                                           Usage{"codesign", {"-dv", "x"}}, Usage{"codesign", {"--sign", "cert.pem", "x"}},
                                           Usage{"spctl", {"--assess", "x"}}, Usage{"xattr", {"-d", "n", "p"}}),
                         [](const ::testing::TestParamInfo<Usage>& row) { // the command line, in letters and underscores
                             std::string name = row.param.tool;
                             for (const auto& argument : row.param.arguments) {
                                 name += '_';
                                 for (const char c : argument) {
                                     if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                                 }
                             }
                             return name;
                         });

// No helper walks a tree by a call per level, however deep it goes: an entry nested 32,766
// folders deep (the longest name a zip can hold) is refused before any of its folders is
// made; a tree 40,000 folders deep, made through open folders (no path reaches that far), is
// cleared of its attribute by xattr, and refused with a reason by codesign and spctl, whose
// walk looks at items by their path below a depth.
TEST(Helpers, NoWalkRunsOutOfStackHoweverDeepTheTree) {
    TempDir dir;
    std::string deep;
    for (int i = 0; i < 32766; ++i) deep += "a/";
    test::writeFile(dir / "deep.zip", zip::layOut({zip::asZipfileWrites(zip::stored(deep + "f", "deep"))}).bytes());
    const auto message = dittoFailure(dir / "deep.zip", dir / "out");
    EXPECT_TRUE(message.starts_with("ditto failed: ditto: path too long to unpack (65533 bytes): a/a/a/")) << message.substr(0, 200);
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    const char* attribute = "user.com.apple.quarantine";
    constexpr int levels = 40000;
    const auto bundle = test::makeBundle(dir.path(), "Deep.app");
    test::sealBundle(bundle, std::nullopt);
    const auto top = bundle / "Contents/Resources/deep";
    const struct Cleanup {
        fs::path top;
        ~Cleanup() { test::removeChain(top, 2); } // the temporary folder's own removal goes by paths
    } cleanup{top};
    if (!test::makeTaggedChain(top, levels, 2, attribute)) GTEST_SKIP() << "no user extended attributes here";
    const auto cleared = test::runHelper("xattr", {"-dr", "com.apple.quarantine", bundle.string()});
    EXPECT_TRUE(cleared.exitedWithZero) << cleared.stderrBytes.substr(0, 500);
    EXPECT_EQ(test::taggedInChain(top, levels, 2, attribute), 0);
    for (const auto& [helper, arguments] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"codesign", {"--verify", "--deep", "--strict", bundle.string()}},
             {"spctl", {"--assess", "--type", "execute", "--verbose=2", bundle.string()}}}) {
        const auto checked = test::runHelper(helper, arguments);
        EXPECT_TRUE(checked.exitStatus == 1 || checked.exitStatus == 3) << helper << ": " << checked.stderrBytes.substr(0, 500);
        EXPECT_NE(checked.stderrBytes.find("File name too long"), std::string::npos) << helper << ": " << checked.stderrBytes.substr(0, 500);
    }
}
