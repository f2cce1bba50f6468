// The till program's start, against the same program with the window's libraries (GTK,
// WebKitGTK) linked in, as it was built before the window became a library loaded only when a
// window opens. Both run alternately in one run, each on an empty home of its own:
//  - `--serve`: from the spawn to the address line on its output (ready), and its resident
//    memory then (VmRSS), then SIGTERM;
//  - `--list-commands`: from the spawn to its exit, the whole contract read.
// Prints min and median of each side and their ratios. Usage: program_start_bench [ROUNDS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct StartRun {
  double ms = 0;
  long rss_kb = 0;
};

long start_bench_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Spawns `program args` on a fresh empty home with its output on a pipe; answers the pid and
// the pipe's read end.
pid_t start_bench_spawn(const std::string& program, const std::vector<std::string>& args,
                        const fs::path& home, int& out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_STATE_HOME=" + (home / "state").string(),
                                  "HOME=" + home.string(),
                                  "DISPLAY=",
                                  "WAYLAND_DISPLAY=",
                                  "PATH=/usr/bin:/bin"};
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  out_fd = fds[0];
  return pid;
}

StartRun run_serve(const std::string& program) {
  fs::path home = fs::temp_directory_path() / ("vantolo-start-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  int fd = -1;
  auto t0 = Clock::now();
  pid_t pid = start_bench_spawn(program, {"--serve"}, home, fd);
  std::string seen;
  char buf[4096];
  while (seen.find("http://127.0.0.1:") == std::string::npos ||
         seen.find('\n', seen.find("http://127.0.0.1:")) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "%s ended before serving: %s\n", program.c_str(), seen.c_str());
      std::exit(1);
    }
    seen.append(buf, static_cast<std::size_t>(n));
  }
  StartRun r;
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.rss_kb = start_bench_rss_kb(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fd);
  fs::remove_all(home);
  return r;
}

double run_list_commands(const std::string& program) {
  fs::path home = fs::temp_directory_path() / ("vantolo-start-bench-" + std::to_string(getpid()));
  fs::create_directories(home);
  int fd = -1;
  auto t0 = Clock::now();
  pid_t pid = start_bench_spawn(program, {"--list-commands"}, home, fd);
  char buf[65536];
  std::size_t total = 0;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  close(fd);
  fs::remove_all(home);
  if (total == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s --list-commands failed\n", program.c_str());
    std::exit(1);
  }
  return ms;
}

template <typename T> T start_bench_min(std::vector<T> v) {
  return *std::min_element(v.begin(), v.end());
}
template <typename T> T start_bench_median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string now = VANTOLO_PROGRAM;
  const std::string before = VANTOLO_WINDOW_LINKED_PROGRAM;
  std::vector<double> serve_now, serve_before, list_now, list_before;
  std::vector<long> rss_now, rss_before;
  // One warm-up each (page cache), then the two sides in turn, the first side swapped each round.
  run_serve(now);
  run_serve(before);
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      bool is_now = (i + k) % 2 == 0;
      StartRun r = run_serve(is_now ? now : before);
      (is_now ? serve_now : serve_before).push_back(r.ms);
      (is_now ? rss_now : rss_before).push_back(r.rss_kb);
    }
    for (int k = 0; k < 2; ++k) {
      bool is_now = (i + k) % 2 == 0;
      (is_now ? list_now : list_before).push_back(run_list_commands(is_now ? now : before));
    }
  }
  std::printf("%d rounds, each side on an empty home, alternating\n", rounds);
  std::printf("--serve to ready (ms)      window loaded on demand: min %7.1f median %7.1f | "
              "window linked in: min %7.1f median %7.1f | ratio of medians %.2f\n",
              start_bench_min(serve_now), start_bench_median(serve_now),
              start_bench_min(serve_before), start_bench_median(serve_before),
              start_bench_median(serve_now) / start_bench_median(serve_before));
  std::printf("--serve resident (MB)      window loaded on demand: min %7.1f median %7.1f | "
              "window linked in: min %7.1f median %7.1f | ratio of medians %.2f\n",
              start_bench_min(rss_now) / 1024.0, start_bench_median(rss_now) / 1024.0,
              start_bench_min(rss_before) / 1024.0, start_bench_median(rss_before) / 1024.0,
              static_cast<double>(start_bench_median(rss_now)) / start_bench_median(rss_before));
  std::printf("--list-commands (ms)       window loaded on demand: min %7.1f median %7.1f | "
              "window linked in: min %7.1f median %7.1f | ratio of medians %.2f\n",
              start_bench_min(list_now), start_bench_median(list_now), start_bench_min(list_before),
              start_bench_median(list_before),
              start_bench_median(list_now) / start_bench_median(list_before));
  return 0;
}
