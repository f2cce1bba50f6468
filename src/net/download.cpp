// The resumable download on libcurl's easy interface, one handle per attempt.
#include "net/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "core/text.hpp"
#include "core/update.hpp"

namespace vantolo::net {

namespace {

namespace fs = std::filesystem;
using Kind = DownloadResult::Kind;

// What one attempt shares with curl's callbacks. download_file fills in the job and the starting
// offset, the header callback keeps the content range, judge settles at the first body bytes
// whether to take the body and opens the file, and the body callback writes it. Once curl returns,
// download_file closes the file and turns these fields into the result.
struct Attempt {
  const DownloadJob* job = nullptr;
  CURL* curl = nullptr;
  // Bytes of the file counted so far: the part file's size at first, zero again when the answer
  // starts over. It includes bytes still in the write buffer.
  uint64_t have = 0;
  // Stays 0 when no answer came at all, which download_file reports as an unreachable server.
  long status = 0;
  std::optional<std::string> content_range;
  // Still false after the transfer means that not one body byte arrived.
  bool judged = false;
  bool declined = false;  // the answer's body is not wanted (an error status)
  std::FILE* file = nullptr;
  // stdio uses this memory until fclose, so it must live as long as the file is open.
  std::unique_ptr<char[]> buffer;         // the file's write buffer
  std::optional<DownloadResult> stopped;  // why the body was cut short by us
};

constexpr size_t WRITE_BUFFER_BYTES = size_t{1} << 20;

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

size_t on_download_header(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100): forget the earlier one's headers.
    a->content_range.reset();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Header names may come in any case, so they are compared in lower case.
    std::string name = core::ascii_lower(line.substr(0, colon));
    if (name == "content-range") a->content_range = core::trim(line.substr(colon + 1));
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

// Judges the answer once its head is complete, at its first body bytes.
bool judge(Attempt& a, CURL* curl) {
  a.judged = true;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  if (a.status >= 400) {
    a.declined = true;
    return false;
  }
  auto verdict =
      core::download_status_verdict(a.status, a.have, core::content_range_start(a.content_range));
  using V = core::DownloadVerdict::Kind;
  const auto& job = *a.job;
  switch (verdict.kind) {
  case V::GiveUp:
    a.stopped = DownloadResult{Kind::Permanent, verdict.message, a.status};
    return false;
  case V::TryLater:
    // Without the part file the next attempt starts at byte zero instead of asking for the same
    // range again.
    if (a.status == 206) {
      std::error_code ec;
      fs::remove(job.part, ec);
    }
    a.stopped = DownloadResult{Kind::Transient, verdict.message, a.status};
    return false;
  case V::StartAgain:
  case V::Resume: {
    bool append = verdict.kind == V::Resume;
    // "wb" drops the old bytes. If 500 were on disk and the whole file of 1000 now comes,
    // appending would leave 1500.
    a.file = std::fopen(job.part.c_str(), append ? "ab" : "wb");
    if (!a.file) {
      a.stopped = DownloadResult{
          Kind::Permanent, fmt::format("can't write the download: {}", os_error(errno)), a.status};
      return false;
    }
    // Written in large pieces and flushed once when the body ends: what a stop leaves unwritten
    // the next attempt asks for again, since it resumes from the file's own size.
    a.buffer = std::make_unique<char[]>(WRITE_BUFFER_BYTES);
    std::setvbuf(a.file, a.buffer.get(), _IOFBF, WRITE_BUFFER_BYTES);
    if (!append) a.have = 0;
    if (job.progress) job.progress(a.have);
    return true;
  }
  }
  return false;
}

// Returning 0 for bytes that came makes curl end the transfer with a write error; `stopped` or
// `declined` then tells download_file the real reason.
size_t on_download_body(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t len = size * n;
  if (!a->judged && !judge(*a, a->curl)) return 0;
  if (a->declined || !a->file) return 0;
  const auto& job = *a->job;
  if (job.go_on && !job.go_on(a->have)) {
    a->stopped = DownloadResult{Kind::Abort, {}, a->status};
    return 0;
  }
  // Checked before writing, so the file never grows past the expected size: with 900 of 1000 bytes
  // held, a piece of 101 is refused whole.
  if (a->have + len > job.size) {
    a->stopped = DownloadResult{
        Kind::Permanent, fmt::format("the file is larger than {} bytes", job.size), a->status};
    return 0;
  }
  if (std::fwrite(data, 1, len, a->file) != len) {
    a->stopped = DownloadResult{
        Kind::Transient, fmt::format("can't write the download: {}", os_error(errno)), a->status};
    return 0;
  }
  a->have += len;
  if (job.progress) job.progress(a->have);
  return len;
}

}  // namespace

// Makes a single attempt, continuing from whatever the part file holds. Completeness is judged by
// size alone; the contents are not checked here.
DownloadResult download_file(const DownloadJob& job) {
  Attempt a;
  a.job = &job;
  std::error_code ec;
  auto size = fs::file_size(job.part, ec);
  // On an error file_size returns the largest value of its type, not 0, so a missing file has to
  // be told by `ec`.
  a.have = ec ? 0 : size;
  // A part file longer than the whole cannot be its beginning.
  if (a.have > job.size) {
    fs::remove(job.part, ec);
    a.have = 0;
  }
  if (a.have == job.size) return {Kind::Complete, {}, 0, false};

  CURL* curl = curl_easy_init();
  if (!curl) return {Kind::Transient, "can't reach the update server: no HTTP client"};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : job.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  std::string range = fmt::format("{}-", a.have);
  curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // With `always_range` even an empty start sends a range, "0-".
  const bool ranged = a.have > 0 || job.always_range;
  if (ranged) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // With no redirects allowed, a 3xx is itself the answer that gets judged.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, job.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, job.max_redirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first address may be plain http, but a redirect may lead only to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(job.connect_limit.count()));
  // There is no limit on the whole transfer: it is cut only when less than a byte a second arrives
  // throughout `read_limit`.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(job.read_limit.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65'536L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_download_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_download_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
  a.curl = curl;
  CURLcode rc = curl_easy_perform(curl);
  if (!a.judged) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  std::string error = curl_easy_strerror(rc);
  // curl keeps only a pointer to the list, so it is freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (a.file) {
    // The one flush, checked: a body the disk did not take is no download.
    const bool flushed = std::fflush(a.file) == 0;
    // Kept now, as fclose may overwrite errno. The file is closed even when the flush failed.
    const int flush_error = errno;
    const bool closed = std::fclose(a.file) == 0;
    if ((!flushed || !closed) && !a.stopped)
      a.stopped = DownloadResult{
          Kind::Transient,
          fmt::format("can't write the download: {}", os_error(flushed ? errno : flush_error)),
          a.status};
  }

