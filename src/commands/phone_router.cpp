// The phone command router: the rows that phones may reach, their arguments read the way a
// phone sends them, run against the phone session's own App; every other name gets one sentence.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/app.hpp"
#include "commands/dispatcher.hpp"
#include "core/json_sorted_text.hpp"
#include "exec/heap.hpp"
#include "hub/phones.hpp"
#include "net/gzip.hpp"

namespace vantolo::commands {

namespace {

constexpr std::string_view TILL_ONLY = "that works on a till, not in a phone's browser";
constexpr std::string_view NOT_UNDERSTOOD = "the request wasn't understood: {}";

core::AppError not_understood(std::string_view reader_text) {
  return core::AppError::invalid(fmt::format(fmt::runtime(NOT_UNDERSTOOD), reader_text));
}

// The rows whose `phones` flag is set, by exact name: the table is the one list.
const std::map<std::string, const CommandRow*, std::less<>>& phone_rows() {
  static const auto rows = [] {
    std::map<std::string, const CommandRow*, std::less<>> out;
    for (const auto& row : command_table()) {
      if (row.phones) out.emplace(std::string(row.name), &row);
    }
    return out;
  }();
  return rows;
}

// The shape of the argument record as a whole, before any key is read: an object, or an array
// of exactly one element per key (optional keys included).
std::optional<std::string> argument_shape_refusal(const CommandRow& row, const json& args) {
  if (args.is_object()) return std::nullopt;
  if (!args.is_array()) return core::invalid_type_text(args, "struct A");
  if (args.size() > row.args.size())
    return core::invalid_length_text(args.size(), "fewer elements in array");
  if (args.size() < row.args.size()) {
    return core::invalid_length_text(args.size(),
                                     fmt::format("struct A with {} elements", row.args.size()));
  }
  return std::nullopt;
}

}  // namespace

Outcome Context::refused(Refusal refusal) const {
  if (reading_ == Reading::Phone) return not_understood(refusal.text);
  return refusal;
}

namespace {

// The kept item list's text as the window gets it (keys in the order its writer gives them) and
// the state of the list it stands for.
struct KeptListText {
  std::shared_ptr<const std::string> text;
  uint64_t version = 0;
};

// Answers at least this long travel compressed to a phone that takes gzip; shorter ones fit a
// packet or two either way.
constexpr size_t GZIP_FROM = 1400;
// Other answers are compressed for each request, quickly; the item list's runs are compressed
// once each and kept, so they take the time to compress well.
constexpr int ANSWER_LEVEL = 1;
constexpr int LIST_LEVEL = 6;

// The item list compressed for phones. Each state of a list is compressed once: its gzip text is
// kept for the next phone that asks for the same state. A new state (after every sale) is
// joined from runs of items compressed apart and kept by their text, so only the runs with an
// item that changed are compressed (and put in key order) again; the runs are cut where an
// item's opening bytes (its id) hash to a mark, so adding or taking out an item moves no other
// cut.
class PhoneListZip {
 public:
  std::shared_ptr<const std::string> gzip_of(const KeptListText& list) {
    std::lock_guard lock(mu_);
    for (const auto& w : wholes_)
      if (w.version == list.version) return w.gzip;
    auto gz = std::make_shared<const std::string>(build(*list.text));
    if (wholes_.size() >= KEPT_WHOLES) wholes_.erase(wholes_.begin());
    wholes_.push_back({list.version, gz});
    return gz;
  }

 private:
  static constexpr size_t KEPT_WHOLES = 4;
  static constexpr uint64_t CUT_MARK = 127;  // about one cut in 128 items
  static constexpr size_t MOST_IN_RUN = 1024;
  static constexpr size_t ID_BYTES = 48;

  struct RunKey {
    size_t size;
    size_t hash;
    uint32_t crc;
    bool operator==(const RunKey&) const = default;
  };
  struct RunKeyHash {
    size_t operator()(const RunKey& k) const { return k.hash ^ (size_t{k.crc} << 1); }
  };
  struct KeptRun {
    net::DeflateRun run;
    uint64_t used = 0;  // the last build that used it
  };

