// The helper programs, run for real on real zip files and real sealed bundles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "bundles.hpp"
#include "certificates.hpp"
#include "talvermin/system/file_descriptor.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "talvermin/system/system_helper.hpp"
#include "temp_dir.hpp"
#include "zip_builder.hpp"

namespace fs = std::filesystem;
using namespace talvermin;
using test::TempDir;
using test::ZipBuilder;

namespace {

std::string dittoFailure(const fs::path& zip, const fs::path& destination) {
    try {
        MacSystemHelper::runProcess((test::helpersFolder() / "ditto").string(), {"-xk", zip.string(), destination.string()});
    } catch (const InstallerStepError& error) {
        EXPECT_EQ(error.errorCase(), InstallerStepError::Case::processFailed);
        EXPECT_EQ(error.command(), "ditto");
        return error.what();
    }
    return "";
}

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

class Seal : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new test::Identity(test::makeIdentity(test::certificateAuthority("Talvermin Test Root")));
        auto intermediateSpec = test::certificateAuthority("Talvermin Test Intermediate");
        intermediate_ = new test::Identity(test::makeIdentity(intermediateSpec, root_));
        test::CertificateSpec signer;
        signer.commonName = "Developer ID Application: Talvermin";
        signer.organizationalUnit = "TALV123456";
        signer.codeSigning = true;
        signer_ = new test::Identity(test::makeIdentity(signer, intermediate_));
    }
    static void TearDownTestSuite() {
        delete signer_;
        delete intermediate_;
        delete root_;
    }

    test::SigningFiles signing() { return test::writeSigningFiles(dir.path(), "signer", *signer_, intermediate_); }

    fs::path signedBundle(const std::string& name = "Talvermin IDE.app") {
        const auto bundle = test::makeBundle(dir / "bundles", name);
        test::sealBundle(bundle, signing());
        return bundle;
    }

    CollectedProcess verify(const fs::path& bundle) {
        return test::runHelper("codesign", {"--verify", "--deep", "--strict", bundle.string()});
    }

    // spctl trusts the anchors file beside it: give it a folder of its own.
    CollectedProcess assess(const fs::path& bundle, const test::Identity* anchor) {
        const auto folder = dir / "spctl-home";
        fs::create_directories(folder);
        fs::copy_file(test::helpersFolder() / "spctl", folder / "spctl", fs::copy_options::overwrite_existing);
        fs::remove(folder / "trust-anchors.pem");
        if (anchor) anchor->writeCertificate(folder / "trust-anchors.pem");
        return runAndCollect((folder / "spctl").string(),
                             {"--assess", "--type", "execute", "--verbose=2", bundle.string()}, {}, false);
    }

    static test::Identity* root_;
    static test::Identity* intermediate_;
    static test::Identity* signer_;
    TempDir dir;
};

test::Identity* Seal::root_ = nullptr;
test::Identity* Seal::intermediate_ = nullptr;
test::Identity* Seal::signer_ = nullptr;