  DownloadResult out;
  out.status = a.status;
  out.ranged = ranged;
  // Comes before any look at curl's code, which would show only a write error for a stop of our
  // own.
  if (a.stopped) {
    a.stopped->ranged = out.ranged;
    return *a.stopped;
  }
  if (a.status == 0) {
    out.reason = core::clip_text("can't reach the update server: " + error, 200);
    return out;
  }
  if (!a.judged) {
    // An answer without a body: an error status, or a 416 or an empty 200 or 206.
    if (a.status == 416) {
      fs::remove(job.part, ec);
      out.reason = "the download had to start again";
      out.resume = DownloadResult::Resume::FromStart;
      return out;
    }
    // An answer that passes both checks below brought no bytes and opened no file, so the part
    // file is unchanged and can be resumed.
    auto verdict =
        core::download_status_verdict(a.status, a.have, core::content_range_start(a.content_range));
    using V = core::DownloadVerdict::Kind;
    if (verdict.kind == V::GiveUp) return {Kind::Permanent, verdict.message, a.status, out.ranged};
    if (verdict.kind == V::TryLater)
      return {Kind::Transient, verdict.message, a.status, out.ranged};
    out.reason = "the download stopped early";
    out.resume = DownloadResult::Resume::FromFile;
    return out;
  }
  if (a.declined) {
    auto verdict = core::download_status_verdict(a.status, a.have, std::nullopt);
    if (a.status == 416) {
      // The server cannot serve the range asked for, so keeping the file would repeat the same
      // refusal.
      fs::remove(job.part, ec);
      return {Kind::Transient, "the download had to start again", a.status, out.ranged,
              DownloadResult::Resume::FromStart};
    }
    using V = core::DownloadVerdict::Kind;
    return {verdict.kind == V::GiveUp ? Kind::Permanent : Kind::Transient, verdict.message,
            a.status, out.ranged};
  }
  // Either the body fell short of its declared length, or it ended cleanly below the job's size.
  // With 400 of 1000 bytes flushed, the next attempt asks for "400-".
  if (rc == CURLE_PARTIAL_FILE || (rc == CURLE_OK && a.have < job.size)) {
    out.reason = "the download stopped early";
    out.resume = DownloadResult::Resume::FromFile;
    return out;
  }
  if (rc != CURLE_OK) {
    out.reason = core::clip_text("the download stopped: " + error, 200);
    return out;
  }
  if (a.have < job.size) {
    out.reason = "the download stopped early";
    out.resume = DownloadResult::Resume::FromFile;
    return out;
  }
  out.kind = Kind::Complete;
  return out;
}

}  // namespace vantolo::net
