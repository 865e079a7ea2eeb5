#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <random>

#include "certificates.hpp"
#include "https_server.hpp"
#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/net/download_controller.hpp"
#include "talvermin/net/fetch.hpp"
#include "talvermin/net/transfer_error.hpp"
#include "talvermin/pipeline/pipeline_display.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "temp_dir.hpp"
#include "timing.hpp"

using namespace talvermin;
using namespace std::chrono_literals;
using talvermin::test::HttpsServer;
using talvermin::test::TempDir;

namespace {

std::string randomBody(std::size_t size) {
    std::mt19937 random(3);
    std::string body(size, '\0');
    for (auto& c : body) c = static_cast<char>(random());
    return body;
}

// Records what a download reports, in order, and lets the test wait for the result.
class Recorder {
public:
    DownloadController::ProgressCallback progress() {
        return [this](std::int64_t written, std::int64_t expected) {
            std::lock_guard lock(mutex_);
            events_.push_back({written, expected});
            if (completions_ > 0) progressAfterCompletion_ = true;
            progressed_.notify_all();
        };
    }
    DownloadController::CompletionCallback completion() {
        return [this](DownloadResult result) {
            std::lock_guard lock(mutex_);
            ++completions_;
            result_ = std::move(result);
            callbackThread_ = std::this_thread::get_id();
            done_.notify_all();
        };
    }
    DownloadResult wait() {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, 30s, [&] { return completions_ > 0; })) throw std::runtime_error("no completion");
        return result_;
    }
    void waitForProgress() {
        std::unique_lock lock(mutex_);
        progressed_.wait_for(lock, 30s, [&] { return !events_.empty(); });
    }
    int completions() {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool progressAfterCompletion() {
        std::lock_guard lock(mutex_);
        return progressAfterCompletion_;
    }
    std::thread::id callbackThread() {
        std::lock_guard lock(mutex_);
        return callbackThread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_, progressed_;
    std::vector<std::pair<std::int64_t, std::int64_t>> events_;
    int completions_ = 0;
    bool progressAfterCompletion_ = false;
    DownloadResult result_;
    std::thread::id callbackThread_;
};

template <typename Error>
const Error* errorAs(const DownloadResult& result, std::optional<Error>& storage) {
    try {
        if (result.error) std::rethrow_exception(result.error);
    } catch (const Error& error) {
        storage = error;
        return &*storage;
    } catch (...) {
    }
    return nullptr;
}

std::string errorMessage(const DownloadResult& result) {
    return result.error ? talvermin::errorMessage(result.error) : std::string();
}

class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        authority_ = new test::Identity(test::makeIdentity(test::certificateAuthority("Test Root")));
        serverIdentity_ = new test::Identity(test::makeIdentity(test::loopbackServer(), authority_));
    }
    static void TearDownTestSuite() {
        delete serverIdentity_;
        delete authority_;
    }

    void SetUp() override {
        authority_->writeCertificate(dir / "ca.pem");
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        auto& routes = server.routes();
        routes.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            response.set_content("body of " + std::string(request.matches[1]), "text/plain");
        });
        routes.Get("/redirect-500", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/status/500");
        });
        routes.Get("/redirect-http", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/status/200");
        });
        routes.Get("/file", [this](const httplib::Request& request, httplib::Response& response) {
            lastCacheControl = request.get_header_value("Cache-Control");
            response.set_content(body, "application/zip");
        });
        routes.Get("/no-length", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/zip", [this](size_t offset, httplib::DataSink& sink) {
                const std::size_t piece = std::min<std::size_t>(64 * 1024, body.size() - offset);
                sink.write(body.data() + offset, piece);
                if (offset + piece == body.size()) sink.done();
                return true;
            });
        });
        // Endless slow body, for cancelling in the middle.
        routes.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
            ++slowRequests;
            response.set_content_provider(1LL << 30, "application/zip",
                                          [this](size_t, size_t, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(20ms);
                                              return !stopping.load() && sink.write(body.data(), 16 * 1024);
                                          });
        });
        // Headers, then silence.
        routes.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/zip", [this](size_t, httplib::DataSink&) {
                for (int i = 0; i < 100 && !stopping.load(); ++i) std::this_thread::sleep_for(50ms);
                return false;
            });
        });
        // Announces the whole body, sends half, hangs up.
        routes.Get("/drop", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(body.size(), "application/zip",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset >= body.size() / 2) return false;
                                              return sink.write(body.data() + offset, body.size() / 2);
                                          });
        });
        server.start();
    }

    void TearDown() override {
        stopping = true;
        server.stop();
        ::unsetenv("SSL_CERT_FILE");
    }

    std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (entry.path().filename() != "ca.pem") names.push_back(entry.path().filename().string());
        }
        return names;
    }

    DownloadResult download(const std::string& path, Recorder& recorder, DownloadController::Options options = {}) {
        DownloadController controller(options);
        controller.download(*Url::parse(server.url(path)), dir / "archive.zip", recorder.progress(),
                            recorder.completion());
        return recorder.wait();
    }

    static test::Identity* authority_;
    static test::Identity* serverIdentity_;
    TempDir dir;
    HttpsServer server{*serverIdentity_};
    std::string body = randomBody(3 * 1024 * 1024 + 17);
    std::string lastCacheControl;
    std::atomic<bool> stopping{false};
    std::atomic<int> slowRequests{0};
};

