// ditto -xk ARCHIVE DEST: unpacks a zip archive into DEST (created if missing).
// Keeps folders, files with their permission bits (never setuid, setgid or sticky) and
// symbolic links; skips __MACOSX/. An entry that is absolute, climbs with "..", repeats an
// earlier name, is of another kind, or would be written through a symbolic link fails the
// whole unpacking: nothing is ever written outside DEST.
#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

int fail(const std::string& reason) {
    std::fprintf(stderr, "ditto: %s\n", reason.c_str());
    return 1;
}

// The reason an entry name is refused, or an empty text.
std::string unsafeName(const std::string& name) {
    if (name.empty()) return "an entry has no name";
    if (name.front() == '/') return "absolute path in archive: " + name;
    if (name.find('\\') != std::string::npos) return "backslash in entry name: " + name;
    for (const auto& part : fs::path(name)) {
        if (part == "..") return "path climbs out of the destination: " + name;
    }
    return {};
}

std::string normalised(const std::string& name) {
    auto text = fs::path(name).lexically_normal().generic_string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-xk") != 0) {
        std::fprintf(stderr, "usage: ditto -xk ARCHIVE DEST\n");
        return 2;
    }
    const fs::path archivePath = fs::absolute(argv[2]);
    const fs::path destination = argv[3];

    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
        return fail(archivePath.string() + ": " + archive_error_string(reader.get()));
    }
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) return fail("cannot create " + destination.string() + ": " + error.message());
    // Entries are written relative to DEST, so that the secure-path checks see only their names.
    if (::chdir(destination.c_str()) != 0) return fail("cannot enter " + destination.string() + ": " + std::strerror(errno));

    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);

    std::set<std::string> files, folders;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return fail(std::string("corrupt archive: ") + archive_error_string(reader.get()));
        }
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        if (name == "__MACOSX" || name.starts_with("__MACOSX/")) continue;
        if (auto reason = unsafeName(name); !reason.empty()) return fail(reason);
        if (archive_entry_hardlink(entry) != nullptr) return fail("hard links are not supported: " + name);

        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return fail("unsupported entry type: " + name);
        const auto key = normalised(name);
        if (key.empty() || key == ".") {
            if (type == AE_IFDIR) continue; // the destination itself
            return fail("an entry has no name");
        }
        // A folder may be named again (zip writers list it implicitly and explicitly); any
        // other repeated name would replace what an earlier entry wrote.
        if (type == AE_IFDIR ? files.contains(key) : (files.contains(key) || folders.contains(key))) {
            return fail("duplicate entry: " + name);
        }
        (type == AE_IFDIR ? folders : files).insert(key);

        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return fail(name + ": " + archive_error_string(writer.get()));
        }
        if (type == AE_IFREG && archive_entry_size(entry) != 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) return fail(name + ": corrupt data: " + archive_error_string(reader.get()));
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return fail(name + ": " + archive_error_string(writer.get()));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return fail(name + ": " + archive_error_string(writer.get()));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return fail(std::string("cannot finish: ") + archive_error_string(writer.get()));
    }
    return 0;
}
