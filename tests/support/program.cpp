/*
 * Runs a program as a child process and talks to it over loopback HTTP. Starting it sends its
 * standard output to a file, which is polled until the address pattern matches; the port and token
 * found there go into the URL and launch header of later requests. The process id doubles as the
 * state: above zero there is a child still to be reaped, and stopping or seeing it exit sets it to
 * -1. Requests share no libcurl handle, so each one stands alone.
 */
#include "support/program.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/test_db.hpp"

namespace vantolo::testing {

namespace fs = std::filesystem;

namespace {

// libcurl may call this several times for one body, so each piece is appended. Returning a count
// other than the one given would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Nothing is inherited from the test's own environment. Entries of `more` go last and replace
// nothing: a name already set here would appear twice.
std::vector<std::string> home_env(const fs::path& home, const std::vector<std::string>& more) {
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(),
                                  "HOME=" + home.string(), "DISPLAY="};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

}  // namespace

Process::Process(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env,
                 const std::regex& address, int open_files) {
  fs::create_directories(dir);
  out_ = dir / "stdout.txt";
  if (open_files > 0) {
    // The shell lowers the limit, then becomes the program (same process).
    std::vector<std::string> shell = {
        "/bin/sh", "-c", "ulimit -n " + std::to_string(open_files) + " && exec \"$0\" \"$@\""};
    // After `-c` and its script, the shell takes the next argument as $0 and the rest as $@, so
    // {"vantolo", "--serve"} becomes exec "vantolo" "--serve". The exec keeps the process id, so
    // signals and waits reach the program itself.
    shell.insert(shell.end(), args.begin(), args.end());
    args = std::move(shell);
  }
  // These point into the strings of `args` and `env`, which must stay unchanged until the spawn
  // has returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn does not search PATH. A failed start throws nothing: the wait below is skipped and
  // `port` stays empty.
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // 1200 rounds of 50 ms make the minute; the whole file is read again each round.
  for (int i = 0; i < 1200 && port.empty() && pid_ > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string text = read_file(out_);
    std::smatch m;
    if (std::regex_search(text, m, address)) {
      port = m[1];
      // The match counts itself as well as its groups, so a pattern with one group gives size 2
      // and leaves `token` empty.
      if (m.size() > 2) token = m[2];
    }
  }
}

Process::~Process() { (void)stop(); }

std::chrono::milliseconds Process::stop() {
  if (pid_ <= 0) return {};
  const auto before = std::chrono::steady_clock::now();
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the id can be given to another process; clearing it makes a second stop, or the
  // destructor's, return zero without signalling.
  pid_ = -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               before);
}

// The child is checked before the clock, so a zero limit still looks once. Exit code 3 gives 3,
// SIGKILL (9) gives 137; a child already reaped gives -1.
int Process::wait_exit(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string Process::output() const { return read_file(out_); }

Program::Program(const fs::path& home, const ProgramOptions& options)
    : home_(home),
      process_(
          [&] {
            // Runs while the arguments are evaluated, so both folders exist before the program
            // starts.
            fs::create_directories(home / "data");
            fs::create_directories(home / "state");
            return home;
          }(),
          [&] {
            std::vector<std::string> args = {options.binary};
            args.insert(args.end(), options.args.begin(), options.args.end());
            return args;
          }(),
          home_env(home, options.env), std::regex(SERVED_ADDRESS), options.open_files) {}

fs::path Program::data() const { return home_ / "data" / "com.vantolo.pos"; }

std::string Program::log() const {
  return read_file(home_ / "state" / "com.vantolo.pos" / "logs" / "vantolo.log");
}

Reply Program::call(const std::string& command, const nlohmann::ordered_json& body) const {
  return post(command, body.dump());
}

Reply Program::set_up_shop() const {
  return call("setup_shop", {{"input",
                              {{"shop_name", "Kings"},
                               {"address", ""},
                               {"phone", ""},
                               {"owner_name", "Ama"},
                               {"owner_pin", "1234"},
                               {"pharmacy_mode", false}}}});
}

Reply Program::save_item(const std::string& name, int64_t cost_price, int64_t sell_price,
                         int64_t opening_stock) const {
  return call("save_item", {{"req",
                             {{"id", nullptr},
                              {"item",
                               {{"name", name},
                                {"category_id", nullptr},
                                {"generic_name", nullptr},
                                {"strength", nullptr},
                                {"form", nullptr},
                                {"barcode", nullptr},
                                {"base_unit", "piece"},
                                {"pack_unit", nullptr},
                                {"pack_size", nullptr},
                                {"cost_price", cost_price},
                                {"sell_price", sell_price},
                                {"reorder_level", 0},
                                {"rx_only", false},
                                {"pack_price", nullptr},
                                {"wholesale_price", nullptr}}},
                              {"opening_stock", opening_stock}}}});
}

Reply Program::post(const std::string& command, const std::string& body, bool with_token,
                    const std::string& host) const {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + process_.port + "/ipc/" + command;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string launch = "x-vantolo-launch: " + process_.token;
  if (with_token) headers = curl_slist_append(headers, launch.c_str());
  std::string host_header = "Host: " + host;
  // Replaces the Host header libcurl would derive from the URL; the connection still goes to
  // 127.0.0.1.
  if (!host.empty()) headers = curl_slist_append(headers, host_header.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so `body` must outlive the transfer, and its
  // length is taken up to the first null byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // With exceptions off, an empty or non-JSON body gives a discarded value instead of a throw.
  r.value = nlohmann::ordered_json::parse(r.body, nullptr, false);
  return r;
}

}  // namespace vantolo::testing
