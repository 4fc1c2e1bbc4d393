// The libcurl client against a real HTTP server on 127.0.0.1. The test
// thread runs a ManualExecutor in real time: the client's own thread must
// hand every result back to it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/http/CurlHttpClient.h"
#include "platform/http/testing/HttpTestSupport.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/Files.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

using namespace platform;
using namespace std::chrono_literals;
using testsupport::LoopbackGate;
using testsupport::LoopbackReply;
using testsupport::LoopbackServer;
using testsupport::RefusingPort;
using testsupport::ReplyOutcome;
using testsupport::bytes;
using testsupport::readText;
using testsupport::sendOnly;
using testsupport::text;

namespace {

using Clock = std::chrono::steady_clock;

// Writes in binary mode so the bytes land unchanged. The temporary stream is flushed and closed at
// the end of the statement, so the file is complete before the next step reads it or downloads
// over it.
void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// Collects the bare file names in a folder and sorts them so a test can compare against a fixed
// vector. Tests use it to show that no extra file was left beside the destination.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Holds what sendInto saw. The result starts as a cancellation failure, so a task that never
// assigns it reads as a failure, never as a success.
struct Sent {
    Result<HttpResponse> result = fail(Error::cancelled());
    // Set only after the awaited send has returned, from the executor check at that moment.
    bool resumedOnExecutor = false;
};

// Awaits one send, then records whether the coroutine resumed on the test thread's executor. The
// raw pointers must outlive the task; callers keep them alive by running the task to its end
// before returning.
Task<void> sendInto(HttpClient* client, HttpRequest request, ManualExecutor* ex, Sent* out) {
    out->result = co_await client->send(std::move(request));
    out->resumedOnExecutor = ex->isCurrent();
}

// What a reader saw of a stream.
struct Read {
    // Set when stream() itself fails; then only allOnExecutor is updated as well.
    std::optional<Error> openError;
    int status = 0;
    HttpHeaders headers;
    // Stays false when no gate is passed.
    bool headBeforeBody = false;
    std::vector<std::string> chunks;
    bool finished = false;
    std::optional<Error> bodyError;
    // Starts true and is ANDed after every resumption, so a single resumption off the executor
    // leaves it false.
    bool allOnExecutor = true;
    // The cancellation test's runUntil predicate polls this to know when the first chunk has been
    // taken.
    std::atomic<bool> gotFirstChunk{false};
};

// Reads a stream to its end, or stops after `stopAfter` chunks by dropping it.
// With a gate, the server holds the body until the head has been seen here.
Task<void> readStream(HttpClient* client, HttpRequest request, ManualExecutor* ex, Read* out,
                      LoopbackGate* gate, std::size_t stopAfter) {
    // The await completes once the head is in (status and headers), before any body chunk is read.
    auto opened = co_await client->stream(std::move(request));
    out->allOnExecutor = out->allOnExecutor && ex->isCurrent();
    if (!opened) {
        out->openError = opened.error();
        co_return;
    }
    HttpStream stream = std::move(*opened);
    out->status = stream.status;
    out->headers = stream.headers;
    // The head has already been recorded here, and only now is the gate opened. The server cannot
    // send body bytes before this point.
    if (gate) {
        out->headBeforeBody = true;
        gate->open();
    }
    for (;;) {
        // Each step yields an error, an empty optional for the clean end of the body, or one
        // chunk.
        auto next = co_await stream.body.next();
        out->allOnExecutor = out->allOnExecutor && ex->isCurrent();
        if (!next) {
            out->bodyError = next.error();
            co_return;
        }
        // An empty optional is the only path that sets finished, so a body that ends in an error
        // never counts as finished.
        if (!*next) {
            out->finished = true;
            co_return;
        }
        out->chunks.push_back(text(**next));
        out->gotFirstChunk = true;
        // Returning destroys the local HttpStream mid-transfer, which the early-stop test relies
        // on to abort the connection.
        if (out->chunks.size() >= stopAfter) co_return;  // the stream is dropped here
    }
}

// Concatenates the chunks so a body can be compared whole, however the transfer split it.
std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& p : parts) all += p;
    return all;
}