  // The items of the array text, each as written; false for text of another shape.
  static bool split_items(std::string_view text, std::vector<std::string_view>& items) {
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    size_t depth = 0, from = 1;
    bool in_string = false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"')
        in_string = true;
      else if (c == '{' || c == '[')
        ++depth;
      else if (c == '}' || c == ']')
        --depth;
      else if (c == ',' && depth == 0) {
        items.push_back(text.substr(from, i - from));
        from = i + 1;
      }
    }
    if (in_string || depth != 0) return false;
    if (from < text.size() - 1) items.push_back(text.substr(from, text.size() - 1 - from));
    return true;
  }

  // The run of `items` (window's text) as a phone's text, compressed: kept from an earlier build
  // when that had the same run.
  const net::DeflateRun& run_of(std::string_view from, std::string_view to_end) {
    std::string_view text(from.data(),
                          static_cast<size_t>(to_end.data() + to_end.size() - from.data()));
    const RunKey key{text.size(), std::hash<std::string_view>{}(text), net::crc32_of(text)};
    auto [it, fresh] = runs_.try_emplace(key);
    if (fresh) {
      std::string wrapped;
      wrapped.reserve(text.size() + 2);
      wrapped.push_back('[');
      wrapped.append(text);
      wrapped.push_back(']');
      std::string sorted = core::sort_json_keys(wrapped);
      it->second.run =
          net::deflate_run(std::string_view(sorted).substr(1, sorted.size() - 2), LIST_LEVEL);
    }
    it->second.used = build_;
    return it->second.run;
  }

  std::string build(const std::string& text) {
    ++build_;
    std::vector<std::string_view> items;
    if (!split_items(text, items)) return net::gzip_text(core::sort_json_keys(text), LIST_LEVEL);
    static const net::DeflateRun open = net::deflate_run("[", LIST_LEVEL);
    static const net::DeflateRun comma = net::deflate_run(",", LIST_LEVEL);
    static const net::DeflateRun close = net::deflate_run("]", LIST_LEVEL);
    std::vector<const net::DeflateRun*> parts{&open};
    size_t first = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      std::string_view head = items[i].substr(0, ID_BYTES);
      const bool cut = (std::hash<std::string_view>{}(head)&CUT_MARK) == 0;
      if (cut || i + 1 == items.size() || i + 1 - first >= MOST_IN_RUN) {
        if (first > 0) parts.push_back(&comma);
        parts.push_back(&run_of(items[first], items[i]));
        first = i + 1;
      }
    }
    parts.push_back(&close);
    auto gz = net::gzip_of_runs(parts);
    // Runs that neither this build nor the one before used belong to no list a phone may ask
    // for again soon.
    std::erase_if(runs_, [&](const auto& entry) { return entry.second.used + 1 < build_; });
    return gz;
  }

  struct Whole {
    uint64_t version;
    std::shared_ptr<const std::string> gzip;
  };
  std::mutex mu_;
  std::vector<Whole> wholes_;
  std::unordered_map<RunKey, KeptRun, RunKeyHash> runs_;
  uint64_t build_ = 0;
};

PhoneListZip& phone_list_zip() {
  static PhoneListZip zip;
  return zip;
}

// A row's answer for a phone: a value, or JSON text already written with its keys sorted.
using PhoneAnswer = std::variant<json, std::shared_ptr<const std::string>, KeptListText>;