TEST_F(Seal, StockOpensslSignatureVerifiesAndOursVerifiesWithOpenssl) {
    // Sealed ad hoc, then signed by the openssl command line exactly as vendors do it.
    const auto bundle = test::makeBundle(dir.path(), "Talvermin IDE.app");
    test::sealBundle(bundle, std::nullopt);
    const auto files = signing();
    const auto seal = bundle / "Contents/_CodeSignature";
    const auto made = runAndCollect("/usr/bin/openssl",
                                    {"cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-signer",
                                     files.certificate.string(), "-inkey", files.key.string(), "-certfile",
                                     files.chain->string(), "-in", (seal / "CodeResources").string(), "-out",
                                     (seal / "CodeSignature").string()},
                                    {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    EXPECT_TRUE(verify(bundle).exitedWithZero) << verify(bundle).stderrBytes;
    const auto described = test::runHelper("codesign", {"-dvv", bundle.string()});
    EXPECT_NE(described.stderrBytes.find("TeamIdentifier=TALV123456\n"), std::string::npos) << described.stderrBytes;

    // And the other way round.
    const auto ours = signedBundle("Ours.app");
    root_->writeCertificate(dir / "root.pem");
    const auto checked = runAndCollect(
        "/usr/bin/openssl",
        {"cms", "-verify", "-binary", "-inform", "DER", "-purpose", "any", "-CAfile", (dir / "root.pem").string(),
         "-in", (ours / "Contents/_CodeSignature/CodeSignature").string(), "-content",
         (ours / "Contents/_CodeSignature/CodeResources").string(), "-out", "/dev/null"},
        {}, false);
    EXPECT_TRUE(checked.exitedWithZero) << checked.stderrBytes;
}

// A seal whose items are not in key order, or that lists them more than once, means what it
// meant before: every item counts, and of an item named twice, or a list given twice, the last.
TEST_F(Seal, ASealInAnotherOrderMeansTheSame) {
    // Our codesign writes one item per block of lines.
    const std::string listStart = "\t<key>files</key>\n\t<dict>\n", itemEnd = "\t\t</dict>\n";
    auto items = [&](const std::string& seal) {
        std::vector<std::string> found;
        const auto end = seal.rfind("\t</dict>\n</dict>");
        for (auto at = seal.find(listStart) + listStart.size(); at < end;) {
            const auto next = seal.find(itemEnd, at) + itemEnd.size();
            found.push_back(seal.substr(at, next - at));
            at = next;
        }
        return found;
    };
    auto withItems = [&](const std::string& seal, const std::vector<std::string>& list) {
        const auto begin = seal.find(listStart) + listStart.size();
        std::string text = seal.substr(0, begin);
        for (const auto& item : list) text += item;
        return text + seal.substr(seal.rfind("\t</dict>\n</dict>"));
    };
    const std::string ghost = "\t\t<key>Contents/Ghost</key>\n\t\t<dict>\n\t\t\t<key>sha256</key>\n\t\t\t<string>" +
                              std::string(64, '0') + "</string>\n\t\t</dict>\n";
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> rewrite;
    };
    const std::vector<Case> cases = {
        {"last first", [&](const std::string& seal) {
             auto list = items(seal);
             std::reverse(list.begin(), list.end());
             return withItems(seal, list);
         }},
        {"an item named twice", [&](const std::string& seal) {
             auto list = items(seal);
             auto stale = list.back();
             stale.replace(stale.find("<string>") + 8, 1, stale[stale.find("<string>") + 8] == '0' ? "1" : "0");
             list.insert(list.end() - 1, stale);
             return withItems(seal, list);
         }},
        {"a list given twice", [&](const std::string& seal) {
             auto text = seal;
             text.insert(text.find(listStart), listStart + ghost + "\t</dict>\n");
             return text;
         }},
    };
    const auto files = signing();
    root_->writeCertificate(dir / "root.pem");
    auto rewriteAndSign = [&](const fs::path& sealFolder, const Case& c) {
        std::ifstream in(sealFolder / "CodeResources");
        const std::string seal(std::istreambuf_iterator<char>(in), {});
        test::writeFile(sealFolder / "CodeResources", c.rewrite(seal));
        const auto made = runAndCollect(
            "/usr/bin/openssl",
            {"cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-signer", files.certificate.string(), "-inkey",
             files.key.string(), "-certfile", files.chain->string(), "-in", (sealFolder / "CodeResources").string(),
             "-out", (sealFolder / "CodeSignature").string()},
            {}, false);
        ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
    };
    for (const auto& c : cases) {
        const auto bundle = test::makeBundle(dir / c.name, "Talvermin IDE.app");
        const auto framework = bundle / "Contents/Frameworks/Engine.framework";
        test::writeFile(framework / "Versions/A/Engine", "engine");
        test::writeFile(framework / "Versions/A/Resources/engine.txt", "text");
        fs::create_symlink("A", framework / "Versions/Current");
        test::sealBundle(framework, files);
        rewriteAndSign(framework / "_CodeSignature", c);
        test::sealBundle(bundle, files);
        rewriteAndSign(bundle / "Contents/_CodeSignature", c);
        const auto verified = verify(bundle);
        EXPECT_TRUE(verified.exitedWithZero) << c.name << ": " << verified.stderrBytes;
        EXPECT_EQ(assess(bundle, root_).exitStatus, 0) << c.name << ": " << assess(bundle, root_).stderrBytes;

        test::writeFile(framework / "Versions/A/Resources/engine.txt", "TEXT");
        fs::remove(bundle / "Contents/Resources/readme.txt");
        const auto tampered = verify(bundle).stderrBytes;
        for (const auto* reason :
             {"file missing: Contents/Resources/readme.txt",
              "file modified: Contents/Frameworks/Engine.framework/Versions/A/Resources/engine.txt",
              "nested code is modified or invalid: Contents/Frameworks/Engine.framework: file modified: "
              "Versions/A/Resources/engine.txt"}) {
            EXPECT_NE(tampered.find(reason), std::string::npos) << c.name << ": " << tampered;
        }
    }
}

// Names as Mac bundles carry them ("Icon\r", accents, XML's own characters) read back from the
// seal exactly as they were sealed; a name XML cannot hold at all is refused when signing.
TEST_F(Seal, EveryNameASealCanHoldReadsBackAsSealed) {
    const auto bundle = test::makeBundle(dir.path(), "Names.app");
    for (const char* name : {"Icon\r", "tab\there", "line\nfeed", "caf\xC3\xA9", "a&b<c>d\"e'f", " spaced ", "\xF0\x9F\x93\xA6"}) {
        test::writeFile(bundle / "Contents/Resources" / name, "x");
    }
    fs::create_symlink("Icon\r", bundle / "Contents/Resources/to-icon");
    test::sealBundle(bundle, signing());
    const auto verified = verify(bundle);
    EXPECT_TRUE(verified.exitedWithZero) << verified.stderrBytes;

    for (const char* name : {"control\x01", "not-utf8\xFF"}) {
        const auto other = test::makeBundle(dir / "refused", std::string("R") + std::to_string(name[0] == 'c') + ".app");
        test::writeFile(other / "Contents/Resources" / name, "x");
        const auto signed_ = test::runHelper("codesign", {"--sign", "-", other.string()});
        EXPECT_EQ(signed_.exitStatus, 1) << name;
        EXPECT_NE(signed_.stderrBytes.find("a name the seal cannot hold: Contents/Resources/"), std::string::npos)
            << signed_.stderrBytes;
    }
}

TEST_F(Seal, DescribesSigner) {
    const auto bundle = signedBundle();
    const auto described = test::runHelper("codesign", {"-dvv", bundle.string()});
    ASSERT_TRUE(described.exitedWithZero);
    const std::string expected = "Executable=" + (bundle / "Contents/MacOS/talvermin-ide").string() +
                                 "\nIdentifier=" + test::testBundleIdentifier() + "\nFormat=app bundle\n"
                                 "Authority=Developer ID Application: Talvermin\n"
                                 "Authority=Talvermin Test Intermediate\n" // the root is not included
                                 "TeamIdentifier=TALV123456\n";
    EXPECT_EQ(described.stderrBytes, expected);

    const auto adhoc = test::makeBundle(dir.path(), "Adhoc.app");
    test::sealBundle(adhoc, std::nullopt);
    EXPECT_NE(test::runHelper("codesign", {"-dvv", adhoc.string()}).stderrBytes.find("Signature=adhoc\nTeamIdentifier=not set\n"),
              std::string::npos);
    const auto unsigned_ = test::makeBundle(dir.path(), "Unsigned.app");
    EXPECT_EQ(test::runHelper("codesign", {"-dvv", unsigned_.string()}).exitStatus, 1);
}

TEST_F(Seal, EveryTamperIsRejected) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> tamper;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"changed byte", [](const fs::path& b) { test::writeFile(b / "Contents/Resources/readme.txt", "Talvermin IDE resourceS\n"); },
         "file modified: Contents/Resources/readme.txt"},
        {"added file", [](const fs::path& b) { test::writeFile(b / "Contents/Resources/extra", "x"); },
         "file added: Contents/Resources/extra"},
        {"removed file", [](const fs::path& b) { fs::remove(b / "Contents/Resources/readme.txt"); },
         "file missing: Contents/Resources/readme.txt"},
        {"executable bit", [](const fs::path& b) { fs::permissions(b / "Contents/Resources/readme.txt", fs::perms::owner_exec, fs::perm_options::add); },
         "file modified: Contents/Resources/readme.txt"},
        {"added link", [](const fs::path& b) { fs::create_symlink("readme.txt", b / "Contents/Resources/alias"); },
         "file added: Contents/Resources/alias"},
        {"changed link", [](const fs::path& b) {
             fs::remove(b / "Contents/Resources/current");
             fs::create_symlink("../MacOS", b / "Contents/Resources/current");
         }, "file modified: Contents/Resources/current"},
        {"file replaced by a link", [](const fs::path& b) {
             fs::remove(b / "Contents/Resources/readme.txt");
             fs::create_symlink("../Info.plist", b / "Contents/Resources/readme.txt");
         }, "file modified: Contents/Resources/readme.txt"},
        {"fifo", [](const fs::path& b) { ::mkfifo((b / "Contents/Resources/pipe").c_str(), 0644); },
         "unsupported file type: Contents/Resources/pipe"},
        {"seal edited", [](const fs::path& b) {
             std::ifstream in(b / "Contents/_CodeSignature/CodeResources");
             std::string text(std::istreambuf_iterator<char>(in), {});
             text.replace(text.find("<integer>1</integer>"), 20, "<integer>1</integer> ");
             test::writeFile(b / "Contents/_CodeSignature/CodeResources", text);
         }, "invalid signature"},
        {"seal removed", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
         "code object is not signed at all"},
        {"group-writable file", [](const fs::path& b) { fs::permissions(b / "Contents/Resources/readme.txt", fs::perms::group_write, fs::perm_options::add); },
         "writable by group or others: Contents/Resources/readme.txt"},
        {"world-writable folder", [](const fs::path& b) { fs::permissions(b / "Contents/Resources", fs::perms::others_write, fs::perm_options::add); },
         "writable by group or others: Contents/Resources"},
        {"world-writable bundle", [](const fs::path& b) { fs::permissions(b, fs::perms::others_write, fs::perm_options::add); },
         "writable by group or others: ."},
        {"group-writable seal", [](const fs::path& b) { fs::permissions(b / "Contents/_CodeSignature/CodeResources", fs::perms::group_write, fs::perm_options::add); },
         "writable by group or others: Contents/_CodeSignature/CodeResources"},
    };
    for (const auto& c : cases) {
        const auto bundle = test::makeBundle(dir / c.name, "Talvermin IDE.app");
        fs::create_symlink("../Frameworks", bundle / "Contents/Resources/current");
        test::sealBundle(bundle, signing());
        ASSERT_TRUE(verify(bundle).exitedWithZero) << c.name;
        c.tamper(bundle);
        const auto result = verify(bundle);
        EXPECT_EQ(result.exitStatus, 1) << c.name;
        EXPECT_NE(result.stderrBytes.find(c.reason), std::string::npos) << c.name << ": " << result.stderrBytes;
        EXPECT_TRUE(result.stderrBytes.starts_with(bundle.string() + ": ")) << result.stderrBytes;
    }
}