// Members are built in declaration order (server, executor, client) and destroyed in reverse, so
// the client goes before the executor and the server it talks to.
class CurlHttpClientTest : public ::testing::Test {
protected:
    LoopbackServer server;
    ManualExecutor ex;
    CurlHttpClient client;

    // Runs a task on the test thread's executor until it ends (real time).
    template <class T>
    void runToEnd(const JoinHandle<T>& h, std::chrono::milliseconds limit = 3000ms) {
        // Drives the executor in real time until the handle reports done or the limit, 3000 ms by
        // default, runs out.
        ASSERT_TRUE(ex.runUntil([&] { return h.done(); }, limit)) << "the task did not end in time";
    }

    Sent send(HttpRequest request) {
        Sent out;
        // `out` lives in this frame and runToEnd blocks until the task is done, so the pointer
        // handed to the task stays valid for its whole run.
        auto h = spawn(ex, sendInto(&client, std::move(request), &ex, &out));
        runToEnd(h);
        return out;
    }
};

// One GET with a query and a custom header, then four bodied methods against /echo, which answers
// 201 with "method:body". The server's log then lists all five requests in order.
TEST_F(CurlHttpClientTest, SendsMethodsHeadersAndBodiesAndResumesOnTheCallersExecutor) {
    auto hello = LoopbackReply::text(200, "hi there");
    hello.headers.emplace_back("X-Reply", "yes");
    server.route("GET", "/hello", hello);
    // The same handler is registered once per method, so each echo reply names the method that
    // reached it.
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"})
        server.route(method, "/echo", [](const testsupport::LoopbackRequest& r) {
            return LoopbackReply::text(201, r.method + ":" + r.body);
        });

    HttpRequest get = HttpRequest::get(server.url("/hello?a=1&b=two"));
    get.headers.add("X-Test", "42");
    Sent got = send(get);
    ASSERT_TRUE(got.result) << got.result.error().description;
    EXPECT_TRUE(got.resumedOnExecutor);
    EXPECT_EQ(got.result->status, 200);
    EXPECT_EQ(got.result->text(), "hi there");
    EXPECT_EQ(got.result->headers.value("x-reply"), "yes");

    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        HttpRequest r;
        r.method = method;
        r.url = server.url("/echo");
        r.headers.add("Content-Type", "application/json");
        r.body = bytes(R"({"k":1})");
        Sent posted = send(r);
        ASSERT_TRUE(posted.result) << posted.result.error().description;
        EXPECT_EQ(posted.result->status, 201);
        // For PUT, for example, the expected text is PUT:{"k":1}.
        EXPECT_EQ(posted.result->text(), std::string(method) + R"(:{"k":1})");
    }

    auto seen = server.requests();
    // One GET plus four echoes gives 5. Index 1 is POST and index 4 is DELETE, following the loop
    // order.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/hello");
    EXPECT_EQ(seen[0].query, "a=1&b=two");
    // The header was sent as "X-Test" and is looked up as "x-test", so this also checks that the
    // lookup matches regardless of case.
    EXPECT_EQ(seen[0].header("x-test"), "42");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, R"({"k":1})");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[4].method, "DELETE");
    EXPECT_EQ(seen[4].body, R"({"k":1})");
}

// Statuses of 400 and above still arrive as successful Results carrying the body. /nowhere has no
// route and gets the server's 404 "not found".
TEST_F(CurlHttpClientTest, ErrorStatusesAreResponsesWithTheirBodies) {
    server.route("GET", "/boom", LoopbackReply::text(500, "boom"));
    server.route("GET", "/busy", LoopbackReply::text(503, "later"));
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    for (const Case& c : {Case{"/nowhere", 404, "not found"}, Case{"/boom", 500, "boom"},
                          Case{"/busy", 503, "later"}}) {
        SCOPED_TRACE(c.path);
        Sent got = send(HttpRequest::get(server.url(c.path)));
        ASSERT_TRUE(got.result) << got.result.error().description;
        EXPECT_EQ(got.result->status, c.status);
        // The Result succeeds even though the response itself reports no success.
        EXPECT_FALSE(got.result->isSuccess());
        EXPECT_EQ(got.result->text(), c.body);
    }
}