core::Result<PhoneAnswer> run_phone_row(const std::shared_ptr<app::App>& app, std::string_view name,
                                        json args) {
  const auto& rows = phone_rows();
  auto it = rows.find(name);
  if (it == rows.end()) return core::fail(core::AppError::invalid(std::string(TILL_ONLY)));
  const CommandRow& row = *it->second;

  // A row without arguments never looks at the value, whatever it is.
  if (!row.args.empty()) {
    if (auto refusal = argument_shape_refusal(row, args))
      return core::fail(not_understood(*refusal));
  }

  AppState state;
  state.manage(app);
  static const std::function<void()> no_restart;
  Call call{std::string(name), std::move(args), {}};
  Context ctx(row, call, state, no_restart, Reading::Phone);
  auto out = row.run(ctx);
  if (!out) return core::fail(core::AppError::internal());  // no phone row restarts the program
  if (auto* v = std::get_if<ojson>(&*out)) return PhoneAnswer(core::sorted(*v));
  if (auto* e = std::get_if<core::AppError>(&*out)) return core::fail(std::move(*e));
  if (auto* r = std::get_if<Refusal>(&*out)) return core::fail(not_understood(r->text));
  // The item list is answered as JSON text written straight from its views, for a phone with
  // its keys already in order.
  if (auto* r = std::get_if<RawReply>(&*out); r && r->content_type == JSON_CONTENT_TYPE) {
    if (r->list_version != 0 && r->shared)
      return PhoneAnswer(KeptListText{std::move(r->shared), r->list_version});
    return PhoneAnswer(r->shared ? std::move(r->shared)
                                 : std::make_shared<const std::string>(std::move(r->bytes)));
  }
  // Any other raw reply (the workbook) belongs to a row that phones never reach.
  return core::fail(core::AppError::invalid(std::string(TILL_ONLY)));
}

}  // namespace

core::Result<json> dispatch_phone_command(const std::shared_ptr<app::App>& app,
                                          std::string_view name, json args) {
  auto answer = VANTOLO_TRY(run_phone_row(app, name, std::move(args)));
  if (auto* v = std::get_if<json>(&answer)) return std::move(*v);
  const auto& text = std::holds_alternative<KeptListText>(answer)
                         ? std::get<KeptListText>(answer).text
                         : std::get<std::shared_ptr<const std::string>>(answer);
  auto parsed = core::parse_json(*text);
  if (!parsed) return core::fail(core::AppError::internal());
  return std::move(*parsed);
}

core::Result<hub::PhoneReply> dispatch_phone_reply(const std::shared_ptr<app::App>& app,
                                                   std::string_view name, json args,
                                                   bool takes_gzip) {
  auto answer = VANTOLO_TRY(run_phone_row(app, name, std::move(args)));
  if (auto* kept = std::get_if<KeptListText>(&answer)) {
    if (takes_gzip && kept->text->size() >= GZIP_FROM)
      return hub::PhoneReply{nullptr, phone_list_zip().gzip_of(*kept)};
    return hub::PhoneReply{std::make_shared<const std::string>(core::sort_json_keys(*kept->text)),
                           nullptr};
  }
  std::shared_ptr<const std::string> text;
  if (auto* v = std::get_if<json>(&answer)) {
    text = std::make_shared<const std::string>(core::dump(*v));
    answer = json();
    // A long read's tree is free once written: given back, as the window's lane gives it back,
    // so each phone worker that once wrote a year's report does not keep its size.
    if (auto it = phone_rows().find(name);
        it != phone_rows().end() && it->second->kind == Kind::LongRead)
      exec::give_back_heap();
  } else {
    text = std::move(std::get<std::shared_ptr<const std::string>>(answer));
  }
  if (takes_gzip && text->size() >= GZIP_FROM)
    return hub::PhoneReply{
        nullptr, std::make_shared<const std::string>(net::gzip_text(*text, ANSWER_LEVEL))};
  return hub::PhoneReply{std::move(text), nullptr};
}

core::Result<std::shared_ptr<const std::string>>
dispatch_phone_command_text(const std::shared_ptr<app::App>& app, std::string_view name,
                            json args) {
  auto reply = VANTOLO_TRY(dispatch_phone_reply(app, name, std::move(args), false));
  return std::move(reply.text);
}

}  // namespace vantolo::commands