test::Identity* Download::authority_ = nullptr;
test::Identity* Download::serverIdentity_ = nullptr;

TEST_F(Download, FinalStatusDecides) {
    for (int status : {200, 204, 299, 300, 404, 503}) {
        Recorder recorder;
        const auto result = download("/status/" + std::to_string(status), recorder);
        if (status < 300) {
            ASSERT_TRUE(result.succeeded()) << status << ": " << errorMessage(result);
            EXPECT_EQ(*result.location, dir / "archive.zip");
            EXPECT_EQ(test::readFile(dir / "archive.zip"), status == 204 ? "" : "body of " + std::to_string(status));
            std::filesystem::remove(dir / "archive.zip");
        } else {
            std::optional<InstallerStepError> error;
            ASSERT_TRUE(errorAs(result, error)) << status << ": " << errorMessage(result);
            const auto url = server.url("/status/" + std::to_string(status));
            EXPECT_EQ(*error, InstallerStepError::httpError(status, url));
            EXPECT_EQ(error->what(), "Download server returned HTTP " + std::to_string(status) + " for " + url + ".");
        }
        EXPECT_TRUE(folderEntries().empty()) << status;
        EXPECT_EQ(recorder.completions(), 1);
    }
}

TEST_F(Download, RedirectToAFailureReportsTheRequestedURL) {
    Recorder recorder;
    std::optional<InstallerStepError> error;
    ASSERT_TRUE(errorAs(download("/redirect-500", recorder), error));
    EXPECT_EQ(*error, InstallerStepError::httpError(500, server.url("/redirect-500")));
}

TEST_F(Download, RedirectToPlainHttpIsRefused) {
    Recorder recorder;
    std::optional<TransferError> error;
    ASSERT_TRUE(errorAs(download("/redirect-http", recorder), error)) << errorMessage(recorder.wait());
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(Download, StreamsTheBodyWithProgressAndReplacesTheDestination) {
    for (bool folderInTheWay : {false, true}) {
        std::filesystem::remove_all(dir / "archive.zip");
        if (folderInTheWay) test::writeFile(dir / "archive.zip/inner", "old");
        else test::writeFile(dir / "archive.zip", "old content");
        Recorder recorder;
        const auto result = download("/file", recorder);
        ASSERT_TRUE(result.succeeded()) << errorMessage(result);
        EXPECT_EQ(test::readFile(dir / "archive.zip"), body);
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"archive.zip"});
        EXPECT_EQ(lastCacheControl, "no-cache");

        const auto events = recorder.events();
        ASSERT_FALSE(events.empty());
        std::int64_t previous = 0;
        for (const auto& [written, expected] : events) {
            EXPECT_GT(written, previous);
            EXPECT_EQ(expected, static_cast<std::int64_t>(body.size()));
            previous = written;
        }
        EXPECT_EQ(previous, static_cast<std::int64_t>(body.size()));
        EXPECT_NE(recorder.callbackThread(), std::this_thread::get_id());
        EXPECT_EQ(recorder.completions(), 1);
    }
}

TEST_F(Download, HashesTheBodyWhenAsked) {
    Recorder plain, hashed;
    EXPECT_EQ(download("/file", plain).sha512Base64, "");
    const auto result = download("/no-length", hashed, {.computeSHA512 = true});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.sha512Base64, ManifestParser::computeSHA512Base64(dir / "archive.zip"));
}

TEST_F(Download, UnknownLengthIsReportedAsMinusOne) {
    Recorder recorder;
    ASSERT_TRUE(download("/no-length", recorder).succeeded());
    EXPECT_EQ(test::readFile(dir / "archive.zip"), body);
    for (const auto& event : recorder.events()) EXPECT_EQ(event.second, -1);
}

TEST_F(Download, MissingDestinationFolderIsAFileError) {
    Recorder recorder;
    DownloadController controller;
    controller.download(*Url::parse(server.url("/file")), dir / "missing/archive.zip", recorder.progress(),
                        recorder.completion());
    std::optional<std::system_error> error;
    ASSERT_TRUE(errorAs(recorder.wait(), error));
    EXPECT_EQ(error->code(), std::errc::no_such_file_or_directory);
}