// A client keeps one cookie jar that only requests with keepsCookies use, and a second client does
// not share it.
TEST_F(CurlHttpClientTest, RequestsThatKeepCookiesShareOneJarOfTheirOwn) {
    auto login = LoopbackReply::text(200, "in");
    login.headers.emplace_back("Set-Cookie", "session=abc123; Path=/");
    server.route("GET", "/login", login);
    server.route("GET", "/page", LoopbackReply::text(200, "page"));
    auto keeping = [&](const char* path) {
        auto r = HttpRequest::get(server.url(path));
        r.keepsCookies = true;
        return r;
    };

    // A request outside the jar neither stores the cookie nor sends one.
    ASSERT_TRUE(send(HttpRequest::get(server.url("/login"))).result);
    ASSERT_TRUE(send(keeping("/page")).result);
    ASSERT_TRUE(send(keeping("/login")).result);
    ASSERT_TRUE(send(keeping("/page")).result);
    ASSERT_TRUE(send(HttpRequest::get(server.url("/page"))).result);
    CurlHttpClient other;  // another client has a jar of its own
    Sent elsewhere;
    auto h = spawn(ex, sendInto(&other, keeping("/page"), &ex, &elsewhere));
    runToEnd(h);
    ASSERT_TRUE(elsewhere.result);

    // Traced: 0 is a plain login whose cookie is not stored, 1 is a keeping page with an empty
    // jar, and 2 is a keeping login that stores the cookie but has none to send yet. Request 3 is
    // a keeping page and the only one with the cookie. Request 4 is a plain page and request 5
    // comes from the other client, so neither carries it.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[1].header("Cookie"), std::nullopt);
    EXPECT_EQ(seen[2].header("Cookie"), std::nullopt);
    EXPECT_EQ(seen[3].header("Cookie"), "session=abc123");
    EXPECT_EQ(seen[4].header("Cookie"), std::nullopt);
    EXPECT_EQ(seen[5].header("Cookie"), std::nullopt);
}

// The 302 is followed to /new, and only the final hop's status, headers and body are reported.
TEST_F(CurlHttpClientTest, FollowsRedirectsAndAnswersHeadWithoutABody) {
    LoopbackReply moved;
    moved.status = 302;
    moved.headers.emplace_back("Location", "/new");
    moved.body = "see elsewhere";
    server.route("GET", "/old", moved);
    auto fresh = LoopbackReply::text(200, "the new place");
    fresh.headers.emplace_back("X-Where", "new");
    server.route("GET", "/new", fresh);

    Sent got = send(HttpRequest::get(server.url("/old")));
    ASSERT_TRUE(got.result) << got.result.error().description;
    EXPECT_EQ(got.result->status, 200);
    EXPECT_EQ(got.result->text(), "the new place");
    EXPECT_EQ(got.result->headers.value("X-Where"), "new");
    EXPECT_FALSE(got.result->headers.has("Location"));  // the redirect's head is not the response's

    HttpRequest head = HttpRequest::get(server.url("/new"));
    // HEAD on the same route still brings the headers but yields an empty body.
    head.method = "HEAD";
    Sent headOnly = send(head);
    ASSERT_TRUE(headOnly.result) << headOnly.result.error().description;
    EXPECT_EQ(headOnly.result->status, 200);
    EXPECT_EQ(headOnly.result->headers.value("X-Where"), "new");
    EXPECT_TRUE(headOnly.result->body.empty());
}

