#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <random>
#include <regex>
#include <semaphore>

#include "certificates.hpp"
#include "child_process.hpp"
#include "https_server.hpp"
#include "loopback.hpp"
#include "talvermin/manifest/manifest_parser.hpp"
#include "talvermin/net/download_controller.hpp"
#include "talvermin/net/fetch.hpp"
#include "talvermin/net/transfer_error.hpp"
#include "talvermin/pipeline/pipeline_display.hpp"
#include "talvermin/system/file_digest.hpp"
#include "talvermin/system/installer_step_error.hpp"
#include "temp_dir.hpp"
#include "timing.hpp"
#include "tunnel_proxy.hpp"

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

// The options a test changes; the rest as the installer has them, with short pauses.
struct Changed {
    std::chrono::seconds idle{60}, resource{1800};
    bool computeSHA512 = false;
    std::optional<std::int64_t> expectedSize = std::nullopt;
    std::chrono::milliseconds reconnectPause{10};
};
DownloadController::Options options(Changed changed) {
    DownloadController::Options result;
    result.idle = changed.idle;
    result.resource = changed.resource;
    result.computeSHA512 = changed.computeSHA512;
    result.expectedSize = changed.expectedSize;
    result.reconnectPause = changed.reconnectPause;
    return result;
}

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
        // Also "mirror.test", a name that only the tests' own proxies resolve (to 127.0.0.1).
        auto serverCertificate = test::loopbackServer();
        serverCertificate.dnsNames.push_back("mirror.test");
        serverIdentity_ = new test::Identity(test::makeIdentity(serverCertificate, authority_));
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
        routes.Get("/redirect-to", [](const httplib::Request& request, httplib::Response& response) {
            response.set_redirect(request.get_param_value("url"));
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
        // A body with a validator whose first answer (or every answer, with `cutEveryAnswer`) ends
        // after `cutAt` bytes. Range is honoured unless `ignoresRange`; an If-Range that no longer
        // matches the ETag gets the whole current body, as it should.
        routes.Get("/resumable", [this](const httplib::Request& request, httplib::Response& response) {
            std::size_t number = 0;
            const std::string* content = nullptr;
            std::string etag;
            {
                std::lock_guard lock(seenMutex);
                seen.push_back({request.get_header_value("Range"), request.get_header_value("If-Range"),
                                request.get_header_value("User-Agent"), std::chrono::steady_clock::now()});
                number = seen.size();
                content = number > 1 && !changedBody.empty() ? &changedBody : &body;
                etag = number > 1 && !changedBody.empty() ? "\"v2\"" : "\"v1\"";
            }
            response.set_header("ETag", etag);
            if (ignoresRange || (request.has_header("If-Range") && request.get_header_value("If-Range") != etag)) {
                // The whole body: the server library would otherwise cut the asked range out of it.
                const_cast<httplib::Request&>(request).ranges.clear();
                response.status = 200;
            }
            const std::size_t cut = number == 1 || cutEveryAnswer ? cutAt : content->size();
            response.set_content_provider(content->size(), "application/zip",
                                          [content, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                              const std::size_t end = std::min(offset + length, cut);
                                              return offset < end && sink.write(content->data() + offset, end - offset);
                                          });
        });
        // Answers that end short in other ways. "short-length": a Content-Length of half the
        // body, honestly sent. "unasked-206": the first half as a 206 to a plain request, then the
        // rest as asked. "gzip-cut": compressed, the first answer cut half-way. "ignores-range-cut":
        // always the whole body with status 200, always cut at the half. "length-changes": cut at
        // the half, then the rest as part of a longer file.
        routes.Get(R"(/odd/([a-z0-9-]+))", [this](const httplib::Request& request, httplib::Response& response) {
            std::size_t number = 0;
            {
                std::lock_guard lock(seenMutex);
                seen.push_back({request.get_header_value("Range"), request.get_header_value("If-Range"),
                                request.get_header_value("User-Agent"), std::chrono::steady_clock::now()});
                number = seen.size();
            }
            const std::string mode = request.matches[1];
            const std::size_t half = body.size() / 2;
            // Each answer but the first is exactly what it says: the server library cuts no range
            // of its own. A request for more than the short body has gets 416 from the library.
            if (mode != "short-length") const_cast<httplib::Request&>(request).ranges.clear();
            if (mode == "short-length") {
                response.set_content(body.substr(0, half), "application/zip");
            } else if (mode == "unasked-206") {
                const std::size_t from = number == 1 ? 0 : half, to = number == 1 ? half : body.size();
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                                         std::to_string(body.size()));
                response.set_content(body.substr(from, to - from), "application/zip");
            } else if (mode == "length-changes" && number > 1) {
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(half) + "-" + std::to_string(body.size() - 1) +
                                                         "/" + std::to_string(body.size() + 7));
                response.set_content(body.substr(half), "application/zip");
            } else if (mode == "gzip-cut") {
                const auto compressed = std::make_shared<std::string>(test::gzipCompressed(body));
                const std::size_t cut = number == 1 ? compressed->size() / 2 : compressed->size();
                response.set_header("Content-Encoding", "gzip");
                response.set_content_provider(compressed->size(), "application/octet-stream",
                                              [compressed, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                                  const std::size_t end = std::min(offset + length, cut);
                                                  return offset < end && sink.write(compressed->data() + offset, end - offset);
                                              });
            } else {
                response.set_header("ETag", "\"v1\"");
                response.set_content_provider(body.size(), "application/zip",
                                              [this, half](size_t offset, size_t length, httplib::DataSink& sink) {
                                                  const std::size_t end = std::min(offset + length, half);
                                                  return offset < end && sink.write(body.data() + offset, end - offset);
                                              });
            }
        });
        // About 20 KB/s, resumable.
        routes.Get("/trickle", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(seenMutex);
                seen.push_back({request.get_header_value("Range"), request.get_header_value("If-Range"),
                                request.get_header_value("User-Agent"), std::chrono::steady_clock::now()});
            }
            response.set_header("Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT");
            response.set_content_provider(smallBody.size(), "application/zip",
                                          [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                              std::this_thread::sleep_for(100ms);
                                              return !stopping.load() &&
                                                     sink.write(smallBody.data() + offset, std::min<std::size_t>(length, 2000));
                                          });
        });
        // Busy (503 with `retryAfter`) the first time, then the body.
        routes.Get("/busy", [this](const httplib::Request& request, httplib::Response& response) {
            std::size_t number = 0;
            {
                std::lock_guard lock(seenMutex);
                seen.push_back({request.get_header_value("Range"), request.get_header_value("If-Range"),
                                request.get_header_value("User-Agent"), std::chrono::steady_clock::now()});
                number = seen.size();
            }
            if (number == 1) {
                response.status = 503;
                response.set_header("Retry-After", retryAfter);
                response.set_content("busy", "text/plain");
                return;
            }
            response.set_content(smallBody, "application/zip");
        });
        // Compressed whether the client asked for it or not, as some CDNs do.
        routes.Get("/gzip", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Encoding", "gzip");
            response.set_content(test::gzipCompressed(body), "application/octet-stream");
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

    DownloadResult download(const std::string& path, Recorder& recorder, DownloadController::Options options = ::options({})) {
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
    struct Seen {
        std::string range, ifRange, userAgent;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Seen> requestsSeen() {
        std::lock_guard lock(seenMutex);
        return seen;
    }
    std::mutex seenMutex;
    std::vector<Seen> seen;
    std::size_t cutAt = 0;
    bool cutEveryAnswer = false, ignoresRange = false;
    std::string changedBody; // from the second request on, when set
    std::string smallBody = randomBody(60 * 1000);
    std::string retryAfter;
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
    const auto result = download("/no-length", hashed, options({.computeSHA512 = true}));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.sha512Base64, ManifestParser::computeSHA512Base64(dir / "archive.zip"));
}

TEST_F(Download, StatusIsJudgedBeforeTheDestination) {
    for (int status : {404, 503}) {
        Recorder recorder;
        DownloadController controller;
        const auto url = server.url("/status/" + std::to_string(status));
        controller.download(*Url::parse(url), dir / "missing/archive.zip", recorder.progress(), recorder.completion());
        std::optional<InstallerStepError> error;
        ASSERT_TRUE(errorAs(recorder.wait(), error)) << status << ": " << errorMessage(recorder.wait());
        EXPECT_EQ(*error, InstallerStepError::httpError(status, url));
    }
}

// The body arrives decoded, and its encoded length is no measure of it: progress has no total.
TEST_F(Download, EncodedBodyIsDecoded) {
    Recorder recorder;
    const auto result = download("/gzip", recorder, options({.computeSHA512 = true}));
    ASSERT_TRUE(result.succeeded()) << errorMessage(result);
    EXPECT_EQ(test::readFile(dir / "archive.zip"), body);
    EXPECT_EQ(result.sha512Base64, ManifestParser::computeSHA512Base64(dir / "archive.zip"));
    ASSERT_FALSE(recorder.events().empty());
    for (const auto& event : recorder.events()) EXPECT_EQ(event.second, -1);
    EXPECT_EQ(recorder.events().back().first, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(fetchDataSync(*Url::parse(server.url("/gzip"))).body, body);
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
    ASSERT_TRUE(errorAs(download("/stall", recorder, options({.idle = 1s})), error)) << errorMessage(recorder.wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(error->curlCode(), 28) << error->what(); // CURLE_OPERATION_TIMEDOUT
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

// Each kind of transport failure, met for real on loopback, in a few plain words that name the
// server or the proxy; libcurl's account stays in the detail. Manifest fetch and download agree.
TEST_F(Download, TransportFailuresInPlainWords) {
    const auto stranger = test::makeIdentity(test::certificateAuthority("Stranger"));
    const TempDir elsewhere;
    stranger.writeCertificate(elsewhere / "stranger.pem");
    test::CertificateSpec otherName;
    otherName.commonName = "updates.example";
    otherName.dnsNames = {"updates.example"};
    const auto otherNameIdentity = test::makeIdentity(otherName, authority_);
    HttpsServer otherNameServer(otherNameIdentity);
    otherNameServer.routes().Get("/file", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("x", "text/plain");
    });
    otherNameServer.start();
    // Servers whose certificates are out of date, or not yet valid.
    auto serverWith = [&](test::CertificateSpec spec) {
        auto running = std::make_unique<HttpsServer>(test::makeIdentity(spec, authority_));
        running->routes().Get("/file", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("x", "text/plain");
        });
        running->start();
        return running;
    };
    auto expiredSpec = test::loopbackServer();
    expiredSpec.validFromSeconds = -7200;
    expiredSpec.validUntilSeconds = -3600;
    const auto expiredServer = serverWith(expiredSpec);
    auto futureSpec = test::loopbackServer();
    futureSpec.validFromSeconds = 3600;
    futureSpec.validUntilSeconds = 7200;
    const auto futureServer = serverWith(futureSpec);
    test::SilentListener silent;
    test::Tinyproxy proxy("installer", "secret");
    // Proxies that alone know mirror.test, the name of this same server.
    const std::map<std::string, std::string> mirrorHost = {{"mirror.test", "127.0.0.1"}};
    test::TunnelProxy tunnel(test::TunnelProxy::Protocol::httpConnect, mirrorHost);
    test::TunnelProxy socks(test::TunnelProxy::Protocol::socks5, mirrorHost);
    const int closed = test::closedLoopbackPort();
    const auto here = "127.0.0.1:" + std::to_string(server.port());
    const auto proxyAt = "127.0.0.1:" + std::to_string(proxy.port());
    const auto tunnelAt = "127.0.0.1:" + std::to_string(tunnel.port());
    const auto socksAt = "127.0.0.1:" + std::to_string(socks.port());
    const auto closedAt = "127.0.0.1:" + std::to_string(closed);
    const auto mirror = [&](const std::string& path) { return server.url(path, "mirror.test"); };

    struct Case {
        std::string name;
        std::string url;
        std::map<std::string, std::optional<std::string>> environment;
        std::string message; // empty: the transfer succeeds
        std::string detail;  // a part of libcurl's message
        std::chrono::seconds timeout = 30s;
    };
    const std::vector<Case> cases = {
        {"host not found", "https://nowhere.invalid/file", {}, "Cannot find the server nowhere.invalid.", "Could not resolve host"},
        {"nobody listening", "https://127.0.0.1:" + std::to_string(closed) + "/file", {},
         "Cannot connect to the server 127.0.0.1:" + std::to_string(closed) + ".", "Failed to connect"},
        {"no answer", "https://127.0.0.1:" + std::to_string(silent.port()) + "/file", {},
         "The connection to 127.0.0.1:" + std::to_string(silent.port()) + " timed out.", "timed out", 1s},
        {"connection lost", server.url("/drop"), {}, "The connection to " + here + " was lost.", "transfer closed"},
        {"untrusted certificate", server.url("/file"), {{"SSL_CERT_FILE", (elsewhere / "stranger.pem").string()}},
         "The certificate of " + here + " is issued by an authority that is not trusted.", "SSL certificate problem"},
        {"mismatched certificate", otherNameServer.url("/file"), {},
         "The certificate of 127.0.0.1:" + std::to_string(otherNameServer.port()) + " is for another name.", "subject name"},
        {"expired certificate", expiredServer->url("/file"), {},
         "The certificate of 127.0.0.1:" + std::to_string(expiredServer->port()) + " has expired.", "expired"},
        {"certificate not valid yet", futureServer->url("/file"), {},
         "The certificate of 127.0.0.1:" + std::to_string(futureServer->port()) +
             " is not valid yet (is this computer's clock right?).",
         "not yet valid"},
        {"certificates to trust unreadable", server.url("/file"), {{"SSL_CERT_FILE", (elsewhere / "missing.pem").string()}},
         "The certificates to trust cannot be read from " + (elsewhere / "missing.pem").string() + " (SSL_CERT_FILE).",
         "certificate file"},
        // A host name in Unicode is looked up in punycode, and named as it was written.
        {"a host name in Unicode", "https://b\u00FCcher.invalid/file", {}, "Cannot find the server b\u00FCcher.invalid.",
         "xn--bcher-kva.invalid"},
        {"insecure redirect", server.url("/redirect-http"), {},
         "Refused to follow a redirect to the insecure address http://" + here + "/status/200.", "\"http\""},
        {"proxy unreachable", server.url("/file"), {{"https_proxy", "http://127.0.0.1:" + std::to_string(closed)}},
         "Cannot reach the proxy 127.0.0.1:" + std::to_string(closed) + ".", "port " + std::to_string(closed)},
        {"proxy from ALL_PROXY, unreachable", server.url("/file"), {{"ALL_PROXY", "127.0.0.1:" + std::to_string(closed)}},
         "Cannot reach the proxy 127.0.0.1:" + std::to_string(closed) + ".", "Failed to connect"},
        {"proxy needs authentication", server.url("/file"), {{"https_proxy", "http://" + proxyAt}},
         "The proxy " + proxyAt + " needs authentication.", "407"},
        {"proxy refuses the password", server.url("/file"), {{"HTTPS_PROXY", "http://installer:wrong@" + proxyAt}},
         "The proxy " + proxyAt + " needs authentication.", "CONNECT tunnel failed"},
        // The proxy rows are real: through it with its password, or around it by no_proxy.
        {"through the proxy", server.url("/file"), {{"https_proxy", "http://installer:secret@" + proxyAt}}, "", ""},
        {"no_proxy names the host", server.url("/file"),
         {{"https_proxy", "http://127.0.0.1:" + std::to_string(closed)}, {"no_proxy", "localhost, 127.0.0.1"}}, "", ""},
        {"no_proxy names the network", server.url("/file"),
         {{"https_proxy", "http://127.0.0.1:" + std::to_string(closed)}, {"NO_PROXY", "10.0.0.0/8,127.0.0.0/8"}}, "", ""},
        // A setting libcurl cannot use: said so, and its password never shown, not even in the detail.
        {"proxy setting not valid", server.url("/file"), {{"https_proxy", "http://installer:wr@ng@127.0.0.1:1"}},
         "The proxy setting in the environment is not valid or not supported.", "Unsupported proxy"},
        {"proxy scheme not supported", server.url("/file"), {{"https_proxy", "socks9://installer:wrong@127.0.0.1:1"}},
         "The proxy setting in the environment is not valid or not supported.", "Unsupported proxy"},
        {"no_proxy names another host", server.url("/file"),
         {{"https_proxy", "http://127.0.0.1:" + std::to_string(closed)}, {"no_proxy", "127.0.0.10,.example.com"}},
         "Cannot reach the proxy 127.0.0.1:" + std::to_string(closed) + ".", "Failed to connect"},
        // The proxy is decided for each request, redirects included, as curl does: around it to
        // the server in no_proxy, through it to the mirror only it can reach, and the other way.
        {"redirect to a mirror that only the proxy reaches", server.url("/redirect-to?url=" + mirror("/file")),
         {{"https_proxy", "http://" + tunnelAt}, {"no_proxy", "127.0.0.1"}}, "", ""},
        {"redirect to a mirror, the proxy down", server.url("/redirect-to?url=" + mirror("/file")),
         {{"https_proxy", "http://" + closedAt}, {"no_proxy", "127.0.0.1"}}, "Cannot reach the proxy " + closedAt + ".",
         "Failed to connect"},
        {"redirect around the proxy to a server that is down", mirror("/redirect-to?url=https://" + closedAt + "/file"),
         {{"https_proxy", "http://" + tunnelAt}, {"no_proxy", "127.0.0.1"}},
         "Cannot connect to the server " + closedAt + ".", "Failed to connect"},
        // SOCKS: the proxy itself out of reach, or the server out of the proxy's reach.
        {"through a SOCKS proxy", mirror("/file"), {{"https_proxy", "socks5h://" + socksAt}}, "", ""},
        {"SOCKS proxy cannot find the server", "https://nowhere.invalid/file",
         {{"https_proxy", "socks5h://" + socksAt}},
         "The proxy " + socksAt + " could not reach the server nowhere.invalid.", "SOCKS5"},
        {"SOCKS proxy cannot connect to the server", "https://" + closedAt + "/file",
         {{"https_proxy", "socks5h://" + socksAt}},
         "The proxy " + socksAt + " could not reach the server " + closedAt + ".", "SOCKS5"},
        {"SOCKS proxy unreachable", server.url("/file"), {{"https_proxy", "socks5h://" + closedAt}},
         "Cannot reach the proxy " + closedAt + ".", "Failed to connect"},
        {"SOCKS proxy not found", server.url("/file"), {{"https_proxy", "socks5h://nowhere.invalid:1080"}},
         "Cannot reach the proxy nowhere.invalid:1080.", "Could not resolve host: nowhere.invalid"},
        {"SOCKS proxy, the server's name looked up here and not found", "https://nowhere.invalid/file",
         {{"https_proxy", "socks5://" + socksAt}}, "Cannot find the server nowhere.invalid.", "nowhere.invalid"},
        // Credentials are never shown: not the proxy's, not the server's, not a redirect's.
        {"proxy password with an encoded '@'", server.url("/file"),
         {{"https_proxy", "http://installer:se%40cret@" + closedAt}},
         "Cannot reach the proxy " + closedAt + ".", "Failed to connect"},
        {"proxy password with a bare '@'", server.url("/file"),
         {{"https_proxy", "http://installer:pa@Secret@" + closedAt}},
         "The proxy setting in the environment is not valid or not supported.", "Unsupported proxy"},
        {"SOCKS proxy password with an encoded '@'", server.url("/file"),
         {{"https_proxy", "socks5h://installer:se%40cret@" + closedAt}}, "Cannot reach the proxy " + closedAt + ".",
         "Failed to connect"},
        {"server with credentials, down", "https://user:Secret@" + closedAt + "/file", {},
         "Cannot connect to the server " + closedAt + ".", "Failed to connect"},
        {"insecure redirect with credentials",
         server.url("/redirect-to?url=http://user:Secret@" + here + "/status/200"), {},
         "Refused to follow a redirect to the insecure address http://" + here + "/status/200.", "\"http\""},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::optional<std::string>> environment = {
            {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
            {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
        for (const auto& [name, value] : c.environment) environment[name] = value;
        const test::ScopedEnvironment scoped(environment);

        std::optional<TransferError> fetchError;
        try {
            EXPECT_EQ(fetchDataSync(*Url::parse(c.url), {}, c.timeout).body, body) << c.name;
        } catch (const TransferError& error) {
            fetchError = error;
        }
        Recorder recorder;
        DownloadController controller(options({.idle = c.timeout}));
        controller.download(*Url::parse(c.url), dir / "archive.zip", recorder.progress(), recorder.completion());
        const auto downloaded = recorder.wait();
        if (c.message.empty()) {
            EXPECT_FALSE(fetchError) << c.name << ": " << fetchError->what() << " / " << fetchError->detail();
            EXPECT_TRUE(downloaded.succeeded()) << c.name << ": " << errorMessage(downloaded);
            std::filesystem::remove(dir / "archive.zip");
            continue;
        }
        ASSERT_TRUE(fetchError) << c.name;
        EXPECT_EQ(fetchError->what(), c.message) << c.name << ": " << fetchError->detail();
        EXPECT_NE(fetchError->detail().find(c.detail), std::string::npos) << c.name << ": " << fetchError->detail();
        for (const char* password : {"wrong", "wr@ng", "se%40cret", "se@cret", "Secret"}) { // no password shown
            EXPECT_EQ(std::string(fetchError->what()).find(password), std::string::npos) << c.name;
            EXPECT_EQ(fetchError->detail().find(password), std::string::npos) << c.name << ": " << fetchError->detail();
        }
        std::optional<TransferError> downloadError;
        ASSERT_TRUE(errorAs(downloaded, downloadError)) << c.name << ": " << errorMessage(downloaded);
        if (c.name == "connection lost") {
            // The download tries for the rest before it gives up, and then says how far it got.
            EXPECT_STREQ(downloadError->what(), "The download ended early: 1.5 MB of 3.0 MB received.");
            EXPECT_TRUE(downloadError->detail().starts_with(c.message)) << downloadError->detail();
        } else {
            EXPECT_EQ(downloadError->what(), c.message) << c.name << ": " << downloadError->detail();
        }
        EXPECT_TRUE(folderEntries().empty()) << c.name;
    }
    // Only the mirror went through the proxy; the server in no_proxy never did.
    const auto tunnelled = tunnel.targets();
    EXPECT_FALSE(tunnelled.empty());
    for (const auto& target : tunnelled) EXPECT_EQ(target, "mirror.test:" + std::to_string(server.port()));
}

namespace {

// What `sha512sum` says of the file, in base64 as the manifest gives digests.
std::string sha512sumOf(const std::filesystem::path& file) {
    const auto run = talvermin::test::runToEnd("sha512sum", {file.string()}, {.standardOutput = talvermin::test::Sink::pipe()});
    if (run.output.size() < 128) return {};
    const auto hex = run.output.substr(0, 128);
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < 128; i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return talvermin::toBase64(bytes);
}

} // namespace

// A transfer cut short is taken up with one more request, which asks for the rest only when the
// copy on the server is still the one begun; whatever comes, the digest is the final file's.
TEST_F(Download, ACutTransferIsResumedWhereItStopped) {
    struct Case {
        const char* name;
        double cutFraction;
        bool ignoresRange, changes;
    };
    const Case cases[] = {
        {"cut at 10%", 0.10, false, false},
        {"cut at 50%", 0.50, false, false},
        {"cut at 99%", 0.99, false, false},
        {"server ignores Range", 0.50, true, false},
        {"the copy on the server changed", 0.50, false, true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(seenMutex);
            seen.clear();
            cutAt = static_cast<std::size_t>(static_cast<double>(body.size()) * c.cutFraction);
            ignoresRange = c.ignoresRange;
            // A new build of the same size, whose first and last bytes differ.
            changedBody = c.changes ? body : "";
            if (c.changes) changedBody.front() = static_cast<char>(~changedBody.front());
            if (c.changes) changedBody.back() = static_cast<char>(~changedBody.back());
        }
        Recorder recorder;
        const auto result =
            download("/resumable", recorder, options({.computeSHA512 = true, .expectedSize = std::int64_t(body.size())}));
        ASSERT_TRUE(result.succeeded()) << c.name << ": " << errorMessage(result);
        const auto& expected = c.changes ? changedBody : body;
        EXPECT_TRUE(test::readFile(dir / "archive.zip") == expected) << c.name;
        if (c.changes) {
            EXPECT_NE(test::readFile(dir / "archive.zip").front(), body.front());
        }
        EXPECT_EQ(result.sha512Base64, sha512sumOf(dir / "archive.zip")) << c.name;
        const auto requests = requestsSeen();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        EXPECT_EQ(requests[0].range, "") << c.name;
        EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(cutAt) + "-") << c.name;
        EXPECT_EQ(requests[1].ifRange, "\"v1\"") << c.name;
        EXPECT_EQ(recorder.events().back().first, static_cast<std::int64_t>(expected.size())) << c.name;
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"archive.zip"}) << c.name;
        std::filesystem::remove(dir / "archive.zip");
    }
    // Every request names the installer.
    const std::regex userAgent(R"(Talvermin-IDE-Installer/[0-9]+\.[0-9]+\.[0-9]+ \(Linux[ 0-9.]*; (x64|arm64)\))");
    EXPECT_TRUE(std::regex_match(requestsSeen().at(0).userAgent, userAgent)) << requestsSeen().at(0).userAgent;
}

TEST_F(Download, AServerThatCutsEveryAttemptFailsAfterTheAttempts) {
    cutAt = body.size() / 2;
    cutEveryAnswer = true;
    Recorder recorder;
    std::optional<TransferError> error;
    ASSERT_TRUE(errorAs(download("/resumable", recorder, options({.expectedSize = std::int64_t(body.size())})), error))
        << errorMessage(recorder.wait());
    EXPECT_STREQ(error->what(), "The download ended early: 1.5 MB of 3.0 MB received.");
    EXPECT_EQ(requestsSeen().size(), 1u + DownloadController::resumeAttempts);
    EXPECT_TRUE(folderEntries().empty());
}

// Answers that end short of the file: taken up when the rest can come, else told as such (never
// left for the digest to find), and a server that only ever sends the same part again gives up
// after the attempts.
TEST_F(Download, AnswersThatEndShortAreTakenUpOrTold) {
    struct Case {
        std::string mode;
        std::string message; // empty: the whole body arrives
        std::size_t requests;
    };
    const Case cases[] = {
        {"unasked-206", "", 2},
        {"gzip-cut", "", 2},
        {"short-length", "The download ended early: 1.5 MB of 3.0 MB received.", 2},
        {"ignores-range-cut", "The download ended early: 1.5 MB of 3.0 MB received.", 1 + DownloadController::resumeAttempts},
        // The rest of a file of another length than the one begun.
        {"length-changes", "The server sent another part of the download than the one asked for.", 2},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(seenMutex);
            seen.clear();
        }
        Recorder recorder;
        const auto result =
            download("/odd/" + c.mode, recorder, options({.computeSHA512 = true, .expectedSize = std::int64_t(body.size())}));
        EXPECT_EQ(requestsSeen().size(), c.requests) << c.mode;
        if (c.message.empty()) {
            ASSERT_TRUE(result.succeeded()) << c.mode << ": " << errorMessage(result);
            EXPECT_TRUE(test::readFile(dir / "archive.zip") == body) << c.mode;
            EXPECT_EQ(result.sha512Base64, sha512sumOf(dir / "archive.zip")) << c.mode;
            std::filesystem::remove(dir / "archive.zip");
            continue;
        }
        std::optional<TransferError> error;
        ASSERT_TRUE(errorAs(result, error)) << c.mode << ": " << errorMessage(result);
        EXPECT_EQ(error->what(), c.message) << c.mode << ": " << error->detail();
        EXPECT_TRUE(folderEntries().empty()) << c.mode;
    }
}

// With the whole-request limit far below what the link needs, each request brings a part.
TEST_F(Download, ASlowLinkCompletesAcrossAttempts) {
    Recorder recorder;
    const auto result = download("/trickle", recorder, options({.resource = 1s, .computeSHA512 = true}));
    ASSERT_TRUE(result.succeeded()) << errorMessage(result);
    EXPECT_TRUE(test::readFile(dir / "archive.zip") == smallBody);
    EXPECT_EQ(result.sha512Base64, sha512sumOf(dir / "archive.zip"));
    const auto requests = requestsSeen();
    EXPECT_GE(requests.size(), 3u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].range.starts_with("bytes=")) << i;
        EXPECT_EQ(requests[i].ifRange, "Wed, 16 Dec 2026 10:00:00 GMT") << i;
    }
}

