// Reading one JSON object of many keys, as a stored file at start would hold it: the program's
// reader (key order kept, an index beside it, repeated keys refused) against nlohmann's
// ordered_json with the same duplicate check, which is how the reader was built before (a scan of
// the members per key), and nlohmann's plain json (a std::map: sorted keys, order lost). All three
// are nlohmann 3.11.2 from Debian, built with this project's flags.
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vexa/base/json.h"

namespace {

std::string object_text(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) {
    text += (i == 0 ? "\"k" : ",\"k") + std::to_string((i * 7919) % keys) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// The reader as it was: ordered_json, and a set of the keys of each open object.
template <class J>
J parse_refusing_repeats(const std::string& text) {
  std::vector<std::set<std::string>> open;
  const typename J::parser_callback_t check = [&](int, typename J::parse_event_t event, J& parsed) {
    if (event == J::parse_event_t::object_start) open.emplace_back();
    if (event == J::parse_event_t::object_end) open.pop_back();
    if (event == J::parse_event_t::key && !open.back().insert(parsed.template get<std::string>()).second) {
      throw std::runtime_error("repeated key");
    }
    return true;
  };
  return J::parse(text, check);
}

// One reader over the text of an object of state.range(0) keys, then a lookup.
template <class Read>
void parse_object(benchmark::State& state, Read read) {
  const std::string text = object_text(state.range(0));
  for (auto _ : state) {
    auto parsed = read(text);
    benchmark::DoNotOptimize(parsed.find("k0"));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Ours(benchmark::State& state) {
  parse_object(state, [](const std::string& text) { return *vexa::json::parse_strict(text); });
}
void BM_OrderedJson(benchmark::State& state) {
  parse_object(state, parse_refusing_repeats<nlohmann::ordered_json>);
}
void BM_PlainJson(benchmark::State& state) { parse_object(state, parse_refusing_repeats<nlohmann::json>); }

BENCHMARK(BM_Ours)->Arg(1000)->Arg(10000)->Arg(40000)->Arg(120000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedJson)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJson)->Arg(1000)->Arg(10000)->Arg(40000)->Arg(120000)->Unit(benchmark::kMillisecond);

}  // namespace
