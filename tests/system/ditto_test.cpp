// ditto, run for real on real zip files: what it unpacks, and every archive it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>
#include <tuple>

#include "bundles.hpp"
#include "helper_runs.hpp"
#include "temp_dir.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::dittoFailure;
using test::TempDir;
using test::ZipBuilder;
namespace zip = test::zip;

namespace {

std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names.push_back(entry.path().lexically_relative(root).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `entry` with `change` made to it.
zip::Entry with(zip::Entry entry, const std::function<void(zip::Entry&)>& change) {
    change(entry);
    return entry;
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
    }
    return bytes;
}

// The files deflated and written to a stream, as Python's zipfile writes there, then 70,000
// bytes that hide the directory from readers (they look for its end in the last 64 KiB): the
// archive can only be read as a stream.
std::string streamedBehindTrailingBytes(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<zip::Entry> entries;
    for (const auto& [name, content] : files) entries.push_back(zip::streamed(zip::asZipfileWrites(zip::deflated(name, content))));
    return zip::layOut(entries).bytes() + std::string(70000, '\0');
}

// The tree below `root` as a Windows archiver zips it: each name as `legacy` spells it, the real
// one (UTF-8) in an Info-ZIP Unicode Path field, every item stored. Each folder comes first,
// then its files and links, then its folders.
std::string withUnicodePathFields(const fs::path& root, const std::function<std::string(const std::string&)>& legacy) {
    std::vector<zip::Entry> entries;
    auto add = [&](const fs::path& path, const std::string& suffix, unsigned mode, std::string data) {
        const auto name = path.lexically_relative(root.parent_path()).generic_string() + suffix;
        auto entry = zip::stored(legacy(name), std::move(data));
        entry.externalAttributes = mode << 16;
        entry.localExtra = entry.centralExtra = zip::extraField(0x7075, "\x01" + zip::u32(zip::crc32(entry.name)) + name);
        entries.push_back(std::move(entry));
    };
    std::function<void(const fs::path&)> walk = [&](const fs::path& folder) {
        add(folder, "/", S_IFDIR | 0755, "");
        std::vector<fs::path> folders;
        for (const auto& item : fs::directory_iterator(folder)) {
            if (item.is_symlink()) add(item.path(), "", S_IFLNK | 0777, fs::read_symlink(item.path()).string());
            else if (item.is_directory()) folders.push_back(item.path());
            else add(item.path(), "", S_IFREG | 0644, test::readFile(item.path()));
        }
        for (const auto& inside : folders) walk(inside);
    };
    walk(root);
    return zip::layOut(entries).bytes();
}

} // namespace

