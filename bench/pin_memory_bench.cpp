// The memory a main computer holds once thirty phones have signed in, at 5,000 items: each
// phone's sign-in checks the owner's PIN (argon2id, 19 MiB of working memory) on a thread of its
// own, as the phones' workers do. Measured in a fresh child process per side, alternating round
// by round: the program's sign_in, and the same thirty checks by the library's own
// argon2_verify (whose working memory the allocator keeps in each thread's arena) followed by
// the same sign-ins. Prints the resident size of each after the thirty sign-ins, min and median,
// and their ratio.
#include <argon2.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/people/session.hpp"
#include "app/setup.hpp"
#include "generated_shop.hpp"

namespace {

using namespace vantolo;

constexpr size_t ITEMS = 5'000;
constexpr size_t MOVEMENTS = 100'000;
constexpr int PHONES = 30;
constexpr int ROUNDS = 5;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// This process's resident size in bytes.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Thirty phones sign in, each on a thread of its own; with `library_first`, each thread first
// checks the PIN through the library's own allocation. Answers the resident size after.
double thirty_phones(bench::GeneratedShop& shop, const std::string& owner_hash,
                     bool library_first) {
  std::vector<std::unique_ptr<app::App>> phones;
  for (int i = 0; i < PHONES; ++i)
    phones.push_back(app::App::create(shop.till().shared_ptr(), shop.till().transport()));
  std::vector<std::thread> threads;
  std::vector<int> ok(PHONES, 0);
  for (int i = 0; i < PHONES; ++i) {
    threads.emplace_back([&, i] {
      if (library_first && argon2_verify(owner_hash.c_str(), "1234", 4, Argon2_id) != ARGON2_OK)
        return;
      ok[static_cast<size_t>(i)] =
          app::sign_in(*phones[static_cast<size_t>(i)], shop.owner_id(), "1234") ? 1 : 0;
    });
    threads.back().join();  // one after another, as sign-ins mostly come
  }
  if (std::count(ok.begin(), ok.end(), 1) != PHONES) fail("a phone could not sign in");
  return resident_bytes();
}

// Runs one side in a child process and answers its resident size after the sign-ins.
double in_child(bench::GeneratedShop& shop, const std::string& owner_hash, bool library_first) {
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::close(fds[0]);
    const double rss = thirty_phones(shop, owner_hash, library_first);
    if (::write(fds[1], &rss, sizeof rss) != sizeof rss) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double rss = 0;
  const bool read_all = ::read(fds[0], &rss, sizeof rss) == sizeof rss;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a side failed");
  return rss;
}

}  // namespace

int main() {
  bench::GeneratedShop shop(bench::ShopShape{ITEMS, MOVEMENTS, 1, 20, false});
  shop.checkpoint();
  auto owner = app::load_user(shop.shared(), shop.owner_id());
  if (!owner) fail(owner.error().message());
  const std::string owner_hash = owner->pin_hash;
  std::printf("shop of %zu items and %zu movements; resident before the phones: %.1f MB\n", ITEMS,
              MOVEMENTS, resident_bytes() / 1e6);

  std::vector<double> ours, library;
  for (int r = 0; r < ROUNDS; ++r) {
    ours.push_back(in_child(shop, owner_hash, false));
    library.push_back(in_child(shop, owner_hash, true));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(library.begin(), library.end());
  const double om = ours[ours.size() / 2], lm = library[library.size() / 2];
  std::printf("%d rounds alternating, %d phones signed in, each on its own thread:\n", ROUNDS,
              PHONES);
  std::printf("  sign_in:                         resident min %.1f MB, median %.1f MB\n",
              ours.front() / 1e6, om / 1e6);
  std::printf("  library's argon2_verify first:   resident min %.1f MB, median %.1f MB\n",
              library.front() / 1e6, lm / 1e6);
  std::printf("  ratio: min %.2fx, median %.2fx; target sign_in at most 150 MB: %s\n",
              ours.front() / library.front(), om / lm, om <= 150e6 ? "met" : "NOT met");
  return 0;
}