// The gate makes the server hold the body until the reader has recorded the head. The 30 ms pauses
// between chunks make them arrive separately.
TEST_F(CurlHttpClientTest, StreamDeliversTheHeadBeforeTheBodyThenChunksInOrder) {
    auto gate = std::make_shared<LoopbackGate>();
    LoopbackReply reply;
    reply.status = 200;
    reply.headers.emplace_back("X-Kind", "stream");
    reply.chunks = {"one-", "two-", "three"};
    reply.chunkDelay = 30ms;
    reply.bodyGate = gate;
    server.route("GET", "/audio", reply);

    Read read;
    // A stopAfter of 100 is above the three chunks, so the reader runs to the clean end.
    auto h = spawn(ex, readStream(&client, HttpRequest::get(server.url("/audio")), &ex, &read, gate.get(), 100));
    runToEnd(h);
    ASSERT_FALSE(read.openError) << read.openError->description;
    EXPECT_TRUE(read.headBeforeBody);  // the server held the body until the head was seen
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.headers.value("x-kind"), "stream");
    EXPECT_EQ(joined(read.chunks), "one-two-three");
    // With 30 ms between writes, at least two separate chunks are expected rather than one body.
    EXPECT_GE(read.chunks.size(), 2u);  // chunks come as they arrive, not as one body
    EXPECT_TRUE(read.finished);
    EXPECT_TRUE(read.allOnExecutor);
    // Index 0 is the first reply the server served. It must have completed, not been cut short by
    // the client.
    EXPECT_EQ(server.waitForOutcome(0, 1000ms), ReplyOutcome::completed);
}

// A 500 still opens a stream whose body is the error page and ends cleanly. A connection cut after
// "part1" yields that data and then a transport error instead of the end.
TEST_F(CurlHttpClientTest, StreamOfAnErrorStatusOrACutConnectionEndsAsTheTransferDid) {
    server.route("GET", "/fail", LoopbackReply::text(500, "boom"));
    LoopbackReply cut;
    cut.chunks = {"part1"};
    cut.cut = true;
    server.route("GET", "/cut", cut);

    Read failed;
    auto h1 = spawn(ex, readStream(&client, HttpRequest::get(server.url("/fail")), &ex, &failed, nullptr, 100));
    runToEnd(h1);
    ASSERT_FALSE(failed.openError);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(joined(failed.chunks), "boom");
    EXPECT_TRUE(failed.finished);

    Read broken;
    auto h2 = spawn(ex, readStream(&client, HttpRequest::get(server.url("/cut")), &ex, &broken, nullptr, 100));
    runToEnd(h2);
    ASSERT_FALSE(broken.openError);
    EXPECT_EQ(joined(broken.chunks), "part1");  // everything that arrived, then the error
    EXPECT_FALSE(broken.finished);
    ASSERT_TRUE(broken.bodyError);
    EXPECT_TRUE(isHttpError(*broken.bodyError, HttpError::transport)) << broken.bodyError->description;
}

// 200 chunks of 1000 bytes with 10 ms pauses keep the transfer running for about two seconds, long
// enough to stop it early in two ways.
TEST_F(CurlHttpClientTest, AReaderThatStopsEarlyAbortsTheTransfer) {
    LoopbackReply endless;
    endless.chunks.assign(200, std::string(1000, 'x'));
    endless.chunkDelay = 10ms;
    server.route("GET", "/long", endless);

    // Dropping the stream after the first chunk.
    Read dropped;
    auto h1 = spawn(ex, readStream(&client, HttpRequest::get(server.url("/long")), &ex, &dropped, nullptr, 1));
    runToEnd(h1);
    EXPECT_EQ(dropped.chunks.size(), 1u);
    // The server sees its first reply aborted, so dropping the stream closed the connection
    // instead of draining the body.
    EXPECT_EQ(server.waitForOutcome(0, 2000ms), ReplyOutcome::aborted);

    // Cancelling the reading task while it waits for a chunk.
    Read cancelled;
    // A stopAfter of 1000 is above the 200 chunks, so this reader never stops on its own and only
    // the cancel can end it.
    auto h2 = spawn(ex, readStream(&client, HttpRequest::get(server.url("/long")), &ex, &cancelled, nullptr, 1000));
    ASSERT_TRUE(ex.runUntil([&] { return cancelled.gotFirstChunk.load(); }, 2000ms));
    // Cancelling while the task waits in next() must surface as a cancellation error from the
    // body.
    h2.cancel();
    runToEnd(h2);
    ASSERT_TRUE(cancelled.bodyError);
    EXPECT_TRUE(cancelled.bodyError->isCancellation());
    EXPECT_LT(cancelled.chunks.size(), 200u);
    // Index 1 is this second transfer, which must also show as aborted at the server.
    EXPECT_EQ(server.waitForOutcome(1, 2000ms), ReplyOutcome::aborted);
}