TEST(Ditto, UnpacksFoldersFilesModesAndLinks) {
    TempDir dir;
    ZipBuilder()
        .folder("App.app/")
        .file("App.app/Contents/MacOS/run", "#!/bin/sh\n", 0755)
        .file("App.app/Contents/data", "data", 0640)
        .symlink("App.app/Contents/current", "MacOS")
        .file("__MACOSX/App.app/._data", "resource fork")
        .file("./__MACOSX/App.app/._run", "resource fork")
        .file("App.app/Contents/suid", "x", 04755)
        .file("App.app/Contents/sgid", "x", 02775)
        .write(dir / "a.zip");
    const auto out = dir / "out/extracted";
    ASSERT_EQ(dittoFailure(dir / "a.zip", out), "");
    EXPECT_EQ(treeOf(out), (std::vector<std::string>{"App.app", "App.app/Contents", "App.app/Contents/MacOS",
                                                     "App.app/Contents/MacOS/run", "App.app/Contents/current",
                                                     "App.app/Contents/data", "App.app/Contents/sgid",
                                                     "App.app/Contents/suid"}));
    struct stat info {};
    ASSERT_EQ(::stat((out / "App.app/Contents/MacOS/run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((out / "App.app/Contents/data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat((out / "App.app/Contents/suid").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((out / "App.app/Contents/sgid").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(fs::read_symlink(out / "App.app/Contents/current"), "MacOS");
}

// As written by a zip tool under umask 000, or by a hostile server: nobody but the owner may
// change what is unpacked, folders made for entries without one of their own included.
TEST(Ditto, NothingUnpackedIsWritableByGroupOrOthers) {
    TempDir dir;
    ZipBuilder()
        .folder("App.app/", 0777)
        .file("App.app/open", "x", 0666)
        .file("App.app/run", "x", 0777)
        .file("App.app/group", "x", 0664)
        .file("App.app/implicit/deep/file", "x", 0646)
        .symlink("App.app/link", "open")
        .write(dir / "a.zip");
    const auto out = dir / "out";
    const mode_t previous = ::umask(0);
    const auto message = dittoFailure(dir / "a.zip", out);
    ::umask(previous);
    ASSERT_EQ(message, "");
    const std::pair<const char*, unsigned> expected[] = {
        {"", 0755}, {"App.app", 0755}, {"App.app/open", 0644}, {"App.app/run", 0755}, {"App.app/group", 0644},
        {"App.app/implicit", 0755}, {"App.app/implicit/deep", 0755}, {"App.app/implicit/deep/file", 0644},
    };
    for (const auto& [name, mode] : expected) {
        struct stat info {};
        ASSERT_EQ(::lstat((out / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, mode) << name;
    }
}

TEST(Ditto, HostileArchivesFailWithoutWritingOutside) {
    TempDir dir;
    const auto outside = dir / "outside";
    fs::create_directories(outside);
    struct Case {
        std::string name;
        ZipBuilder zip;
    };
    std::vector<Case> cases;
    cases.push_back({"dot-dot", ZipBuilder().file("ok.txt", "ok").file("../outside/evil.txt", "evil")});
    cases.push_back({"nested dot-dot", ZipBuilder().file("a/../../outside/evil.txt", "evil")});
    cases.push_back({"absolute", ZipBuilder().file((outside / "evil.txt").string(), "evil")});
    cases.push_back({"write through a link",
                     ZipBuilder().symlink("link", outside.string()).file("link/evil.txt", "evil")});
    cases.push_back({"write through a relative link",
                     ZipBuilder().symlink("link", "../../outside").file("link/evil.txt", "evil")});
    cases.push_back({"duplicate file", ZipBuilder().file("a.txt", "one").file("a.txt", "two")});
    cases.push_back({"file replaced by a link", ZipBuilder().file("a", "one").symlink("a", outside.string())});
    cases.push_back({"folder replaced by a file", ZipBuilder().folder("d/").file("d", "x")});
    cases.push_back({"unlisted folder replaced by a file", ZipBuilder().file("a/b", "x").file("a", "y", 0600)});
    cases.push_back({"unlisted folder replaced by a link", ZipBuilder().file("a/b", "x").symlink("a", outside.string())});
    cases.push_back({"file used as a folder", ZipBuilder().file("a", "x").file("a/b", "y")});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto zip = dir / (c.name + ".zip");
        c.zip.write(zip);
        const auto message = dittoFailure(zip, dir / "work" / c.name);
        EXPECT_TRUE(message.starts_with("ditto failed: ")) << message;
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(dir / "work/evil.txt"));
    }
}

TEST(Ditto, NamesThatAreNotUtf8AreRefused) {
    // An old single-byte name, as Windows archivers wrote them: byte 0xE9 is "é" in Latin-1
    // and nothing in UTF-8. The name is patched into an archive written with a placeholder.
    TempDir dir;
    ZipBuilder().file("App.app/caf#.txt", "x").write(dir / "a.zip");
    auto bytes = test::readFile(dir / "a.zip");
    for (auto at = bytes.find("caf#"); at != std::string::npos; at = bytes.find("caf#", at)) bytes[at + 3] = '\xE9';
    test::writeFile(dir / "a.zip", bytes);
    EXPECT_EQ(dittoFailure(dir / "a.zip", dir / "out"), "ditto failed: ditto: an entry name is not valid UTF-8");
}

TEST(Ditto, TruncatedOrCorruptArchivesFail) {
    TempDir dir;
    std::mt19937 random(5);
    std::string big(200000, 'x');
    for (auto& c : big) c = static_cast<char>(random()); // incompressible, so the data stays large
    ZipBuilder().file("App.app/big", big).file("App.app/small", "small").write(dir / "good.zip");
    std::ifstream in(dir / "good.zip", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});

    test::writeFile(dir / "truncated.zip", bytes.substr(0, bytes.size() / 2));
    std::string corrupt = bytes;
    ASSERT_GT(corrupt.size(), 100000u);
    for (std::size_t i = 100; i < 2000; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
    test::writeFile(dir / "corrupt.zip", corrupt);
    test::writeFile(dir / "garbage.zip", std::string(5000, '\x7f'));
    test::writeFile(dir / "empty.zip", "");
    for (const char* name : {"truncated.zip", "corrupt.zip", "garbage.zip", "empty.zip"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(dittoFailure(dir / name, dir / "out" / name).starts_with("ditto failed: "));
    }
    EXPECT_TRUE(dittoFailure(dir / "missing.zip", dir / "out/missing").starts_with("ditto failed: "));
    // Read more than once: a pipe is refused at once, not waited on.
    ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
    EXPECT_EQ(dittoFailure(dir / "fifo.zip", dir / "out/fifo"), "ditto failed: ditto: " + (dir / "fifo.zip").string() + ": not a regular file");
}

// A zip written to a stream tells each entry's size only after its data; when its directory
// cannot be found (here hidden behind trailing bytes) the entries are read as a stream, and
// their bytes must still all arrive.
TEST(Ditto, StreamedEntriesKeepTheirBytes) {
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 40; ++i) files.emplace_back("App.app/f" + std::to_string(i), std::string(7000, static_cast<char>('A' + i % 26)));
    test::writeFile(dir / "streamed.zip", streamedBehindTrailingBytes(files));
    ASSERT_EQ(dittoFailure(dir / "streamed.zip", dir / "out"), "");
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(test::readFile(dir / "out/App.app" / ("f" + std::to_string(i))), std::string(7000, static_cast<char>('A' + i % 26))) << i;
    }
}

// Readers may each be shown only a part of the central directory. However the directory lies
// (behind bytes put in front, in another order than the entries, its end record at the edge of
// where readers look for it, an entry's bytes running into it), every entry arrives with the
// bytes that are really there.
TEST(Ditto, EveryEntryArrivesHoweverTheDirectoryLies) {
    TempDir dir;
    using Files = std::map<std::string, std::string>; // each file's name and the bytes it must hold
    // As Python's zipfile writes them: `count` deflated files in seven folders, names beyond ASCII.
    auto made = [](int count, std::string comment = {}) {
        std::vector<zip::Entry> entries;
        Files files;
        for (int i = 0; i < count; ++i) {
            const auto name = "App.app/Contents/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + "-\xC3\xA9.txt";
            std::string content;
            for (int copy = 0; copy <= i; ++copy) content += std::to_string(i) + " ";
            entries.push_back(zip::asZipfileWrites(zip::deflated(name, content)));
            files[name] = content;
        }
        auto archive = zip::layOut(entries);
        archive.comment = std::move(comment);
        return std::pair{archive, files};
    };
    const auto [plain, plainFiles] = made(150);
    auto reversed = plain;
    std::reverse(reversed.records.begin(), reversed.records.end());
    // 40 stored files without a date, then one whose local header has an extra field the
    // directory does not list, so that the 100 bytes it claims run 60 bytes into the directory.
    std::vector<zip::Entry> stored;
    Files storedFiles;
    for (int i = 0; i < 40; ++i) {
        const auto name = (i < 10 ? "f0" : "f") + std::to_string(i), content = "file " + std::to_string(i) + "\n";
        stored.push_back(with(zip::stored(name, content), [](zip::Entry& e) { e.date = 0; }));
        storedFiles[name] = content;
    }
    const auto intoTheDirectory = std::string(40, 'P') + zip::layOut(stored).directory().substr(0, 60);
    auto last = with(zip::stored("last", std::string(40, 'P')), [](zip::Entry& e) { e.date = 0; });
    last.crc = zip::crc32(intoTheDirectory);
    last.compressedSize = last.size = 100;
    last.localExtra = zip::extraField(0xcafe, std::string(60, '\0'));
    stored.push_back(last);
    storedFiles["last"] = intoTheDirectory;
    const auto [endAtTheEdge, endAtTheEdgeFiles] = made(40, std::string(16362, 'c'));

    const std::tuple<std::string, std::string, Files> cases[] = {
        {"plain", plain.bytes(), plainFiles},
        {"bytes in front", std::string(1000, '\0') + plain.bytes(), plainFiles},
        {"directory in reverse", reversed.bytes(), plainFiles},
        {"end record 16 KiB from the end", endAtTheEdge.bytes(), endAtTheEdgeFiles},
        {"data running into the directory", zip::layOut(stored).bytes(), storedFiles},
    };
    for (const auto& [name, archive, files] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / (name + ".zip"), archive);
        const auto expected = dir / (name + ".expected");
        for (const auto& [file, content] : files) test::writeFile(expected / file, content);
        const auto out = dir / ("out " + name);
        ASSERT_EQ(dittoFailure(dir / (name + ".zip"), out), "");
        ASSERT_EQ(treeOf(out), treeOf(expected));
        for (const auto& entry : fs::recursive_directory_iterator(expected)) {
            if (!entry.is_regular_file()) continue;
            const auto relative = entry.path().lexically_relative(expected);
            EXPECT_EQ(test::readFile(out / relative), test::readFile(entry.path())) << relative;
        }
    }
}

// A file's data is read one of two ways: straight from the archive when the entry holds no
// surprise, else through libarchive. Damage of every kind must be found and told, and leave the
// same file behind, whichever way was tried first. Each archive is unpacked as it is and with a
// local header that only libarchive reads (an uncompressed size of 0xFFFFFFFF, which it takes
// from the directory): the two must end the same.
TEST(Ditto, DamagedDataIsFoundAndToldTheSameWhicheverWayItIsRead) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "final import value value\nvoid null return\n";
    const auto sound = zip::deflated("App.app/x", text);
    const auto good = sound.data;
    // The entry with other bytes after its local header; both headers give their size.
    auto holding = [&](std::string data, std::uint16_t method = 8) {
        return with(sound, [&](zip::Entry& entry) {
            entry.compressedSize = static_cast<std::uint32_t>(data.size());
            entry.data = data;
            entry.method = method;
        });
    };
    // Streams that decode to 'Hello!' with a Huffman code that does not fill its space; zlib
    // refuses them, other decoders may not.
    auto odd = [&](std::string_view deflated) {
        return with(holding(fromHex(deflated)), [](zip::Entry& entry) {
            entry.size = 6;
            entry.crc = zip::crc32("Hello!");
        });
    };
    auto flipped = good;
    flipped[50] = static_cast<char>(flipped[50] ^ 0xFF);
    const std::string corrupt = "ditto failed: ditto: App.app/x: corrupt data: ";
    const std::tuple<std::string, zip::Entry, std::string> cases[] = {
        {"sound", sound, ""},
        {"crc wrong", with(sound, [](zip::Entry& e) { e.crc ^= 1; e.local.crc = 0; }), corrupt + "ZIP bad CRC"},
        // the directory's is the one checked
        {"crc wrong in the directory alone", with(sound, [](zip::Entry& e) { e.crc ^= 1; }), corrupt + "ZIP bad CRC"},
        {"size too large", with(sound, [](zip::Entry& e) { e.size += 10; e.local.size = 0; }),
         corrupt + "ZIP uncompressed data is wrong size"},
        {"size too small", with(sound, [](zip::Entry& e) { e.size -= 10; e.local.size = 0; }),
         corrupt + "ZIP uncompressed data is wrong size"},
        {"bytes after the stream", holding(good + "JUNKJUNK"), corrupt + "ZIP compressed data is wrong size"},
        {"one byte after the stream", holding(good + std::string(1, '\0')), corrupt + "ZIP compressed data is wrong size"},
        {"three bytes after the stream", holding(good + std::string(3, '\0')), corrupt + "ZIP compressed data is wrong size"},
        {"seven bytes after the stream", holding(good + std::string("PK\x03\x04\x14\x00\x00", 7)),
         corrupt + "ZIP compressed data is wrong size"},
        {"stream cut short", holding(good.substr(0, good.size() / 2)), corrupt + "ZIP decompression failed (-5)"},
        {"stream damaged", holding(flipped), corrupt + "ZIP decompression failed"},
        {"stored, crc wrong", with(holding(text, 0), [](zip::Entry& e) { e.crc ^= 5; e.local.crc = 0; }), corrupt + "ZIP bad CRC"},
        {"stored", holding(text, 0), ""},
        // the entry's own header tells how it is stored
        {"deflated, listed as stored", with(sound, [](zip::Entry& e) { e.method = 0; e.local.method = 8; }), ""},
        {"sizes after the data", with(sound, [](zip::Entry& e) { e.flags = 8; e.local.crc = e.local.size = 0; }), ""},
        {"no data at all", holding(""), ""}, // an empty file, as libarchive reads it
        {"incomplete literal code",
         odd("05e1010400000800200000000018000000001800000006660000000000000000000000000000000000800b89594001"),
         corrupt + "ZIP decompression failed (-3)"},
        {"incomplete distance code",
         odd("05e2010400000082000000000008000000000800000006660000000000000000000000000000000000802bd38e03"),
         corrupt + "ZIP decompression failed (-3)"},
        {"incomplete code-length code",
         odd("05e101100000000441000000000000000000000000000000000001000000000000000000000000000000000000"
             "100000000000000000000000000000030000300003000000000000000000000000000000000000000000000000"
             "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
             "000030a269c701"),
         corrupt + "ZIP decompression failed (-3)"},
    };
    auto write = [&](const fs::path& path, const zip::Entry& damaged, bool onlyLibarchive) {
        std::vector<zip::Entry> entries{with(sound, [](zip::Entry& e) { e.name = "App.app/before"; }), damaged,
                                        with(sound, [](zip::Entry& e) { e.name = "App.app/after"; })};
        if (onlyLibarchive) {
            for (auto& entry : entries) entry.local.size = 0xFFFFFFFF;
        }
        test::writeFile(path, zip::layOut(entries).bytes());
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [name, damaged, expected] = cases[i];
        SCOPED_TRACE(name);
        const auto zip = dir / (std::to_string(i) + ".zip"), onlyLibarchive = dir / (std::to_string(i) + "-libarchive.zip");
        write(zip, damaged, false);
        write(onlyLibarchive, damaged, true);
        const auto out = dir / ("out" + std::to_string(i)), reference = dir / ("reference" + std::to_string(i));
        const auto message = dittoFailure(zip, out);
        EXPECT_EQ(message, dittoFailure(onlyLibarchive, reference));
        EXPECT_TRUE(expected.empty() ? message.empty() : message.starts_with(expected)) << message;
        EXPECT_EQ(treeOf(out), treeOf(reference));
        EXPECT_EQ(test::readFile(out / "App.app/before"), text);
        if (fs::exists(reference / "App.app/x")) {
            EXPECT_EQ(test::readFile(out / "App.app/x"), test::readFile(reference / "App.app/x"));
        }
        if (expected.empty()) {
            EXPECT_EQ(test::readFile(out / "App.app/x"), name == "no data at all" ? "" : text);
        }
    }
}

// A directory record libarchive refuses, however far into a large archive, fails the unpacking
// before anything is made, as it does when it is the first.
TEST(Ditto, ARefusedDirectoryRecordFailsBeforeAnythingIsMade) {
    TempDir dir;
    std::vector<zip::Entry> entries{with(zip::stored("dir/", ""), [](zip::Entry& e) { e.externalAttributes = 040755u << 16; }),
                                    with(zip::stored("link", "dir"), [](zip::Entry& e) { e.externalAttributes = 0120777u << 16; })};
    for (int i = 2; i < 5000; ++i) {
        const auto number = std::to_string(i);
        entries.push_back(zip::stored("f" + std::string(5 - number.size(), '0') + number, "x"));
    }
    // An extended time field with nothing in it.
    entries.push_back(with(zip::stored("last", "y"), [](zip::Entry& e) { e.centralExtra = zip::extraField(0x5455, ""); }));
    test::writeFile(dir / "refused.zip", zip::layOut(entries).bytes());
    const auto message = dittoFailure(dir / "refused.zip", dir / "out");
    EXPECT_NE(message.find("Incomplete extended time field"), std::string::npos) << message;
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}
// Files are written on all cores after the names have been checked, yet the failure reported
// is the earliest entry's, as if one entry followed another: a damaged file before a bad name
// is named, a bad name before a damaged file is, and of two damaged files the first.
TEST(Ditto, TheEarliestFailingEntryIsReported) {
    TempDir dir;
    std::mt19937 random(7);
    auto contentOf = [&](int index) {
        std::string content(3000, '\0');
        for (auto& c : content) c = static_cast<char>(random()); // incompressible: stays as written
        const auto marker = "<<entry " + std::to_string(index) + ">>";
        return content.replace(1000, marker.size(), marker);
    };
    struct Case {
        std::vector<int> damaged;
        int absoluteNameAt; // -1: none
        std::string expected;
        int writtenBefore; // when the names stop the unpacking: every file before, and none after
    };
    const Case cases[] = {
        {{300, 90}, -1, "ditto failed: ditto: App.app/f90: corrupt data", -1},
        {{300}, 350, "ditto failed: ditto: App.app/f300: corrupt data", -1},
        {{300}, 200, "ditto failed: ditto: absolute path in archive: /f200", 200},
        {{}, 399, "ditto failed: ditto: absolute path in archive: /f399", 399},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ZipBuilder zip;
        std::vector<std::string> contents;
        for (int i = 0; i < 400; ++i) {
            contents.push_back(contentOf(i));
            zip.file(i == c.absoluteNameAt ? "/f" + std::to_string(i) : "App.app/f" + std::to_string(i), contents.back());
        }
        const auto path = dir / ("case" + std::to_string(&c - cases) + ".zip");
        zip.write(path);
        auto bytes = test::readFile(path);
        for (int index : c.damaged) {
            const auto at = bytes.find("<<entry " + std::to_string(index) + ">>");
            ASSERT_NE(at, std::string::npos);
            bytes[at] ^= 0x20;
        }
        test::writeFile(path, bytes);
        const auto out = dir / ("out" + std::to_string(&c - cases));
        const auto message = dittoFailure(path, out);
        EXPECT_TRUE(message.starts_with(c.expected)) << message;
        if (c.writtenBefore < 0) continue;
        for (int i = 0; i < 400; ++i) {
            const auto file = out / "App.app" / ("f" + std::to_string(i));
            if (i < c.writtenBefore) EXPECT_TRUE(fs::exists(file) && test::readFile(file) == contents[i]) << i;
            else EXPECT_FALSE(fs::exists(file)) << i;
        }
    }
}

// Names are written byte for byte as the archive stores them, never normalised: a decomposed
// name (NFD, as macOS hands names to archivers) stays decomposed, and so does a link's target,
// whichever way the archiver marks names as UTF-8. What each archiver writes for this tree:
// bsdtar, Python's zipfile and 7z set flag bit 11 on every name beyond ASCII (7z adds NTFS
// times to the directory, bsdtar Unix times and owners to both headers); Info-ZIP's zip sets no
// flag and writes no Unicode Path field (in C and C.UTF-8 alike). All four leave a directory
// read in parts. Then the ways that read the archive as a whole: bytes in front of it, a
// directory hidden from the reader (read as a stream: links arrive as files there), and legacy
// names with an Info-ZIP Unicode Path field as Windows archivers write them.
TEST(Ditto, NamesAreWrittenByteForByteAsStored) {
    TempDir dir;
    const auto tree = dir / "src/Tree";
    // Each name, and how Windows-1252 spells it: composed, "?" for what it cannot hold.
    const std::pair<std::string, std::string> names[] = {
        {"Cafe\xCC\x81.txt", "Caf\xE9.txt"},
        {"Cafe\xCC\x81/Re\xCC\x81sume\xCC\x81.txt", "Caf\xE9/R\xE9sum\xE9.txt"},
        {"A\xCC\x8Angstro\xCC\x88m/file", "\xC5ngstr\xF6m/file"},
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.txt", "?.txt"},
        {"e\xCC\x81\xCC\xA3-marks.txt", "?\?-marks.txt"},
        {"R\xC3\xA9sum\xC3\xA9-composed.txt", "R\xE9sum\xE9-composed.txt"},
    };
    std::map<std::string, std::string> spellings; // of each part of a name
    for (const auto& [name, legacy] : names) {
        test::writeFile(tree / name, "content of " + name);
        const fs::path path(name), spelled(legacy);
        for (auto part = path.begin(), spelledPart = spelled.begin(); part != path.end(); ++part, ++spelledPart) {
            spellings[part->string()] = spelledPart->string();
        }
    }
    auto inWindows1252 = [&](const std::string& name) {
        std::string spelled;
        for (const auto& part : fs::path(name)) {
            const auto found = spellings.find(part.string());
            spelled += (spelled.empty() ? "" : "/") + (found == spellings.end() ? part.string() : found->second);
        }
        return spelled; // a folder's name ends in an empty part, and so in "/"
    };
    fs::create_symlink("Re\xCC\x81sume\xCC\x81.txt", tree / "Cafe\xCC\x81/link");
    std::map<std::string, std::string> expected{{"Tree", ""}}; // every item's path, and a link's target
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        const auto path = entry.path().lexically_relative(dir / "src").generic_string();
        expected[path] = entry.is_symlink() ? fs::read_symlink(entry.path()).string() : "";
    }
    const char* const script = R"(
import os, stat, sys, zipfile
mode, out = sys.argv[1:3]
items = []  # (name, external attributes, data) as os.walk finds them below the working folder
for folder, folders, files in os.walk('Tree'):
    items.append((folder + '/', (stat.S_IFDIR | 0o755) << 16, b''))
    for name in folders + files:
        path = os.path.join(folder, name)
        if os.path.islink(path): items.append((path, (stat.S_IFLNK | 0o777) << 16, os.readlink(path).encode()))
        elif os.path.isfile(path): items.append((path, (stat.S_IFREG | 0o644) << 16, open(path, 'rb').read()))
def info(name, attributes):
    entry = zipfile.ZipInfo(name)
    entry.create_system, entry.external_attr = 3, attributes
    return entry
if mode == 'zipfile':
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, attributes, data in items: z.writestr(info(name, attributes), data)
elif mode == 'stream':  # no seek: sizes after the data; then bytes that hide the directory
    class Stream:
        def __init__(self, f): self.f = f
        def write(self, b): return self.f.write(b)
        def flush(self): self.f.flush()
    with open(out, 'wb') as f:
        with zipfile.ZipFile(Stream(f), 'w', zipfile.ZIP_DEFLATED) as z:
            for name, attributes, data in items: z.writestr(info(name, attributes), data)
        f.write(bytes(70000))
)";
    struct Case {
        std::string name;
        std::vector<std::string> command; // run in the tree's folder; the archive's path follows
        bool keepsLinks = true;
        std::string prefix; // bytes put in front of the archive made
    };
    const std::vector<Case> cases = {
        {"bsdtar", {"/usr/bin/bsdtar", "--format", "zip", "-cf"}, true, ""},
        {"Info-ZIP zip -r", {"/usr/bin/zip", "-qry"}, true, ""},
        {"Python zipfile", {"/usr/bin/python3", "-c", script, "zipfile"}, true, ""},
        {"7z a -tzip", {"/usr/bin/7z", "a", "-tzip", "-snl", "-bd", "-bso0"}, true, ""},
        {"bsdtar, bytes in front", {"/usr/bin/bsdtar", "--format", "zip", "-cf"}, true, "#!/bin/sh\nexit 0\n" + std::string(4000, '\n')},
        {"Python zipfile, as a stream", {"/usr/bin/python3", "-c", script, "stream"}, false, ""},
        {"Unicode Path fields", {}, true, ""}, // no archiver here writes them: written field by field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto zip = dir / (c.name + ".zip");
        if (c.command.empty()) {
            test::writeFile(zip, withUnicodePathFields(tree, inWindows1252));
        } else {
            std::vector<std::string> arguments{"-C", (dir / "src").string(), "LC_ALL=C.UTF-8"};
            arguments.insert(arguments.end(), c.command.begin(), c.command.end());
            arguments.insert(arguments.end(), {zip.string(), "Tree"});
            if (c.command[0] == "/usr/bin/python3") arguments.pop_back(); // the script walks Tree itself
            const auto made = runAndCollect("/usr/bin/env", arguments, {}, false);
            ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes << made.stdoutBytes;
        }
        if (!c.prefix.empty()) test::writeFile(zip, c.prefix + test::readFile(zip));

        const auto out = dir / ("out " + c.name);
        ASSERT_EQ(dittoFailure(zip, out), "");
        std::map<std::string, std::string> unpacked;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            const auto path = entry.path().lexically_relative(out).generic_string();
            unpacked[path] = entry.is_symlink() && c.keepsLinks ? fs::read_symlink(entry.path()).string() : "";
        }
        auto wanted = expected;
        if (!c.keepsLinks) wanted["Tree/Cafe\xCC\x81/link"] = "";
        EXPECT_EQ(unpacked, wanted);
    }
}