TEST_F(Download, ACancelDuringThePauseEndsItAtOnce) {
    cutAt = body.size() / 2;
    Recorder recorder;
    DownloadController controller(options({.reconnectPause = std::chrono::milliseconds(20000)}));
    std::binary_semaphore pausing(0);
    controller.setOnWait([&](const DownloadController::Wait& wait) {
        if (wait.reason == DownloadController::Wait::Reason::reconnecting) pausing.release();
    });
    controller.download(*Url::parse(server.url("/resumable")), dir / "archive.zip", recorder.progress(),
                        recorder.completion());
    ASSERT_TRUE(pausing.try_acquire_for(30s));
    const auto start = std::chrono::steady_clock::now();
    controller.cancel();
    std::optional<InstallerStepError> error;
    ASSERT_TRUE(errorAs(recorder.wait(), error));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms * test::slowBuildFactor);
    EXPECT_EQ(*error, InstallerStepError::userCancelled());
    EXPECT_EQ(requestsSeen().size(), 1u);
    EXPECT_TRUE(folderEntries().empty());
}

// A 503 that asks for a short wait is waited out; one that asks for a long one fails at once and
// says what the server asked.
TEST_F(Download, ABusyServerIsWaitedOutWhenItAsksForAShortWait) {
    // Made when its row runs: the rows before it take their own seconds.
    const std::string inTwoSeconds = "(a date two seconds ahead)";
    const auto twoSecondsAhead = [] {
        const std::time_t at = std::time(nullptr) + 2;
        std::tm parts{};
        ::gmtime_r(&at, &parts);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        return std::string(text);
    };
    struct Case {
        std::string retryAfter;
        std::chrono::milliseconds earliestSecondRequest; // 0: no second request
        std::string message;
    };
    const Case cases[] = {
        {"1", 1000ms, ""},
        {inTwoSeconds, 1000ms, ""},
        {"600", 0ms, "Download server returned HTTP 503 for URL. The server asks to try again in 600 s."},
        {"Thu, 01 Jan 2099 00:00:00 GMT", 0ms,
         "Download server returned HTTP 503 for URL. The server asks to try again after Thu, 01 Jan 2099 00:00:00 GMT."},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(seenMutex);
            seen.clear();
            retryAfter = c.retryAfter == inTwoSeconds ? twoSecondsAhead() : c.retryAfter;
        }
        Recorder recorder;
        DownloadController controller(options({}));
        std::vector<DownloadController::Wait> waits;
        controller.setOnWait([&](const DownloadController::Wait& wait) { waits.push_back(wait); });
        const auto start = std::chrono::steady_clock::now();
        const auto url = server.url("/busy");
        controller.download(*Url::parse(url), dir / "archive.zip", recorder.progress(), recorder.completion());
        const auto result = recorder.wait();
        const auto requests = requestsSeen();
        if (c.message.empty()) {
            ASSERT_TRUE(result.succeeded()) << c.retryAfter << ": " << errorMessage(result);
            ASSERT_EQ(requests.size(), 2u) << c.retryAfter;
            EXPECT_GE(requests[1].at - requests[0].at, c.earliestSecondRequest) << c.retryAfter;
            ASSERT_FALSE(waits.empty()) << c.retryAfter;
            EXPECT_EQ(waits.front().reason, DownloadController::Wait::Reason::serverBusy);
            EXPECT_TRUE(waits.front().begins);
            EXPECT_GE(waits.front().left.count(), 1) << c.retryAfter;
            std::filesystem::remove(dir / "archive.zip");
        } else {
            std::optional<InstallerStepError> error;
            ASSERT_TRUE(errorAs(result, error)) << c.retryAfter << ": " << errorMessage(result);
            std::string expected = c.message;
            expected.replace(expected.find("URL"), 3, url);
            EXPECT_EQ(error->what(), expected);
            EXPECT_EQ(requests.size(), 1u) << c.retryAfter;
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * test::slowBuildFactor) << c.retryAfter;
            EXPECT_TRUE(waits.empty());
        }
    }
}