TEST_F(Seal, LinksLeadingOutsideAreRejectedEvenWhenSealed) {
    for (const std::string target : {"/etc/passwd", "../../../outside", "../Resources/../../../x"}) {
        const auto bundle = test::makeBundle(dir / "links" / std::to_string(std::hash<std::string>()(target)), "A.app");
        fs::create_symlink(target, bundle / "Contents/Resources/escape");
        test::sealBundle(bundle, signing());
        const auto result = verify(bundle);
        EXPECT_EQ(result.exitStatus, 1) << target;
        const std::string reason = target.front() == '/' ? "symbolic link is absolute: Contents/Resources/escape"
                                                         : "leads outside the bundle: Contents/Resources/escape";
        EXPECT_NE(result.stderrBytes.find(reason), std::string::npos) << result.stderrBytes;
    }
    // A link that only looks inside: through another link that leaves.
    const auto bundle = test::makeBundle(dir / "links/indirect", "A.app");
    fs::create_symlink("/", bundle / "Contents/Resources/root");
    fs::create_symlink("root/etc", bundle / "Contents/Resources/etc");
    test::sealBundle(bundle, signing());
    EXPECT_NE(verify(bundle).stderrBytes.find("leads outside the bundle: Contents/Resources/etc"), std::string::npos);
    // Through a link that climbs, to a place that does not exist yet (and that anyone could
    // create later): written as if inside, it leads outside all the same.
    const auto climbing = test::makeBundle(dir / "links/climbing", "A.app");
    fs::create_directories(climbing / "Contents/Resources/deep/er");
    fs::create_symlink("../../..", climbing / "Contents/Resources/deep/er/up"); // Contents
    fs::create_symlink("deep/er/up/../../../../planted-later", climbing / "Contents/Resources/later");
    test::sealBundle(climbing, signing());
    EXPECT_NE(verify(climbing).stderrBytes.find("leads outside the bundle: Contents/Resources/later"), std::string::npos);
}