// Awaits only the open. Against the 5 s delayed route, it is still waiting for the head when
// cancelled.
Task<void> streamOpenOnly(HttpClient* client, HttpRequest request, std::optional<Error>* error) {
    auto opened = co_await client->stream(std::move(request));
    if (!opened) *error = opened.error();
}

// Downloads to a path and, when `progress` is given, logs each (received, total) call and whether
// it ran on the executor. progressOnExecutor is only dereferenced inside that callback, so it may
// be null when progress is.
Task<void> downloadInto(HttpClient* client, HttpRequest request, std::filesystem::path destination,
                        Result<DownloadResult>* out, std::vector<std::pair<std::int64_t, std::int64_t>>* progress,
                        ManualExecutor* ex, bool* progressOnExecutor) {
    HttpClient::ProgressCallback onProgress;
    if (progress)
        onProgress = [progress, ex, progressOnExecutor](std::int64_t got, std::int64_t total) {
            progress->emplace_back(got, total);
            *progressOnExecutor = *progressOnExecutor && ex->isCurrent();
        };
    *out = co_await client->download(std::move(request), std::move(destination), onProgress);
}

// Each of send, stream open and download is cancelled while the server delays its answer by 5 s.
// Each must end within 500 ms with a cancellation error.
TEST_F(CurlHttpClientTest, CancellingASlowRequestEndsItPromptly) {
    LoopbackReply slow = LoopbackReply::text(200, "late");
    slow.delay = 5000ms;
    server.route("GET", "/slow", slow);
    testsupport::TempDir dir;

    for (int operation = 0; operation < 3; ++operation) {
        SCOPED_TRACE(operation);
        Sent sent;
        std::optional<Error> streamError;
        // Starts as a transport failure, so a download that never assigns it fails the
        // cancellation check below.
        Result<DownloadResult> downloaded = fail(toError(HttpError::transport));
        JoinHandle<void> h;
        if (operation == 0) h = spawn(ex, sendInto(&client, HttpRequest::get(server.url("/slow")), &ex, &sent));
        if (operation == 1) h = spawn(ex, streamOpenOnly(&client, HttpRequest::get(server.url("/slow")), &streamError));
        if (operation == 2)
            h = spawn(ex, downloadInto(&client, HttpRequest::get(server.url("/slow")), dir / "late.bin", &downloaded,
                                       nullptr, &ex, nullptr));
        // Runs the new task until it has no more work, so its request is issued before waiting on
        // the server.
        ex.runUntilIdle();
        // The server counts requests across the loop, so operation 0, 1 and 2 wait for 1, 2 and 3
        // requests.
        ASSERT_TRUE(server.waitForRequests(static_cast<std::size_t>(operation) + 1, 2000ms));
        auto start = Clock::now();
        h.cancel();
        runToEnd(h, 1000ms);
        EXPECT_LT(Clock::now() - start, 500ms);
        std::optional<Error> error;
        if (operation == 0 && !sent.result) error = sent.result.error();
        if (operation == 1) error = streamError;
        if (operation == 2 && !downloaded) error = downloaded.error();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->isCancellation()) << error->description;
    }
    // The cancelled download must leave nothing at all in the folder.
    EXPECT_TRUE(folderEntries(dir.path()).empty());
}

