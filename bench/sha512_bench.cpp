// SHA-512 throughput of computeSHA512Base64 against `openssl dgst -sha512` on the same file,
// in alternating runs, and our peak RSS after hashing a small and then a large file.
// Usage: sha512_bench [size-in-MiB] [rounds]
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>

#include "bench_util.hpp"
#include "talvermin/manifest/manifest_parser.hpp"

namespace {

// Fills the file one MiB at a time from a generator with a fixed seed, so the same size gives the
// same bytes in each run. An existing file is overwritten.
void writeRandomFile(const std::filesystem::path& path, std::size_t mebibytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::perror("fopen");
        std::exit(1);
    }
    std::mt19937_64 random(1);
    // 1048576 / 8 = 131072 words, which make one block of exactly 1 MiB.
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    for (std::size_t i = 0; i < mebibytes; ++i) {
        for (auto& word : block) word = random();
        std::fwrite(block.data(), sizeof(std::uint64_t), block.size(), out);
    }
    std::fclose(out);
}

// Times the hashing of the whole file, opening and reading included. The length check comes after
// the clock has stopped; 88 characters is the base64 form of a 64-byte digest.
double timeOurs(const std::filesystem::path& file) {
    const auto start = std::chrono::steady_clock::now();
    const auto digest = talvermin::ManifestParser::computeSHA512Base64(file);
    const double elapsed = bench::secondsSince(start);
    if (digest.size() != 88) std::exit(1);
    return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    const std::filesystem::path dir = tmp && *tmp ? tmp : "/tmp";
    const auto small = dir / "talvermin-sha512-bench-small.bin";
    const auto large = dir / "talvermin-sha512-bench-large.bin";

    // The small file is hashed and its peak read before the large one is touched, since the peak
    // can only rise. The size 16 is repeated as text in the report below.
    writeRandomFile(small, 16);
    timeOurs(small);
    const double rssSmall = bench::peakRssMiB();

    writeRandomFile(large, sizeMiB);
    timeOurs(large); // warm the page cache for both contenders
    std::vector<double> ours, openssl;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(timeOurs(large));
        // This time covers the start and exit of the openssl process too, while ours is a call
        // within this process.
        const double theirs = bench::timeCommand({"openssl", "dgst", "-sha512", large.string()});
        if (theirs < 0) {
            std::fprintf(stderr, "openssl dgst failed\n");
            return 1;
        }
        openssl.push_back(theirs);
        std::printf("round %d: ours %.3f s, openssl %.3f s\n", i + 1, ours.back(), openssl.back());
    }
    // Covers this process only; the memory of the openssl children is not in it.
    const double rssLarge = bench::peakRssMiB();
    std::filesystem::remove(small);
    std::filesystem::remove(large);

    const double mib = static_cast<double>(sizeMiB);
    const double ourMedian = bench::median(ours), opensslMedian = bench::median(openssl);
    std::printf("ours %.0f MiB/s, openssl %.0f MiB/s (medians of %d)\n", mib / ourMedian, mib / opensslMedian, rounds);
    std::printf("peak RSS after 16 MiB %.1f MiB, after %zu MiB %.1f MiB\n", rssSmall, sizeMiB, rssLarge);
    // Times are inverted to compare throughput: openssl 1.90 s against ours 2.00 s gives 0.950,
    // just at the goal.
    std::printf("throughput ratio %.3f (goal >= 0.95), peak RSS %.1f MiB\n", opensslMedian / ourMedian, rssLarge);
    return 0;
}