// Entries whose data share bytes of the archive make a small archive unpack to a huge one:
// here 1,000 entries of 2 MiB each (2 GB together) from about 100 KB, all of whose data is one
// deflate stream. Such an archive is refused before anything is written, whether all its
// entries point at one local header, or each has a header of its own, every one of them
// nested in the extra field of the one before so that all their data starts at one place.
TEST(Ditto, EntriesSharingDataAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    const auto first = zip::deflated("App.app/f0000", std::string(2 << 20, '\0'), 9);
    const auto& stream = first.data;
    std::vector<zip::Entry> entries;
    for (int i = 0; i < 1000; ++i) {
        const auto number = std::to_string(i);
        entries.push_back(with(first, [&](zip::Entry& e) { e.name = "App.app/f" + std::string(4 - number.size(), '0') + number; }));
    }
    // The first `offsets.size()` entries, their directory records pointing at `offsets`.
    auto archive = [&](std::string body, const std::vector<std::size_t>& offsets) {
        zip::Archive made{std::move(body), {}, {}};
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            made.records.push_back(zip::centralRecord(entries[i], static_cast<std::uint32_t>(offsets[i])));
        }
        return made.bytes();
    };
    const auto headerSize = 30 + entries[0].name.size(); // without an extra field
    test::writeFile(dir / "one header.zip", archive(zip::localHeader(entries[0]) + stream, std::vector<std::size_t>(1000, 0)));
    std::string nested;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        nested = zip::localHeader(with(*entry, [&](zip::Entry& e) { if (!nested.empty()) e.localExtra = zip::extraField(0x6666, nested); }));
    }
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 1000; ++i) offsets.push_back(i * (headerSize + 4));
    test::writeFile(dir / "nested headers.zip", archive(nested + stream, offsets));
    // Each header's extra field runs to where all the data starts, and holds the next header at the
    // place where the entry would end if its header had no extra field.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < 20; ++i) starts.push_back(i * (headerSize + stream.size()));
    const auto dataAt = starts.back() + headerSize + 4;
    std::string body(dataAt, '\0');
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto runsTo = static_cast<std::uint16_t>(dataAt - (starts[i] + headerSize) - 4);
        const auto header = zip::localHeader(with(entries[i], [&](zip::Entry& e) { e.localExtra = zip::u16(0x9999) + zip::u16(runsTo); }));
        body.replace(starts[i], header.size(), header);
    }
    test::writeFile(dir / "headers in extra fields.zip", archive(body + stream, starts));
    for (const std::string name : {"one header", "nested headers", "headers in extra fields"}) {
        SCOPED_TRACE(name);
        EXPECT_LT(fs::file_size(dir / (name + ".zip")), 120'000u);
        const auto out = dir / ("out " + name);
        EXPECT_EQ(dittoFailure(dir / (name + ".zip"), out),
                  "ditto failed: ditto: entries share data in the archive (a zip bomb?): App.app/f0001");
        EXPECT_FALSE(fs::exists(out));
    }
}