// Every request gets a 120 ms timeout that applies to silence, not to the whole transfer. The
// steady route's five chunks take about that long or more in total, but no single gap nears 120
// ms, so it succeeds.
TEST_F(CurlHttpClientTest, TimeoutsTransportFailuresAndBadURLsAreToldApart) {
    LoopbackReply silent = LoopbackReply::text(200, "never in time");
    silent.delay = 5000ms;
    server.route("GET", "/silent", silent);
    LoopbackReply stalls;
    stalls.chunks = {"a", "b"};
    stalls.chunkDelay = 1000ms;
    server.route("GET", "/stalls", stalls);
    LoopbackReply steady;
    steady.chunks = {"1", "2", "3", "4", "5"};
    steady.chunkDelay = 30ms;
    server.route("GET", "/steady", steady);
    // A port with nothing accepting on it, so connecting fails outright.
    RefusingPort closed;

    struct Case {
        std::string name;
        std::string url;
        std::optional<HttpError> expected;  // none: succeeds
    };
    std::vector<Case> cases = {
        {"no head in time", server.url("/silent"), HttpError::timedOut},
        {"body stalls", server.url("/stalls"), HttpError::timedOut},
        {"slow but never idle for long", server.url("/steady"), std::nullopt},
        {"connection refused", closed.url("/x"), HttpError::transport},
        {"not a URL", "not a url", HttpError::invalidURL},
        {"not http", "ftp://127.0.0.1/file", HttpError::invalidURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        // The second argument is the request's timeout.
        Sent got = send(HttpRequest::get(c.url, 120ms));
        auto took = Clock::now() - start;
        if (!c.expected) {
            ASSERT_TRUE(got.result) << got.result.error().description;
            EXPECT_EQ(got.result->text(), "12345");
            continue;
        }
        ASSERT_FALSE(got.result);
        // Every failure here belongs to the "http" domain, and the case name tells the three kinds
        // apart.
        EXPECT_EQ(got.result.error().domain, "http");
        EXPECT_EQ(got.result.error().caseName, caseName(*c.expected)) << got.result.error().description;
        if (*c.expected == HttpError::timedOut) {
            // A timeout must fire near 120 ms, well before the server's 1000 ms or 5000 ms pauses
            // would end.
            EXPECT_GE(took, 115ms);
            EXPECT_LT(took, 800ms);
        }
    }
}

// A 300000-byte body is downloaded over an existing file and must replace it, with per-call
// progress totals and no other file left in the folder.
TEST_F(CurlHttpClientTest, DownloadWritesTheFileWithByteProgressAndReplacesTheOldOne) {
    std::string body;
    // Fills 300000 letters with a repeating pattern, for example i=1 gives 7919 % 26 = 15, which
    // is 'p'. i*7919 stays below 2^32 for every i used, so the product never wraps.
    for (std::uint32_t i = 0; i < 300000; ++i) body.push_back(static_cast<char>('a' + (i * 7919u) % 26));
    server.route("GET", "/model.bin", LoopbackReply{.body = body});
    testsupport::TempDir dir;
    writeFile(dir / "model.bin", "old contents");

    Result<DownloadResult> result = fail(toError(HttpError::transport));
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    bool onExecutor = true;
    auto h = spawn(ex, downloadInto(&client, HttpRequest::get(server.url("/model.bin")), dir / "model.bin", &result,
                                    &progress, &ex, &onExecutor));
    runToEnd(h);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->stored);
    EXPECT_EQ(result->bytesReceived, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(readText(dir / "model.bin"), body);
    // Only the destination remains, with no side file from the write.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"model.bin"});

    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(onExecutor);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // Every progress call reports the full size as its total.
        EXPECT_EQ(progress[i].second, static_cast<std::int64_t>(body.size()));
        if (i > 0) {
            // Received counts grow strictly, so no call repeats the previous value.
            EXPECT_GT(progress[i].first, progress[i - 1].first);
        }
    }
    EXPECT_EQ(progress.back().first, static_cast<std::int64_t>(body.size()));
}

