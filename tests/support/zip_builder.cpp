#include "zip_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace talvermin::test {

ZipBuilder& ZipBuilder::file(std::string name, std::string content, unsigned mode) {
    entries_.push_back({Entry::Kind::file, std::move(name), std::move(content), mode});
    return *this;
}

ZipBuilder& ZipBuilder::folder(std::string name, unsigned mode) {
    entries_.push_back({Entry::Kind::folder, std::move(name), {}, mode});
    return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
    entries_.push_back({Entry::Kind::symlink, std::move(name), std::move(target), 0777});
    return *this;
}

ZipBuilder& ZipBuilder::tree(const fs::path& root) {
    auto add = [&](const fs::path& path) {
        const auto name = path.lexically_relative(root.parent_path()).generic_string();
        const auto status = fs::symlink_status(path);
        const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
        if (fs::is_symlink(status)) {
            symlink(name, fs::read_symlink(path).string());
        } else if (fs::is_directory(status)) {
            folder(name + "/", mode);
        } else {
            std::ifstream in(path, std::ios::binary);
            file(name, std::string(std::istreambuf_iterator<char>(in), {}), mode);
        }
    };
    add(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
    return *this;
}

void ZipBuilder::write(const fs::path& zip) const {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(writer.get());
    if (archive_write_open_filename(writer.get(), zip.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error("cannot write " + zip.string());
    }
    for (const auto& item : entries_) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.kind) {
        case Entry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
            break;
        case Entry::Kind::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case Entry::Kind::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), item.content.c_str());
            break;
        }
        archive_entry_set_perm(entry.get(), item.mode);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("zip entry: ") + archive_error_string(writer.get()));
        }
        if (item.kind == Entry::Kind::file && !item.content.empty()) {
            archive_write_data(writer.get(), item.content.data(), item.content.size());
        }
    }
    archive_write_close(writer.get());
}

} // namespace talvermin::test