// An application keeps its seal in Contents/_CodeSignature, whatever Contents is: a Contents
// that is a link does not turn it into a framework whose seal folder holds anything.
TEST_F(Seal, AnApplicationsSealIsNeverAtItsTop) {
    const auto bundle = test::makeBundle(dir.path(), "K.app");
    test::sealBundle(bundle, signing()); // signing never goes through a link: sealed first
    fs::rename(bundle / "Contents", bundle / "C");
    fs::create_symlink("C", bundle / "Contents");
    test::writeFile(bundle / "C/_CodeSignature/evil", "#!/bin/sh\n");
    fs::permissions(bundle / "C/_CodeSignature/evil", fs::perms::owner_all);
    fs::create_directories(bundle / "_CodeSignature");
    EXPECT_FALSE(verify(bundle).exitedWithZero);
}

TEST_F(Seal, NestedCodeIsVerifiedByItsOwnSealToo) {
    const auto bundle = test::makeBundle(dir.path(), "Talvermin IDE.app");
    const auto framework = bundle / "Contents/Frameworks/Engine.framework";
    test::writeFile(framework / "Versions/A/Engine", "engine v1");
    test::sealBundle(framework, signing());
    const auto helper = test::makeBundle(bundle / "Contents/Helpers", "Helper.app");
    test::sealBundle(helper, signing());
    test::sealBundle(bundle, signing());
    ASSERT_TRUE(verify(bundle).exitedWithZero) << verify(bundle).stderrBytes;

    // Tamper inside the nested code, then reseal only the outer bundle: the outer seal is
    // consistent, the nested one is not.
    test::writeFile(framework / "Versions/A/Engine", "engine v2");
    test::sealBundle(bundle, signing());
    const auto result = verify(bundle);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.stderrBytes.find("nested code is modified or invalid: Contents/Frameworks/Engine.framework"),
              std::string::npos)
        << result.stderrBytes;
    // Without --deep the outer seal alone passes.
    EXPECT_TRUE(test::runHelper("codesign", {"--verify", "--strict", bundle.string()}).exitedWithZero);
}

