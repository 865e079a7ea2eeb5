// ditto, run for real on real zip files: what it unpacks, and every archive it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>

#include "bundles.hpp"
#include "helper_runs.hpp"
#include "temp_dir.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::dittoFailure;
using test::TempDir;
using test::ZipBuilder;

namespace {

std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        names.push_back(entry.path().lexically_relative(root).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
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
        const auto zip = dir / (c.name + ".zip");
        c.zip.write(zip);
        const auto message = dittoFailure(zip, dir / "work" / c.name);
        EXPECT_TRUE(message.starts_with("ditto failed: ")) << c.name << ": " << message;
        EXPECT_TRUE(fs::is_empty(outside)) << c.name;
        EXPECT_FALSE(fs::exists(dir / "work/evil.txt")) << c.name;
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
        EXPECT_TRUE(dittoFailure(dir / name, dir / "out" / name).starts_with("ditto failed: ")) << name;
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
    const char* const script = R"(
import sys, zipfile
class Stream:  # no seek, no tell: zipfile writes sizes after the data
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[1], 'wb') as out:
    with zipfile.ZipFile(Stream(out), 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(40): z.writestr(f'App.app/f{i}', bytes([65 + i % 26]) * 7000)
    out.write(bytes(70000))
)";
    const auto made = runAndCollect("/usr/bin/python3", {"-c", script, (dir / "streamed.zip").string()}, {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    ASSERT_EQ(dittoFailure(dir / "streamed.zip", dir / "out"), "");
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(test::readFile(dir / "out/App.app" / ("f" + std::to_string(i))), std::string(7000, static_cast<char>('A' + i % 26))) << i;
    }
}

// Readers may each be shown only a part of the central directory. However the directory lies
// (behind bytes put in front, in another order than the entries, its end record at the edge of
// where readers look for it, an entry's bytes running into it), every entry arrives with the
// bytes that are really there, as Python's zipfile reads them.
TEST(Ditto, EveryEntryArrivesHoweverTheDirectoryLies) {
    TempDir dir;
    const char* const script = R"(
import io, os, struct, sys, zipfile, zlib
def made(count, comment=b''):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(count):
            z.writestr(f'App.app/Contents/d{i % 7}/f{i}-\u00e9.txt', (f'{i} ' * (i + 1)).encode())
        z.comment = comment
    return buffer.getvalue()
plain = made(150)
end = plain.rfind(b'PK\x05\x06')
size, offset = struct.unpack('<II', plain[end + 12:end + 20])
records, at = [], offset
while at < offset + size:
    n, e, c = struct.unpack('<HHH', plain[at + 28:at + 34])
    records.append(plain[at:at + 46 + n + e + c])
    at += 46 + n + e + c
# Written by hand: 40 stored files, then one whose local header has an extra field the directory
# does not list, so that the 100 bytes it claims run 60 bytes into the directory.
def record(name, at, size, crc):
    return struct.pack('<4s6H3I5H2I', b'PK\x01\x02', 0x031e, 20, 0, 0, 0, 0, crc, size, size, len(name), 0, 0, 0, 0,
                       0o100644 << 16, at) + name
def local(name, size, crc, extra=b''):
    return struct.pack('<4s5H3I2H', b'PK\x03\x04', 20, 0, 0, 0, 0, crc, size, size, len(name), len(extra)) + name + extra
body, listed = b'', []
for i in range(40):
    name, data = b'f%02d' % i, b'file %d\n' % i
    listed.append(record(name, len(body), len(data), zlib.crc32(data)))
    body += local(name, len(data), zlib.crc32(data)) + data
crc = zlib.crc32(b'P' * 40 + b''.join(listed)[:60])
listed.append(record(b'last', len(body), 100, crc))
body += local(b'last', 100, crc, b'\xfe\xca' + struct.pack('<H', 60) + bytes(60)) + b'P' * 40
directory = b''.join(listed)
running_in = body + directory + struct.pack('<4s4H2IH', b'PK\x05\x06', 0, 0, 41, 41, len(directory), len(body), 0)
for name, archive in {'plain': plain, 'bytes in front': bytes(1000) + plain,
                      'directory in reverse': plain[:offset] + b''.join(reversed(records)) + plain[offset + size:],
                      'end record 16 KiB from the end': made(40, b'c' * 16362),
                      'data running into the directory': running_in}.items():
    with open(f'{sys.argv[1]}/{name}.zip', 'wb') as out: out.write(archive)
    expected = f'{sys.argv[1]}/{name}.expected'
    if archive is running_in:  # zipfile refuses to read it; its bytes are known
        os.makedirs(expected)
        for i in range(40):
            with open(f'{expected}/f{i:02d}', 'wb') as out: out.write(b'file %d\n' % i)
        with open(f'{expected}/last', 'wb') as out: out.write(b'P' * 40 + directory[:60])
        continue
    with zipfile.ZipFile(f'{sys.argv[1]}/{name}.zip') as z: z.extractall(expected)
)";
    const auto made = runAndCollect("/usr/bin/python3", {"-c", script, dir.path().string()}, {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    for (const std::string name : {"plain", "bytes in front", "directory in reverse", "end record 16 KiB from the end",
                                   "data running into the directory"}) {
        const auto out = dir / ("out " + name);
        ASSERT_EQ(dittoFailure(dir / (name + ".zip"), out), "") << name;
        const auto expected = dir / (name + ".expected");
        ASSERT_EQ(treeOf(out), treeOf(expected)) << name;
        for (const auto& entry : fs::recursive_directory_iterator(expected)) {
            if (!entry.is_regular_file()) continue;
            const auto relative = entry.path().lexically_relative(expected);
            EXPECT_EQ(test::readFile(out / relative), test::readFile(entry.path())) << name << ": " << relative;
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
    const char* const script = R"(
import struct, sys, zlib
text = b'final import value value\nvoid null return\n' * 3000
def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()
good, crc, size = deflate(text), zlib.crc32(text), len(text)
def entry(name, data=good, method=8, usize=size, c=crc, lc=None, lmethod=None, lsize=None, flags=0):
    return (name, data, method, usize, c, c if lc is None else lc, method if lmethod is None else lmethod,
            usize if lsize is None else lsize, flags)
def write(path, entries, only_libarchive):
    body = directory = b''
    for name, data, method, usize, c, lc, lmethod, lsize, flags in entries:
        n = name.encode()
        directory += struct.pack('<4s6H3I5H2I', b'PK\x01\x02', 0x031e, 20, flags, method, 0, 0x21, c, len(data), usize,
                                 len(n), 0, 0, 0, 0, 0o100644 << 16, len(body)) + n
        body += struct.pack('<4s5H3I2H', b'PK\x03\x04', 20, flags, lmethod, 0, 0x21, lc, len(data),
                            0xFFFFFFFF if only_libarchive else lsize, len(n), 0) + n + data
    with open(path, 'wb') as out:
        out.write(body + directory + struct.pack('<4s4H2IH', b'PK\x05\x06', 0, 0, len(entries), len(entries),
                                                 len(directory), len(body), 0))
def odd(deflated, plain=b'Hello!'):
    return entry('App.app/x', data=bytes.fromhex(deflated), usize=len(plain), c=zlib.crc32(plain))
flipped = bytearray(good)
flipped[50] ^= 0xFF
cases = {
    'sound': entry('App.app/x'),
    'crc wrong': entry('App.app/x', c=crc ^ 1, lc=0),
    'crc wrong in the directory alone': entry('App.app/x', c=crc ^ 1),
    'size too large': entry('App.app/x', usize=size + 10, lsize=0),
    'size too small': entry('App.app/x', usize=size - 10, lsize=0),
    'bytes after the stream': entry('App.app/x', data=good + b'JUNKJUNK'),
    'one byte after the stream': entry('App.app/x', data=good + bytes(1)),
    'three bytes after the stream': entry('App.app/x', data=good + bytes(3)),
    'seven bytes after the stream': entry('App.app/x', data=good + b'PK\x03\x04\x14\x00\x00'),
    'stream cut short': entry('App.app/x', data=good[:len(good) // 2]),
    'stream damaged': entry('App.app/x', data=bytes(flipped)),
    'stored, crc wrong': entry('App.app/x', data=text, method=0, c=crc ^ 5, lc=0),
    'stored': entry('App.app/x', data=text, method=0),
    'deflated, listed as stored': entry('App.app/x', method=0, lmethod=8),
    'sizes after the data': entry('App.app/x', lc=0, lsize=0, flags=8),
    'no data at all': entry('App.app/x', data=b''),
    # Streams that decode to 'Hello!' with a Huffman code that does not fill its space; zlib
    # refuses them, other decoders may not.
    'incomplete literal code': odd('05e1010400000800200000000018000000001800000006660000000000000000000000000000000000800b89594001'),
    'incomplete distance code': odd('05e2010400000082000000000008000000000800000006660000000000000000000000000000000000802bd38e03'),
    'incomplete code-length code': odd('05e101100000000441000000000000000000000000000000000001000000000000000000000000000000000000'
                                       '100000000000000000000000000000030000300003000000000000000000000000000000000000000000000000'
                                       '000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000'
                                       '000030a269c701'),
}
for index, (name, damaged) in enumerate(cases.items()):
    entries = [entry('App.app/before'), damaged, entry('App.app/after')]
    write(f'{sys.argv[1]}/{index}.zip', entries, False)
    write(f'{sys.argv[1]}/{index}-libarchive.zip', entries, True)
with open(f'{sys.argv[1]}/text', 'wb') as out: out.write(text)
)";
    const auto made = runAndCollect("/usr/bin/python3", {"-c", script, dir.path().string()}, {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    const auto text = test::readFile(dir / "text");
    const std::string corrupt = "ditto failed: ditto: App.app/x: corrupt data: ";
    const std::pair<const char*, std::string> cases[] = {
        {"sound", ""},
        {"crc wrong", corrupt + "ZIP bad CRC"},
        {"crc wrong in the directory alone", corrupt + "ZIP bad CRC"}, // the directory's is the one checked
        {"size too large", corrupt + "ZIP uncompressed data is wrong size"},
        {"size too small", corrupt + "ZIP uncompressed data is wrong size"},
        {"bytes after the stream", corrupt + "ZIP compressed data is wrong size"},
        {"one byte after the stream", corrupt + "ZIP compressed data is wrong size"},
        {"three bytes after the stream", corrupt + "ZIP compressed data is wrong size"},
        {"seven bytes after the stream", corrupt + "ZIP compressed data is wrong size"},
        {"stream cut short", corrupt + "ZIP decompression failed (-5)"},
        {"stream damaged", corrupt + "ZIP decompression failed"},
        {"stored, crc wrong", corrupt + "ZIP bad CRC"},
        {"stored", ""},
        {"deflated, listed as stored", ""}, // the entry's own header tells how it is stored
        {"sizes after the data", ""},
        {"no data at all", ""}, // an empty file, as libarchive reads it
        {"incomplete literal code", corrupt + "ZIP decompression failed (-3)"},
        {"incomplete distance code", corrupt + "ZIP decompression failed (-3)"},
        {"incomplete code-length code", corrupt + "ZIP decompression failed (-3)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [name, expected] = cases[i];
        const auto out = dir / ("out" + std::to_string(i)), reference = dir / ("reference" + std::to_string(i));
        const auto message = dittoFailure(dir / (std::to_string(i) + ".zip"), out);
        EXPECT_EQ(message, dittoFailure(dir / (std::to_string(i) + "-libarchive.zip"), reference)) << name;
        EXPECT_TRUE(expected.empty() ? message.empty() : message.starts_with(expected)) << name << ": " << message;
        EXPECT_EQ(treeOf(out), treeOf(reference)) << name;
        EXPECT_EQ(test::readFile(out / "App.app/before"), text) << name;
        if (fs::exists(reference / "App.app/x")) {
            EXPECT_EQ(test::readFile(out / "App.app/x"), test::readFile(reference / "App.app/x")) << name;
        }
        if (expected.empty()) {
            EXPECT_EQ(test::readFile(out / "App.app/x"), std::string_view(name) == "no data at all" ? "" : text) << name;
        }
    }
}

// A directory record libarchive refuses, however far into a large archive, fails the unpacking
// before anything is made, as it does when it is the first.
TEST(Ditto, ARefusedDirectoryRecordFailsBeforeAnythingIsMade) {
    TempDir dir;
    const char* const script = R"(
import struct, sys, zlib
entries = [('dir/', b'', 0o40755, b''), ('link', b'dir', 0o120777, b'')]
entries += [('f%05d' % i, b'x', 0o100644, b'') for i in range(2, 5000)]
entries += [('last', b'y', 0o100644, b'UT\x00\x00')]  # an extended time field with nothing in it
body, directory = b'', b''
for name, data, mode, extra in entries:
    n, crc = name.encode(), zlib.crc32(data)
    directory += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x031e, 20, 0, 0, 0, 0x21, crc, len(data), len(data),
                             len(n), len(extra), 0, 0, 0, mode << 16, len(body)) + n + extra
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, crc, len(data), len(data), len(n), 0) + n + data
with open(sys.argv[1], 'wb') as out:
    out.write(body + directory + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(directory),
                                             len(body), 0))
)";
    const auto made = runAndCollect("/usr/bin/python3", {"-c", script, (dir / "refused.zip").string()}, {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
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
    for (const std::string name : {"Cafe\xCC\x81.txt", "Cafe\xCC\x81/Re\xCC\x81sume\xCC\x81.txt", "A\xCC\x8Angstro\xCC\x88m/file",
                                   "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.txt", "e\xCC\x81\xCC\xA3-marks.txt", "R\xC3\xA9sum\xC3\xA9-composed.txt"}) {
        test::writeFile(tree / name, "content of " + name);
    }
    fs::create_symlink("Re\xCC\x81sume\xCC\x81.txt", tree / "Cafe\xCC\x81/link");
    std::map<std::string, std::string> expected{{"Tree", ""}}; // every item's path, and a link's target
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        const auto path = entry.path().lexically_relative(dir / "src").generic_string();
        expected[path] = entry.is_symlink() ? fs::read_symlink(entry.path()).string() : "";
    }
    const char* const script = R"(
import os, stat, struct, sys, unicodedata, zipfile, zlib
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
elif mode == 'unicode path':  # the name in Windows-1252, the real one in the Unicode Path field
    body = directory = b''
    for name, attributes, data in items:
        utf8 = name.encode('utf-8', 'surrogateescape')
        legacy = unicodedata.normalize('NFC', utf8.decode()).encode('cp1252', 'replace')
        extra = struct.pack('<HHBI', 0x7075, 5 + len(utf8), 1, zlib.crc32(legacy)) + utf8
        crc = zlib.crc32(data)
        directory += struct.pack('<4s6H3I5H2I', b'PK\x01\x02', 0x031e, 20, 0, 0, 0, 0x21, crc, len(data), len(data),
                                 len(legacy), len(extra), 0, 0, 0, attributes, len(body)) + legacy + extra
        body += struct.pack('<4s5H3I2H', b'PK\x03\x04', 20, 0, 0, 0, 0x21, crc, len(data), len(data), len(legacy),
                            len(extra)) + legacy + extra + data
    with open(out, 'wb') as f:
        f.write(body + directory + struct.pack('<4s4H2IH', b'PK\x05\x06', 0, 0, len(items), len(items),
                                               len(directory), len(body), 0))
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
        {"Unicode Path fields", {"/usr/bin/python3", "-c", script, "unicode path"}, true, ""},
    };
    for (const auto& c : cases) {
        const auto zip = dir / (c.name + ".zip");
        std::vector<std::string> arguments{"-C", (dir / "src").string(), "LC_ALL=C.UTF-8"};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        arguments.insert(arguments.end(), {zip.string(), "Tree"});
        if (c.command[0] == "/usr/bin/python3") arguments.pop_back(); // the script walks Tree itself
        const auto made = runAndCollect("/usr/bin/env", arguments, {}, false);
        ASSERT_TRUE(made.exitedWithZero) << c.name << ": " << made.stderrBytes << made.stdoutBytes;
        if (!c.prefix.empty()) test::writeFile(zip, c.prefix + test::readFile(zip));

        const auto out = dir / ("out " + c.name);
        ASSERT_EQ(dittoFailure(zip, out), "") << c.name;
        std::map<std::string, std::string> unpacked;
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            const auto path = entry.path().lexically_relative(out).generic_string();
            unpacked[path] = entry.is_symlink() && c.keepsLinks ? fs::read_symlink(entry.path()).string() : "";
        }
        auto wanted = expected;
        if (!c.keepsLinks) wanted["Tree/Cafe\xCC\x81/link"] = "";
        EXPECT_EQ(unpacked, wanted) << c.name;
    }
}

// Entries whose data share bytes of the archive make a small archive unpack to a huge one:
// here 1,000 entries of 2 MiB each (2 GB together) from about 100 KB, all of whose data is one
// deflate stream. Such an archive is refused before anything is written, whether all its
// entries point at one local header, or each has a header of its own, every one of them
// nested in the extra field of the one before so that all their data starts at one place.
TEST(Ditto, EntriesSharingDataAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    const char* const script = R"(
import struct, sys, zlib
plain = bytes(2 << 20)
packer = zlib.compressobj(9, zlib.DEFLATED, -15)
stream = packer.compress(plain) + packer.flush()
crc = zlib.crc32(plain)
names = [b'App.app/f%04d' % i for i in range(1000)]
def local(name, extra=b''):
    return struct.pack('<4s5H3I2H', b'PK\x03\x04', 20, 0, 8, 0, 0x21, crc, len(stream), len(plain), len(name),
                       len(extra)) + name + extra
def archive(body, offsets):
    directory = b''.join(struct.pack('<4s6H3I5H2I', b'PK\x01\x02', 0x031e, 20, 0, 8, 0, 0x21, crc, len(stream),
                                     len(plain), len(name), 0, 0, 0, 0, 0o100644 << 16, at) + name
                         for name, at in zip(names, offsets))
    return body + directory + struct.pack('<4s4H2IH', b'PK\x05\x06', 0, 0, len(names), len(names), len(directory),
                                          len(body), 0)
with open(sys.argv[1] + '/one header.zip', 'wb') as out:
    out.write(archive(local(names[0]) + stream, [0] * len(names)))
nested = b''
for name in reversed(names):
    nested = local(name, struct.pack('<HH', 0x6666, len(nested)) + nested if nested else b'')
offsets = [i * (30 + len(names[0]) + 4) for i in range(len(names))]
with open(sys.argv[1] + '/nested headers.zip', 'wb') as out:
    out.write(archive(nested + stream, offsets))
# Each header's extra field runs to where all the data starts, and holds the next header at the
# place where the entry would end if its header had no extra field.
few = names[:20]
step = 30 + len(few[0]) + len(stream)
starts = [i * step for i in range(len(few))]
data_at = starts[-1] + 30 + len(few[0]) + 4
body = bytearray(data_at)
for name, at in zip(few, starts):
    header = local(name, struct.pack('<HH', 0x9999, data_at - (at + 30 + len(name)) - 4))
    body[at:at + len(header)] = header
names = few
with open(sys.argv[1] + '/headers in extra fields.zip', 'wb') as out:
    out.write(archive(bytes(body) + stream, starts))
)";
    const auto made = runAndCollect("/usr/bin/python3", {"-c", script, dir.path().string()}, {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    for (const std::string name : {"one header", "nested headers", "headers in extra fields"}) {
        EXPECT_LT(fs::file_size(dir / (name + ".zip")), 120'000u) << name;
        const auto out = dir / ("out " + name);
        EXPECT_EQ(dittoFailure(dir / (name + ".zip"), out),
                  "ditto failed: ditto: entries share data in the archive (a zip bomb?): App.app/f0001")
            << name;
        EXPECT_FALSE(fs::exists(out)) << name;
    }
}

// Before anything is written, the sizes the entries declare (here three of 2^50 bytes, through
// Zip64 fields, around a few bytes of data) are added up and held against the space free where
// they go.
TEST(Ditto, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    const char* const script = R"(
import struct, sys, zlib
text = b'not that large after all\n'
packer = zlib.compressobj(6, zlib.DEFLATED, -15)
data = packer.compress(text) + packer.flush()
body = directory = b''
for i in range(3):
    name = b'App.app/huge%d' % i
    sizes = struct.pack('<HHQQ', 1, 16, 1 << 50, len(data))
    directory += struct.pack('<4s6H3I5H2I', b'PK\x01\x02', 0x032d, 45, 0, 8, 0, 0x21, zlib.crc32(text), 0xFFFFFFFF,
                             0xFFFFFFFF, len(name), len(sizes), 0, 0, 0, 0o100644 << 16, len(body)) + name + sizes
    body += struct.pack('<4s5H3I2H', b'PK\x03\x04', 45, 0, 8, 0, 0x21, zlib.crc32(text), 0xFFFFFFFF, 0xFFFFFFFF,
                        len(name), len(sizes)) + name + sizes + data
with open(sys.argv[1], 'wb') as out:
    out.write(body + directory + struct.pack('<4s4H2IH', b'PK\x05\x06', 0, 0, 3, 3, len(directory), len(body), 0))
)";
    const auto made = runAndCollect("/usr/bin/python3", {"-c", script, (dir / "huge.zip").string()}, {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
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
    const char* const script = R"(
import struct, sys, zlib, zipfile
def deflate(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()
big = b'x' * (8 << 20)
data, crc = deflate(big), zlib.crc32(big)
for suffix, local_size in (('', 1000), (' libarchive', 0xFFFFFFFF)):
    name = b'App.app/x'
    directory = struct.pack('<4s6H3I5H2I', b'PK\x01\x02', 0x031e, 20, 0, 8, 0, 0x21, crc, len(data), 1000, len(name),
                            0, 0, 0, 0, 0o100644 << 16, 0) + name
    body = struct.pack('<4s5H3I2H', b'PK\x03\x04', 20, 0, 8, 0, 0x21, crc, len(data), local_size, len(name), 0) + name + data
    with open(f'{sys.argv[1]}/declared{suffix}.zip', 'wb') as out:
        out.write(body + directory + struct.pack('<4s4H2IH', b'PK\x05\x06', 0, 0, 1, 1, len(directory), len(body), 0))
class Stream:  # no seek: sizes after the data
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(f'{sys.argv[1]}/streamed.zip', 'wb') as out:
    with zipfile.ZipFile(Stream(out), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('App.app/zeros', bytes(64 << 20))
    out.write(bytes(70000))  # hides the directory
)";
    const auto made = runAndCollect("/usr/bin/python3", {"-c", script, dir.path().string()}, {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    for (const std::string name : {"declared", "declared libarchive"}) {
        const auto out = dir / ("out " + name);
        EXPECT_EQ(dittoFailure(dir / (name + ".zip"), out),
                  "ditto failed: ditto: App.app/x: corrupt data: it unpacks to more than its recorded size of 1000 bytes")
            << name;
        EXPECT_LE(fs::file_size(out / "App.app/x"), 1000u) << name;
    }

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
