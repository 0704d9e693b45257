/*
 * Runs one HTTPS GET through libcurl's easy interface, keeping the body in memory or writing it to
 * a descriptor as it arrives. get and get_to each fill a Sink and hand it to perform, which sets
 * the transfer up and runs it. libcurl calls on_data with each piece of the body; on_data enforces
 * the size cap and records a write failure in the Sink. After the transfer, perform reads the Sink
 * to choose which error to report. The Sink lives on the caller's stack and must outlive the
 * transfer.
 */
#include "core/update/fetch.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::update {

namespace {

// Where the body goes: into `body`, or into `fd` when it is set.
struct Sink {
    // Filled only when fd is negative; get_to leaves it empty.
    std::string body;
    int fd = -1;
    // got counts the bytes taken so far; max is set by perform from Limits::max_bytes before the
    // transfer starts.
    size_t got = 0;
    size_t max = 0;
    // too_big and write_error tell perform why on_data stopped the transfer, since libcurl reports
    // both as the same write error.
    bool too_big = false;
    int write_error = 0;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // Compares against the room left instead of got + n, which cannot overflow because got never
    // exceeds max: with max 100 and got 90, a 20-byte piece fails because 20 > 10.
    if (n > sink->max - sink->got) {
        sink->too_big = true;
        return 0;  // ends the transfer with a write error
    }
    if (sink->fd < 0) {
        sink->body.append(data, n);
    } else if (int err = files::write_all(sink->fd, std::string_view(data, n))) {
        sink->write_error = err;
        return 0;
    }
    sink->got += n;
    return n;
}

Result<long> perform(const std::string& url, const Limits& limits, const std::string& ca_file, Sink& sink) {
    if (!url.starts_with("https://")) return fail(url + ": not an https address");
    // curl_global_init must run before any handle is made and must not run twice at once, so
    // call_once guards it across worker threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail(url + ": could not start a transfer");
    CURL* c = curl.get();
    sink.max = limits.max_bytes;
    char error[CURL_ERROR_SIZE] = "";

    // Every option is a limit or a check the transfer relies on: one libcurl
    // does not take (an old or differently built library) ends it unmade.
    CURLcode refused = CURLE_OK;
    const char* which = nullptr;
    // Stops at the first option libcurl refuses and keeps that option's name for the error; every
    // later call does nothing.
    auto set = [&](CURLoption option, const char* name, auto value) {
        if (refused != CURLE_OK) return;
        refused = curl_easy_setopt(c, option, value);
        if (refused != CURLE_OK) which = name;
    };
    set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", error);
    set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https");
    set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
    set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", 5L);
    set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
    set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
    // With a CA file, the system's certificate folder is cleared too, so only the file's roots are
    // trusted.
    if (!ca_file.empty()) {
        set(CURLOPT_CAINFO, "CURLOPT_CAINFO", ca_file.c_str());
        set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr));
    }
    set(CURLOPT_CONNECTTIMEOUT, "CURLOPT_CONNECTTIMEOUT", limits.connect_seconds);
    set(CURLOPT_TIMEOUT, "CURLOPT_TIMEOUT", limits.total_seconds);
    set(CURLOPT_LOW_SPEED_LIMIT, "CURLOPT_LOW_SPEED_LIMIT", 1L);
    set(CURLOPT_LOW_SPEED_TIME, "CURLOPT_LOW_SPEED_TIME", limits.stall_seconds);
    set(CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE", static_cast<curl_off_t>(limits.max_bytes));
    set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);  // time-outs without SIGALRM: we run on worker threads
    set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", "quiltmark-updater");
    set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", on_data);
    set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&sink));
    if (refused != CURLE_OK)
        return fail(url + ": libcurl refused " + which + ": " + curl_easy_strerror(refused));

    CURLcode rc = curl_easy_perform(c);
    // Checked before rc: a body over the cap comes back as a write error from on_data or as
    // CURLE_FILESIZE_EXCEEDED from libcurl's own size limit, and either one becomes the size
    // error.
    if (sink.too_big || rc == CURLE_FILESIZE_EXCEEDED)
        return fail(url + ": larger than " + std::to_string(limits.max_bytes) + " bytes");
    if (sink.write_error) return fail(url + ": could not store the download: " + os_error(sink.write_error));
    // libcurl's error buffer, when it was filled, is more specific than the text for the code
    // alone.
    if (rc != CURLE_OK) return fail(url + ": " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
    long status = 0;
    if (CURLcode info = curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status); info != CURLE_OK)
        return fail(url + ": " + curl_easy_strerror(info));
    // Any HTTP status, 404 included, counts as success here; callers judge it.
    return status;
}

}  // namespace

Result<Response> get(const std::string& url, const Limits& limits, const std::string& ca_file) {
    Sink sink;
    auto status = perform(url, limits, ca_file, sink);
    if (!status) return status.error();
    return Response{*status, std::move(sink.body)};
}

Result<long> get_to(const std::string& url, int fd, const Limits& limits, const std::string& ca_file) {
    Sink sink;
    sink.fd = fd;
    return perform(url, limits, ca_file, sink);
}

}  // namespace qm::update
