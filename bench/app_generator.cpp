// Fills an application bundle with the shape of a real IDE: FILES files of TOTAL_MiB together,
// sizes skewed (many small files, a few large ones), every other file compressible text and
// the rest random bytes, nested folders, and frameworks in the versioned layout with their
// links (Versions/Current -> A). Prints the framework folders, one a line, for sealing.
// Usage: app_generator APP FILES TOTAL_MiB [SEED]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Text that deflates about four to one, like source, XML and property files.
std::string compressibleBlock(std::mt19937_64& random) {
    static const char* const words[] = {"class",  "public", "return", "import", "static", "value",  "string",
                                        "final",  "this",   "null",   "true",   "false",  "kotlin", "plugin",
                                        "<key>",  "</key>", "int",    "void",   "= new",  "if (",   "} else {"};
    std::string block;
    block.reserve(1 << 20);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    while (block.size() < (1u << 20)) {
        block += words[pick(random)];
        block += pick(random) % 7 == 0 ? '\n' : ' ';
        if (pick(random) % 5 == 0) block += std::to_string(random() % 100000);
    }
    block.resize(1 << 20);
    return block;
}

void writeFile(const fs::path& path, std::uint64_t size, bool compressible, const std::string& text,
               std::mt19937_64& random, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::vector<std::uint64_t> noise(1 << 17);
    const std::size_t offset = random() % (text.size() / 2);
    while (size > 0) {
        const char* data;
        std::size_t chunk;
        if (compressible) {
            chunk = std::min<std::uint64_t>(size, text.size() - offset);
            data = text.data() + offset;
        } else {
            for (auto& word : noise) word = random();
            chunk = std::min<std::uint64_t>(size, noise.size() * sizeof(std::uint64_t));
            data = reinterpret_cast<const char*>(noise.data());
        }
        if (::write(fd, data, chunk) != static_cast<ssize_t>(chunk)) {
            std::perror(path.c_str());
            std::exit(1);
        }
        size -= chunk;
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: app_generator APP FILES TOTAL_MiB [SEED]\n");
        return 2;
    }
    const fs::path app = argv[1];
    const std::size_t files = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t total = std::strtoull(argv[3], nullptr, 10) << 20;
    std::mt19937_64 random(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 12);
    const auto text = compressibleBlock(random);

    // Sizes: log-normal, scaled to the total; no file above an eighth of it.
    std::lognormal_distribution<double> skew(8.5, 2.2);
    const std::size_t frameworks = std::max<std::size_t>(1, files / 500);
    const std::size_t loose = files > frameworks ? files - frameworks : 0; // besides the framework binaries
    std::vector<double> weights(loose);
    for (auto& w : weights) w = skew(random);
    double sum = 0;
    for (auto w : weights) sum += w;
    std::vector<std::uint64_t> sizes(loose);
    for (std::size_t i = 0; i < loose; ++i) {
        sizes[i] = std::min<std::uint64_t>(static_cast<std::uint64_t>(weights[i] / sum * static_cast<double>(total)),
                                           total / 8);
    }

    // Frameworks hold about a third of the files, one per 500 files.
    std::vector<fs::path> frameworkFolders, otherFolders; // where files go
    const fs::path contents = app / "Contents";
    for (std::size_t f = 0; f < frameworks; ++f) {
        const std::string name = "Lib" + std::to_string(f);
        const auto framework = contents / "Frameworks" / (name + ".framework");
        const auto version = framework / "Versions/A";
        fs::create_directories(version / "Resources");
        fs::create_symlink("A", framework / "Versions/Current");
        fs::create_symlink("Versions/Current/" + name, framework / name);
        fs::create_symlink("Versions/Current/Resources", framework / "Resources");
        writeFile(version / name, 64 << 10, false, text, random, 0755);
        std::printf("%s\n", framework.c_str());
        frameworkFolders.push_back(version / "Resources");
    }
    for (const char* area : {"Resources/lib", "Resources/plugins", "Resources/jbr/lib", "PlugIns"}) {
        otherFolders.push_back(contents / area);
    }
    // Nested folders: each a child of an earlier one, about three files to a folder.
    auto side = [&](std::uint64_t draw) -> std::vector<fs::path>& {
        return draw % 3 == 0 ? frameworkFolders : otherFolders;
    };
    while (frameworkFolders.size() + otherFolders.size() < loose / 3) {
        auto& folders = side(random());
        folders.push_back(folders[random() % folders.size()] /
                          ("d" + std::to_string(frameworkFolders.size() + otherFolders.size())));
    }
    std::vector<fs::path> folders = frameworkFolders;
    folders.insert(folders.end(), otherFolders.begin(), otherFolders.end());
    for (const auto& folder : folders) fs::create_directories(folder);
    for (std::size_t i = 0; i < loose; ++i) {
        const auto& all = side(random());
        const auto& folder = all[random() % all.size()];
        const bool executable = random() % 20 == 0;
        writeFile(folder / ("f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt")), sizes[i], i % 2 == 0, text, random,
                  executable ? 0755 : 0644);
    }
    return 0;
}