// Nested code is looked for inside the bundle alone: never through a seal folder that is a link
// (to a folder outside, or up the tree), never tripping over a link that loops.
TEST_F(Seal, DeepVerificationStaysInsideTheBundle) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> arrange; // on the sealed bundle
    };
    // Signing never writes through a link: the seal is made in place, then moved to where the
    // link leads, as a tree prepared by hand would have it.
    auto sealFolderLinksTo = [](const fs::path& b, const fs::path& target, const fs::path& linkText) {
        fs::create_directories(target);
        for (const char* name : {"CodeResources", "CodeSignature"}) {
            fs::rename(b / "Contents/_CodeSignature" / name, target / name);
        }
        fs::remove(b / "Contents/_CodeSignature");
        fs::create_symlink(linkText, b / "Contents/_CodeSignature");
    };
    const std::vector<Case> cases = {
        {"seal folder links outside", [&](const fs::path& b) {
             const auto foreign = b.parent_path() / "outside/Foreign.framework";
             test::writeFile(foreign / "Versions/A/Foreign", "foreign");
             test::sealBundle(foreign, signing());
             test::writeFile(foreign / "Versions/A/Foreign", "changed"); // broken, but not ours to check
             sealFolderLinksTo(b, b.parent_path() / "outside", b.parent_path() / "outside");
         }},
        {"seal folder links up", [&](const fs::path& b) { sealFolderLinksTo(b, b.parent_path(), "../.."); }},
        {"a link in the seal folder loops", [](const fs::path& b) {
             fs::create_symlink("loop", b / "Contents/_CodeSignature/loop");
         }},
    };
    for (const auto& c : cases) {
        const auto bundle = test::makeBundle(dir / c.name, "Talvermin IDE.app");
        const auto framework = bundle / "Contents/Frameworks/Engine.framework";
        test::writeFile(framework / "Versions/A/Engine", "engine");
        test::sealBundle(framework, signing());
        test::sealBundle(bundle, signing());
        c.arrange(bundle);
        const auto deep = test::runHelper("codesign", {"--verify", "--deep", bundle.string()});
        EXPECT_TRUE(deep.exitedWithZero) << c.name << ": " << deep.stderrBytes;
        const auto assessed = assess(bundle, root_);
        EXPECT_EQ(assessed.exitStatus, 3) << c.name << ": " << assessed.stderrBytes; // not strictly sound
        EXPECT_EQ(assessed.stderrBytes.find("nested code"), std::string::npos) << c.name << ": " << assessed.stderrBytes;
    }
}

// The seal folder holds the seal and its signature and nothing else, in the bundle and in its
// nested code: nothing there is sealed, so anything else could be anything.
// An item that cannot be looked at by its whole path stops the walk at the first such item in
// the order the folder lists them, however the walk then goes on: here paths longer than the
// system takes, forty folders of 200-character names down.
TEST_F(Seal, AnItemOutOfReachByItsPathIsReportedAsTheFolderListsIt) {
    const auto bundle = test::makeBundle(dir / "long", "Talvermin IDE.app");
    // Made one folder inside the other: the whole path is longer than the system accepts.
    FileDescriptor folder(::open((bundle / "Contents/Resources").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    auto path = bundle / "Contents/Resources";
    std::optional<fs::path> firstTooLong;
    for (int i = 0; i < 40; ++i) {
        const auto name = std::to_string(100 + i) + std::string(197, 'x');
        ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0755), 0);
        folder = FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        path /= name;
        if (!firstTooLong && path.native().size() >= PATH_MAX) firstTooLong = path;
    }
    ASSERT_TRUE(firstTooLong);
    const auto signedIt = test::runHelper("codesign", {"--sign", "-", bundle.string()});
    EXPECT_FALSE(signedIt.exitedWithZero);
    EXPECT_NE(signedIt.stderrBytes.find("Could not inspect \"" + firstTooLong->string() + "\": File name too long"),
              std::string::npos)
        << signedIt.stderrBytes.substr(0, 300);
    // Taken apart from the top, one folder at a time: no whole path reaches the bottom.
    std::function<void(int, const std::string&)> remove = [&](int parent, const std::string& name) {
        const FileDescriptor inside(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 100; inside && i < 140; ++i) remove(inside.get(), std::to_string(i) + std::string(197, 'x'));
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    };
    const FileDescriptor resources(::open((bundle / "Contents/Resources").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove(resources.get(), "100" + std::string(197, 'x'));
}

// A folder that may be listed but not searched: the first item the listing gives is the one
// that cannot be looked at, whatever the order the walk takes them in. Run as another user.
TEST_F(Seal, AFolderThatCannotBeSearchedIsReportedAtItsFirstListedItem) {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/runuser")) GTEST_SKIP() << "needs root to verify as another user";
    const auto bundle = test::makeBundle(dir / "locked", "Talvermin IDE.app");
    const auto locked = bundle / "Contents/Resources/locked";
    for (const char* name : {"d", "b", "a", "c", "e", "h", "g", "f"}) test::writeFile(locked / name, name);
    test::sealBundle(bundle, signing());
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        fs::permissions(entry.path(), fs::perms::others_read | (entry.is_directory() ? fs::perms::others_exec : fs::perms::none),
                        fs::perm_options::add);
    }
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string firstListed;
    for (const auto& entry : fs::directory_iterator(locked)) {
        firstListed = entry.path().filename().string();
        break;
    }
    const auto expected = "Could not inspect \"" + (locked / firstListed).string() + "\": Permission denied";
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"codesign", "--verify", "--deep", "--strict"}, {"spctl", "--assess", "--type", "execute", "--verbose=2"}}) {
        std::vector<std::string> arguments{"-u", "nobody", "--", (test::helpersFolder() / command[0]).string()};
        arguments.insert(arguments.end(), command.begin() + 1, command.end());
        arguments.push_back(bundle.string());
        const auto result = runAndCollect("/usr/sbin/runuser", arguments, {}, false);
        EXPECT_FALSE(result.exitedWithZero) << command[0];
        EXPECT_NE(result.stderrBytes.find(expected), std::string::npos) << command[0] << ": " << result.stderrBytes;
    }
}

