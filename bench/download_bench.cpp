// Download throughput of DownloadController, hashing the body with SHA-512 as the installer
// does, against the curl command-line tool on the same HTTPS server, in alternating runs; then
// our peak RSS after a small and a large file.
// Usage: download_bench SMALL_URL LARGE_URL SIZE_MiB CA_FILE [rounds]   (scripts/bench.sh download)
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "bench_util.hpp"
#include "talvermin/net/download_controller.hpp"
#include "talvermin/pipeline/install_session.hpp"

namespace {

// Times one complete download. The clock starts before the controller is built and stops after its
// scope closes, so setting up and joining the transfer thread both count. The caller blocks until
// the completion callback has filled `result`. Any failure ends the process, so a returned time
// always belongs to a finished download.
double downloadOnce(const std::string& url, const std::filesystem::path& destination) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<talvermin::DownloadResult> result;
    std::int64_t reports = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        // The callbacks use the locals above by reference, so those are declared outside this
        // scope: the controller's destructor waits for its thread before they go away.
        talvermin::DownloadController controller(talvermin::PipelineOptions{}.download); // as the installer runs it
        controller.download(*talvermin::Url::parse(url), destination, [&](std::int64_t, std::int64_t) { ++reports; },
                            [&](talvermin::DownloadResult r) {
                                // Runs on the transfer thread, while the waiting thread tests
                                // `result` under the same mutex.
                                std::lock_guard lock(mutex);
                                result = std::move(r);
                                done.notify_all();
                            });
        std::unique_lock lock(mutex);
        // The predicate covers a completion that arrives before this wait begins, as well as
        // spurious wake-ups.
        done.wait(lock, [&] { return result.has_value(); });
    }
    const double elapsed = bench::secondsSince(start);
    // A SHA-512 digest is 64 bytes, which base64 writes as 22 groups of four characters, 88 in
    // all. Another length means the timed run did not include the hashing.
    if (!result->succeeded() || result->sha512Base64.size() != 88) {
        if (result->succeeded()) {
            std::fprintf(stderr, "no SHA-512 of the body\n");
            std::exit(1);
        }
        try {
            std::rethrow_exception(result->error);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "download failed: %s\n", error.what());
        }
        std::exit(1);
    }
    return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: download_bench SMALL_URL LARGE_URL SIZE_MiB CA_FILE [rounds]\n");
        return 2;
    }
    const std::string smallUrl = argv[1], largeUrl = argv[2], caFile = argv[4];
    const double sizeMiB = std::atof(argv[3]);
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 5;
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path target = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "talvermin-download-bench.zip";

    // The small file must come first: peak RSS is a high-water mark of the process and never falls
    // again.
    downloadOnce(smallUrl, target);
    const double rssSmall = bench::peakRssMiB();
    downloadOnce(largeUrl, target); // warm-up: page cache on the server side
    std::vector<double> ours, curl;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(downloadOnce(largeUrl, target));
        // With -f, curl exits with an error on an HTTP failure status, so the time of an error
        // page is not taken for a download.
        const double theirs = bench::timeCommand({"curl", "-s", "-f", "--cacert", caFile, "-o", target.string(), largeUrl});
        if (theirs < 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curl.push_back(theirs);
        std::printf("round %d: ours %.3f s, curl %.3f s\n", i + 1, ours.back(), curl.back());
    }
    std::filesystem::remove(target);
    const double rssLarge = bench::peakRssMiB();
    const double ourMedian = bench::median(ours), curlMedian = bench::median(curl);
    std::printf("ours %.0f MiB/s, curl %.0f MiB/s (medians of %d)\n", sizeMiB / ourMedian, sizeMiB / curlMedian, rounds);
    std::printf("peak RSS after the small file %.1f MiB, after %.0f MiB %.1f MiB\n", rssSmall, sizeMiB, rssLarge);
    // Both sides fetch the same size, so the throughput ratio is the inverse ratio of the times:
    // curl 1.94 s against ours 2.00 s gives 0.970.
    std::printf("throughput ratio %.3f (goal >= 0.97), peak RSS %.1f MiB\n", curlMedian / ourMedian, rssLarge);
    return 0;
}