// Before anything is written, the sizes the entries declare (here three of 2^50 bytes, through
// Zip64 fields, around a few bytes of data) are added up and held against the space free where
// they go.
TEST(Ditto, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    std::vector<zip::Entry> entries;
    for (int i = 0; i < 3; ++i) {
        entries.push_back(with(zip::deflated("App.app/huge" + std::to_string(i), "not that large after all\n"), [](zip::Entry& e) {
            e.versionMadeBy = 0x032d;
            e.versionNeeded = 45;
            e.localExtra = e.centralExtra = zip::extraField(1, zip::u64(1ull << 50) + zip::u64(e.data.size()));
            e.compressedSize = e.size = 0xFFFFFFFF; // read from the Zip64 field
        }));
    }
    test::writeFile(dir / "huge.zip", zip::layOut(entries).bytes());
    const auto out = dir / "out/App";
    const auto message = dittoFailure(dir / "huge.zip", out);
    EXPECT_TRUE(message.starts_with("ditto failed: ditto: the archive unpacks to 3.4 PB but only ")) << message;
    EXPECT_TRUE(message.ends_with(" is free on " + out.string())) << message;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// An entry never unpacks to more than it declares, whichever way its data is read (straight
// from the archive, or through libarchive when its local header gives no size): here 1,000
// bytes declared for a stream of 8 MiB. Where sizes are known only after the data (an archive
// read as a stream), the files together stop at the space that was free: here on a file system
// of 8 MiB of its own, for a stream of 64 MiB, in a mount namespace (where one can be made).
TEST(Ditto, NoEntryUnpacksToMoreThanItDeclares) {
    TempDir dir;
    const auto declared = with(zip::deflated("App.app/x", std::string(8 << 20, 'x'), 9), [](zip::Entry& e) { e.size = 1000; });
    for (const auto& [name, localSize] : {std::pair<std::string, std::uint32_t>{"declared", 1000}, {"declared libarchive", 0xFFFFFFFF}}) {
        SCOPED_TRACE(name);
        const std::uint32_t size = localSize; // clang 14 cannot capture a structured binding
        test::writeFile(dir / (name + ".zip"), zip::layOut({with(declared, [size](zip::Entry& e) { e.local.size = size; })}).bytes());
        const auto out = dir / ("out " + name);
        EXPECT_EQ(dittoFailure(dir / (name + ".zip"), out),
                  "ditto failed: ditto: App.app/x: corrupt data: it unpacks to more than its recorded size of 1000 bytes");
        EXPECT_LE(fs::file_size(out / "App.app/x"), 1000u);
    }

    test::writeFile(dir / "streamed.zip", streamedBehindTrailingBytes({{"App.app/zeros", std::string(64 << 20, '\0')}}));

    const auto mounted = dir / "small";
    fs::create_directories(mounted);
    const auto result = runAndCollect(
        "/usr/bin/unshare", {"-rm", "/bin/sh", "-c",
                             "mount -t tmpfs -o size=8m tmpfs \"$1\" || exit 99; \"$2\" -xk \"$3\" \"$1/out\"; echo \"exit $?\"",
                             "sh", mounted.string(), (test::helpersFolder() / "ditto").string(), (dir / "streamed.zip").string()},
        {}, false);
    if (result.stdoutBytes.empty()) GTEST_SKIP() << "no file system of its own can be mounted here: " << result.stderrBytes;
    EXPECT_EQ(result.stdoutBytes, "exit 1\n");
    EXPECT_EQ(result.stderrBytes, "ditto: the archive unpacks to more than the 8.4 MB free on " + (mounted / "out").string() + "\n");
}

// An entry compressed with Deflate64, as 7-Zip writes it when asked, is refused in plain words
// before anything is written.
TEST(Ditto, Deflate64IsRefusedInPlainWords) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the readme\n";
    test::writeFile(dir / "src/App.app/readme.txt", text);
    const auto zip = dir / "deflate64.zip";
    const auto made = runAndCollect("/usr/bin/env", {"-C", (dir / "src").string(), "/usr/bin/7z", "a", "-tzip", "-mm=Deflate64",
                                                     "-bd", "-bso0", zip.string(), "App.app"},
                                    {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    EXPECT_EQ(dittoFailure(zip, dir / "out"), "ditto failed: ditto: App.app/readme.txt: compressed with Deflate64, which "
                                               "cannot be unpacked; zip it again with the standard Deflate method");
    EXPECT_FALSE(fs::exists(dir / "out"));
}