TEST_F(Seal, SealFolderHoldsOnlyTheSealAndItsSignature) {
    auto moveOut = [&](const fs::path& item) {
        const auto elsewhere = dir / "elsewhere" / std::to_string(std::hash<std::string>()(item.string()));
        fs::create_directories(elsewhere);
        fs::rename(item, elsewhere / item.filename());
        fs::create_symlink(elsewhere / item.filename(), item);
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> tamper; // on the signed bundle
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"extra executable", [](const fs::path& b) {
             test::writeFile(b / "Contents/_CodeSignature/run", "#!/bin/sh\n");
             fs::permissions(b / "Contents/_CodeSignature/run", fs::perms::owner_all);
         }, "unsealed item in the seal folder: Contents/_CodeSignature/run"},
        {"extra folder", [](const fs::path& b) { fs::create_directories(b / "Contents/_CodeSignature/more"); },
         "unsealed item in the seal folder: Contents/_CodeSignature/more"},
        {"folder is a link out of the bundle", [&](const fs::path& b) { moveOut(b / "Contents/_CodeSignature"); },
         "the seal folder is not a real folder: Contents/_CodeSignature"},
        {"seal is a link", [&](const fs::path& b) { moveOut(b / "Contents/_CodeSignature/CodeResources"); },
         "unsealed item in the seal folder: Contents/_CodeSignature/CodeResources"},
        {"signature is a link", [&](const fs::path& b) { moveOut(b / "Contents/_CodeSignature/CodeSignature"); },
         "unsealed item in the seal folder: Contents/_CodeSignature/CodeSignature"},
        {"nested code's seal folder", [&](const fs::path& b) {
             // Sealed by the outer seal, but not by the framework's own.
             const auto framework = b / "Contents/Frameworks/Engine.framework";
             test::writeFile(framework / "_CodeSignature/run", "#!/bin/sh\n");
             test::sealBundle(b, signing());
         }, "nested code is modified or invalid: Contents/Frameworks/Engine.framework: unsealed item in the seal folder: _CodeSignature/run"},
    };
    for (const auto& c : cases) {
        const auto bundle = test::makeBundle(dir / c.name, "Talvermin IDE.app");
        const auto framework = bundle / "Contents/Frameworks/Engine.framework";
        test::writeFile(framework / "Versions/A/Engine", "engine");
        test::sealBundle(framework, signing());
        test::sealBundle(bundle, signing());
        ASSERT_TRUE(verify(bundle).exitedWithZero) << c.name;
        c.tamper(bundle);
        const auto verified = verify(bundle);
        EXPECT_EQ(verified.exitStatus, 1) << c.name;
        EXPECT_NE(verified.stderrBytes.find(c.reason), std::string::npos) << c.name << ": " << verified.stderrBytes;
        const auto assessed = assess(bundle, root_);
        EXPECT_EQ(assessed.exitStatus, 3) << c.name << ": " << assessed.stderrBytes;
    }
}

// Assessed for execution means an application: a readable Info.plist naming a sealed,
// executable regular file in Contents/MacOS. Each bundle here verifies; none is an app.
TEST_F(Seal, AssessmentAcceptsOnlyApplications) {
    auto infoPlist = [](const std::string& executableEntry) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>com.talvermin.ide</string>" + executableEntry + "</dict></plist>";
    };
    auto executable = [](const std::string& name) { return "<key>CFBundleExecutable</key><string>" + name + "</string>"; };
    auto runnable = [](const fs::path& file) {
        test::writeFile(file, "#!/bin/sh\n");
        fs::permissions(file, fs::perms::owner_all);
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> shape; // before signing
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a signed folder", [](const fs::path& b) { fs::remove_all(b / "Contents/MacOS"); fs::remove(b / "Contents/Info.plist"); },
         "no readable Contents/Info.plist"},
        {"Info.plist not a property list", [](const fs::path& b) { test::writeFile(b / "Contents/Info.plist", "not a plist"); },
         "no readable Contents/Info.plist"},
        {"no executable named", [&](const fs::path& b) { test::writeFile(b / "Contents/Info.plist", infoPlist("")); },
         "Info.plist names no executable (CFBundleExecutable)"},
        {"executable missing", [&](const fs::path& b) { test::writeFile(b / "Contents/Info.plist", infoPlist(executable("other"))); },
         "the main executable is not a sealed executable file: Contents/MacOS/other"},
        {"executable not executable", [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/talvermin-ide", fs::perms::owner_read | fs::perms::owner_write); },
         "the main executable is not a sealed executable file: Contents/MacOS/talvermin-ide"},
        {"executable is a link", [&](const fs::path& b) {
             runnable(b / "Contents/Resources/run");
             fs::remove(b / "Contents/MacOS/talvermin-ide");
             fs::create_symlink("../Resources/run", b / "Contents/MacOS/talvermin-ide");
         }, "the main executable is not a sealed executable file: Contents/MacOS/talvermin-ide"},
        {"executable outside Contents/MacOS", [&](const fs::path& b) {
             runnable(b / "Contents/Resources/run");
             test::writeFile(b / "Contents/Info.plist", infoPlist(executable("../Resources/run")));
         }, "the executable named in Info.plist is not a file name: ../Resources/run"},
        {"executable is a folder", [&](const fs::path& b) {
             test::writeFile(b / "Contents/Info.plist", infoPlist(executable("tools")));
             runnable(b / "Contents/MacOS/tools/run");
         }, "the main executable is not a sealed executable file: Contents/MacOS/tools"},
    };
    for (const auto& c : cases) {
        const auto bundle = test::makeBundle(dir / "not-apps" / c.name, "Talvermin IDE.app");
        c.shape(bundle);
        test::sealBundle(bundle, signing());
        ASSERT_TRUE(verify(bundle).exitedWithZero) << c.name << ": " << verify(bundle).stderrBytes;
        const auto result = assess(bundle, root_);
        EXPECT_EQ(result.exitStatus, 3) << c.name;
        EXPECT_EQ(result.stderrBytes, bundle.string() + ": rejected\nthe code is valid but does not seem to be an app: " +
                                          c.reason + "\n")
            << c.name;
    }
}