// A 500 reply or a transfer that stops short must leave the previous file untouched and add no
// other file. A destination in a missing folder fails as a file error.
TEST_F(CurlHttpClientTest, AFailedDownloadLeavesNothingAtTheDestination) {
    server.route("GET", "/error", LoopbackReply::text(500, "server error page"));
    LoopbackReply cut;
    cut.chunks = {std::string(20000, 'z')};
    // Announces 50000 bytes but sends 20000, so the transfer ends early and must surface as a
    // transport error.
    cut.contentLength = 50000;  // promises more than it sends
    server.route("GET", "/cut", cut);
    testsupport::TempDir dir;

    struct Case {
        const char* path;
        std::optional<HttpError> error;
        int status;
    };
    for (const Case& c : {Case{"/error", std::nullopt, 500}, Case{"/cut", HttpError::transport, 0}}) {
        SCOPED_TRACE(c.path);
        // Rewritten before each case so both cases start from the same file.
        writeFile(dir / "file.bin", "previous");
        // Starts as a file failure, so each case must assign its own outcome.
        Result<DownloadResult> result = fail(toError(HttpError::file));
        auto h = spawn(ex, downloadInto(&client, HttpRequest::get(server.url(c.path)), dir / "file.bin", &result,
                                        nullptr, &ex, nullptr));
        runToEnd(h);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(isHttpError(result.error(), *c.error)) << result.error().description;
        } else {
            ASSERT_TRUE(result) << result.error().description;
            EXPECT_EQ(result->status, c.status);
            // A 500 completes as a response, but stored is false and the file is not replaced.
            EXPECT_FALSE(result->stored);
        }
        EXPECT_EQ(readText(dir / "file.bin"), "previous");
        EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"file.bin"});  // no partial file left
    }

    Result<DownloadResult> nowhere = fail(toError(HttpError::transport));
    // The parent folder "missing" does not exist, so the file cannot be written.
    auto h = spawn(ex, downloadInto(&client, HttpRequest::get(server.url("/error")), dir / "missing" / "file.bin",
                                    &nowhere, nullptr, &ex, nullptr));
    runToEnd(h);
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(isHttpError(nowhere.error(), HttpError::file)) << nowhere.error().description;
}

// A direct request to the loopback server must ignore the dead http_proxy. A client given
// httpProxy in its config must send through that proxy instead.
TEST_F(CurlHttpClientTest, ProxiesComeFromTheConfigurationNeverFromTheEnvironment) {
    // ctest runs this folder's tests with http_proxy pointing at a dead port.
    auto stray = Environment::fromProcess().get("http_proxy");
    // Without the variable there is nothing to show, so the test skips rather than passing
    // vacuously.
    if (!stray) GTEST_SKIP() << "run through ctest, which sets http_proxy for this test";
    server.route("GET", "/direct", LoopbackReply::text(200, "direct"));
    Sent direct = send(HttpRequest::get(server.url("/direct")));
    ASSERT_TRUE(direct.result) << direct.result.error().description;
    EXPECT_EQ(direct.result->text(), "direct");

    LoopbackServer proxy;
    // The route is keyed by the absolute URL because a proxied request names the full URL rather
    // than a path.
    proxy.route("GET", "http://models.parlowen.invalid/file.json", LoopbackReply::text(200, "via proxy"));
    CurlHttpClient proxied(HttpClientConfig{.httpProxy = proxy.baseUrl()});
    Sent out;
    // A .invalid host never resolves, so this answer can only come through the configured proxy.
    auto h = spawn(ex, sendInto(&proxied, HttpRequest::get("http://models.parlowen.invalid/file.json"), &ex, &out));
    runToEnd(h);
    ASSERT_TRUE(out.result) << out.result.error().description;
    EXPECT_EQ(out.result->text(), "via proxy");
    ASSERT_EQ(proxy.requestCount(), 1u);
    // The proxy sees exactly one request, carrying the origin's host in its Host header.
    EXPECT_EQ(proxy.requests()[0].header("Host"), "models.parlowen.invalid");
}

// Six requests, each delayed 200 ms by the server, are started together. Finishing under 900 ms
// shows they overlapped instead of queuing.
TEST_F(CurlHttpClientTest, RequestsRunConcurrently) {
    LoopbackReply slow = LoopbackReply::text(200, "done");
    slow.delay = 200ms;
    server.route("GET", "/slow", slow);
    std::vector<JoinHandle<Result<HttpResponse>>> handles;
    auto start = Clock::now();
    for (int i = 0; i < 6; ++i) handles.push_back(spawn(ex, sendOnly(&client, HttpRequest::get(server.url("/slow")))));
    ASSERT_TRUE(ex.runUntil(
        [&] { return std::all_of(handles.begin(), handles.end(), [](const auto& h) { return h.done(); }); }, 3000ms));
    // Run one after another they would need at least 6 × 200 ms = 1.2 s.
    EXPECT_LT(Clock::now() - start, 900ms);  // six in a row would take 1.2 s
    for (const auto& h : handles) {
        ASSERT_TRUE(h.value());
        EXPECT_EQ(h.value()->text(), "done");
    }
}

}  // namespace