TEST_F(Download, CancelInTheMiddleDeliversOneCancellation) {
    Recorder recorder;
    DownloadController controller;
    controller.download(*Url::parse(server.url("/slow")), dir / "archive.zip", recorder.progress(),
                        recorder.completion());
    recorder.waitForProgress();
    const auto start = std::chrono::steady_clock::now();
    controller.cancel();
    const auto result = recorder.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    std::optional<InstallerStepError> error;
    ASSERT_TRUE(errorAs(result, error)) << errorMessage(result);
    EXPECT_EQ(*error, InstallerStepError::userCancelled());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.completions(), 1);
    EXPECT_FALSE(recorder.progressAfterCompletion());
    EXPECT_TRUE(folderEntries().empty());
    controller.cancel();
    EXPECT_EQ(recorder.completions(), 1);
}

// A cancel that lands while download() is still setting the transfer up (it found nothing to
// stop yet) is not lost: the download ends at once, without a request.
TEST_F(Download, CancelBeforeTheTransferExistsIsKept) {
    Recorder recorder;
    DownloadController controller;
    controller.setBeforeTransferStarts([&controller] { controller.cancel(); });
    const auto start = std::chrono::steady_clock::now();
    controller.download(*Url::parse(server.url("/slow")), dir / "archive.zip", recorder.progress(),
                        recorder.completion());
    const auto result = recorder.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    std::optional<InstallerStepError> error;
    ASSERT_TRUE(errorAs(result, error)) << errorMessage(result);
    EXPECT_EQ(*error, InstallerStepError::userCancelled());
    EXPECT_EQ(slowRequests.load(), 0);
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(Download, CancelAfterDeliveryChangesNothing) {
    Recorder recorder;
    DownloadController controller;
    controller.download(*Url::parse(server.url("/file")), dir / "archive.zip", recorder.progress(),
                        recorder.completion());
    ASSERT_TRUE(recorder.wait().succeeded());
    const auto events = recorder.events().size();
    controller.cancel();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.completions(), 1);
    EXPECT_EQ(recorder.events().size(), events);
    EXPECT_EQ(test::readFile(dir / "archive.zip"), body);
}

TEST_F(Download, StalledServerHitsTheIdleTimeout) {
    Recorder recorder;
    const auto start = std::chrono::steady_clock::now();
    std::optional<TransferError> error;
    ASSERT_TRUE(errorAs(download("/stall", recorder, {1s, 60s}), error)) << errorMessage(recorder.wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(error->curlCode(), 28) << error->what(); // CURLE_OPERATION_TIMEDOUT
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(Download, ResourceTimeoutBoundsTheWholeTransfer) {
    Recorder recorder;
    std::optional<TransferError> error;
    ASSERT_TRUE(errorAs(download("/slow", recorder, {60s, 1s}), error)) << errorMessage(recorder.wait());
    EXPECT_FALSE(recorder.events().empty());
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(Download, ConnectionDroppedMidBodyLeavesNothing) {
    Recorder recorder;
    std::optional<TransferError> error;
    ASSERT_TRUE(errorAs(download("/drop", recorder), error)) << errorMessage(recorder.wait());
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(Download, UntrustedOrMismatchedCertificateIsRefused) {
    // Host name mismatch: the certificate names localhost and 127.0.0.1 only.
    {
        Recorder recorder;
        DownloadController controller;
        controller.download(*Url::parse(server.url("/file", "127.0.0.2")), dir / "archive.zip", recorder.progress(),
                            recorder.completion());
        std::optional<TransferError> error;
        EXPECT_TRUE(errorAs(recorder.wait(), error));
    }
    // A CA bundle that does not hold the server's root.
    const auto stranger = test::makeIdentity(test::certificateAuthority("Stranger"));
    stranger.writeCertificate(dir / "ca.pem");
    Recorder recorder;
    std::optional<TransferError> error;
    ASSERT_TRUE(errorAs(download("/file", recorder), error));
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(folderEntries(), std::vector<std::string>{});
}

TEST_F(Download, FetchReturnsBodyAndStatus) {
    const auto ok = fetchDataSync(*Url::parse(server.url("/file")));
    EXPECT_EQ(ok.statusCode, 200);
    EXPECT_EQ(ok.body, body);
    EXPECT_EQ(lastCacheControl, "no-cache");
    const auto missing = fetchDataSync(*Url::parse(server.url("/status/404")));
    EXPECT_EQ(missing.statusCode, 404);
    EXPECT_THROW(fetchDataSync(*Url::parse(server.url("/stall")), {}, 1s), TransferError);
}

TEST_F(Download, FetchStopsWhenAsked) {
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        fetchDataSync(*Url::parse(server.url("/stall")), stop.get_token());
        ADD_FAILURE() << "no error";
    } catch (const InstallerStepError& error) {
        EXPECT_EQ(error, InstallerStepError::userCancelled());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor);
    canceller.join();
}

} // namespace