TEST_F(Seal, TeamIdentifierOfBundles) {
    SystemContext context{ToolPaths::inFolder(test::helpersFolder()), dir / "apps", dir / "home/Applications", {}};
    EXPECT_EQ(MacSystemHelper::teamIdentifier(signedBundle(), context), "TALV123456");

    const auto adhoc = test::makeBundle(dir.path(), "Adhoc.app");
    test::sealBundle(adhoc, std::nullopt);
    EXPECT_EQ(MacSystemHelper::teamIdentifier(adhoc, context), std::nullopt);

    test::CertificateSpec noTeam;
    noTeam.commonName = "No Team";
    noTeam.codeSigning = true;
    const auto noTeamSigner = test::makeIdentity(noTeam, intermediate_);
    const auto noTeamBundle = test::makeBundle(dir.path(), "NoTeam.app");
    test::sealBundle(noTeamBundle, test::writeSigningFiles(dir.path(), "noteam", noTeamSigner, intermediate_));
    EXPECT_EQ(MacSystemHelper::teamIdentifier(noTeamBundle, context), std::nullopt);
    EXPECT_EQ(MacSystemHelper::teamIdentifier(dir / "missing.app", context), std::nullopt);
}

TEST_F(Seal, AssessmentAcceptsOnlyTrustedCodeSigners) {
    EXPECT_EQ(assess(signedBundle(), root_).stderrBytes, (dir / "bundles/Talvermin IDE.app").string() + ": accepted\n");

    auto signerWith = [&](const std::string& name, auto adjust) {
        test::CertificateSpec spec;
        spec.commonName = name;
        spec.organizationalUnit = "TALV123456";
        spec.codeSigning = true;
        adjust(spec);
        const auto identity = test::makeIdentity(spec, intermediate_);
        const auto bundle = test::makeBundle(dir / "assess" / name, "Talvermin IDE.app");
        test::sealBundle(bundle, test::writeSigningFiles(dir.path(), name, identity, intermediate_));
        return bundle;
    };
    const auto stranger = test::makeIdentity(test::certificateAuthority("Stranger Root"));
    const auto adhoc = test::makeBundle(dir / "assess/adhoc", "Talvermin IDE.app");
    test::sealBundle(adhoc, std::nullopt);
    struct Case {
        std::string name;
        fs::path bundle;
        const test::Identity* anchor;
        std::string reason;
    };
    const Case cases[] = {
        {"unknown root", signedBundle("Unknown.app"), &stranger, "not trusted"},
        {"no anchors", signedBundle("NoAnchors.app"), nullptr, "no trust anchors"},
        {"not for code signing", signerWith("tls", [](auto& s) { s.codeSigning = false; }), root_, "not made for code signing"},
        {"expired", signerWith("expired", [](auto& s) { s.validFromSeconds = -7200; s.validUntilSeconds = -3600; }), root_,
         "certificate has expired"},
        {"not yet valid", signerWith("future", [](auto& s) { s.validFromSeconds = 3600; }), root_, "not yet valid"},
        {"ad hoc", adhoc, root_, "ad hoc"},
        {"unsigned", test::makeBundle(dir / "assess/unsigned", "A.app"), root_, "not signed at all"},
    };
    for (const auto& c : cases) {
        const auto result = assess(c.bundle, c.anchor);
        EXPECT_EQ(result.exitStatus, 3) << c.name;
        EXPECT_TRUE(result.stderrBytes.starts_with(c.bundle.string() + ": rejected\n")) << result.stderrBytes;
        EXPECT_NE(result.stderrBytes.find(c.reason), std::string::npos) << c.name << ": " << result.stderrBytes;
    }
}

TEST(Helpers, UsageErrorsExitWithTwo) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"ditto", {}}, {"ditto", {"-x", "a", "b"}}, {"codesign", {"--verify"}}, {"codesign", {"-dv", "x"}},
        {"codesign", {"--sign", "cert.pem", "x"}}, {"spctl", {"--assess", "x"}}, {"xattr", {"-d", "n", "p"}},
    };
    for (const auto& [tool, arguments] : cases) EXPECT_EQ(test::runHelper(tool, arguments).exitStatus, 2) << tool;
}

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

namespace {

// A chain of `levels` folders named with `nameLength` letters below `top`, each holding a file,
// every item tagged with the attribute. Made through open folders, so it may go deeper than one
// path can reach. Returns false where user attributes cannot be set.
bool makeTaggedChain(const fs::path& top, int levels, std::size_t nameLength, const char* attribute) {
    fs::create_directories(top);
    FileDescriptor folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    for (int level = 0;; ++level) {
        const FileDescriptor file(::openat(folder.get(), "f", O_WRONLY | O_CREAT | O_EXCL, 0644));
        for (const int item : {folder.get(), file.get()}) {
            if (item < 0 || ::fsetxattr(item, attribute, "0081", 4, 0) != 0) return false;
        }
        if (level == levels) return true;
        const std::string name(nameLength, static_cast<char>('a' + level % 26));
        if (::mkdirat(folder.get(), name.c_str(), 0755) != 0) return false;
        folder = FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    }
}

// How many items of such a chain still carry the attribute.
int taggedInChain(const fs::path& top, int levels, std::size_t nameLength, const char* attribute) {
    FileDescriptor folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY));
    int tagged = 0;
    char value[16];
    for (int level = 0; folder; ++level) {
        const FileDescriptor file(::openat(folder.get(), "f", O_RDONLY));
        for (const int item : {folder.get(), file.get()}) tagged += ::fgetxattr(item, attribute, value, sizeof value) >= 0;
        if (level == levels) break;
        const std::string name(nameLength, static_cast<char>('a' + level % 26));
        folder = FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    }
    return tagged;
}

} // namespace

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
        if (!makeTaggedChain(top, 30, 200, attribute)) GTEST_SKIP() << "no user extended attributes here";
        const auto result = test::runHelper("xattr", {"-dr", "com.apple.quarantine", top.string()});
        EXPECT_TRUE(result.exitedWithZero) << result.stderrBytes;
        EXPECT_EQ(taggedInChain(top, 30, 200, attribute), 0);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "without /proc needs root for a mount namespace";
#ifdef TALVERMIN_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' runtime cannot work without /proc";
#endif
    {
        SCOPED_TRACE("without /proc");
        const auto top = dir / "Plain.app";
        ASSERT_TRUE(makeTaggedChain(top, 4, 8, attribute));
        const auto result = runAndCollect("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                                      "umount -l /proc && exec \"$0\" -dr com.apple.quarantine \"$1\"", xattr, top.string()},
                                          {}, false);
        EXPECT_TRUE(result.exitedWithZero) << result.stderrBytes;
        EXPECT_EQ(taggedInChain(top, 4, 8, attribute), 0);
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

// Removes a chain made by makeTaggedChain, however deep, as far as it was made: each folder's
// subfolder is moved up beside the top before the folder goes, so that no path grows long.
void removeChain(const fs::path& top, std::size_t nameLength) {
    std::error_code error;
    auto current = top;
    for (int level = 0;; ++level) {
        fs::remove(current / "f", error);
        const auto below = current / std::string(nameLength, static_cast<char>('a' + level % 26));
        const auto lifted = top.parent_path() / ("lifted" + std::to_string(level % 2));
        const bool deeper = fs::is_directory(fs::symlink_status(below, error));
        if (deeper) fs::rename(below, lifted, error);
        fs::remove(current, error);
        if (!deeper || error) return; // the end of the chain
        current = lifted;
    }
}

// No helper walks a tree by a call per level, however deep it goes: an entry nested 32,766
// folders deep (the longest name a zip can hold) is refused before any of its folders is
// made; a tree 40,000 folders deep, made through open folders (no path reaches that far), is
// cleared of its attribute by xattr, and refused with a reason by codesign and spctl, whose
// walk looks at items by their path below a depth.
TEST(Helpers, NoWalkRunsOutOfStackHoweverDeepTheTree) {
    TempDir dir;
    const auto made = runAndCollect("/usr/bin/python3",
                                    {"-c", "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr('a/' * 32766 + 'f', b'deep')",
                                     (dir / "deep.zip").string()},
                                    {}, false);
    ASSERT_TRUE(made.exitedWithZero) << made.stderrBytes;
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
        ~Cleanup() { removeChain(top, 2); } // the temporary folder's own removal goes by paths
    } cleanup{top};
    if (!makeTaggedChain(top, levels, 2, attribute)) GTEST_SKIP() << "no user extended attributes here";
    const auto cleared = test::runHelper("xattr", {"-dr", "com.apple.quarantine", bundle.string()});
    EXPECT_TRUE(cleared.exitedWithZero) << cleared.stderrBytes.substr(0, 500);
    EXPECT_EQ(taggedInChain(top, levels, 2, attribute), 0);
    for (const auto& [helper, arguments] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"codesign", {"--verify", "--deep", "--strict", bundle.string()}},
             {"spctl", {"--assess", "--type", "execute", "--verbose=2", bundle.string()}}}) {
        const auto checked = test::runHelper(helper, arguments);
        EXPECT_TRUE(checked.exitStatus == 1 || checked.exitStatus == 3) << helper << ": " << checked.stderrBytes.substr(0, 500);
        EXPECT_NE(checked.stderrBytes.find("File name too long"), std::string::npos) << helper << ": " << checked.stderrBytes.substr(0, 500);
    }
}
