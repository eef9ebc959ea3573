// Cost of the two conversions every incoming message goes through: CQ code
// text to segments, and segments back to CQ code text.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "vantle/message/message.h"

namespace {

using vantle::message::Json;
using vantle::message::Message;
using vantle::message::MessageSegment;

// A picture address as group chats carry them: long, with "&" and "," that
// must be escaped inside a code.
const std::string kImageURL =
    "https://img.example.net/download?appid=1407&fileid="
    "CgoxMjM0NTY3ODkwEhQ_8hN3kLq2vXcYpZt0aB1eW9mRsBjL2b8tIP8KKMy1r7bJpwNQgL0R"
    "&size=0&rkey=CAQSKAB6JWENi5LM,k0kcqK9X,2fW7aZpHyTbE&term=2&is_origin=0&mt=1";

// Chinese and ASCII text, a mention, a face, a picture and more text with
// brackets that text runs escape.
Message TypicalMessage() {
  return Message{
      MessageSegment("text", {{"text", "大家好，今晚 8 点的 team meeting 改到线上了 "}}),
      MessageSegment("at", {{"qq", "2233445566"}}),
      MessageSegment("text", {{"text", " 请看一下日程 "}}),
      MessageSegment("face", {{"id", "178"}}),
      MessageSegment("image", {{"file", "3f1c6e0a9b7d4e2f8a5c1b0d9e8f7a6b.image"},
                               {"subType", "0"},
                               {"url", kImageURL}}),
      MessageSegment("text", {{"text", "链接打不开的话 ping 我一下 [急] thanks~"}}),
  };
}

void BM_ParseMessageFromString(benchmark::State& state) {
  const std::string text = TypicalMessage().CQString();
  if (vantle::message::ParseMessageFromString(text) != TypicalMessage()) {
    state.SkipWithError("the CQ text does not parse back to the message");
    return;
  }
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    Message msg = vantle::message::ParseMessageFromString(text);
    benchmark::DoNotOptimize(msg.data());
  }
  bench::ReportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ParseMessageFromString);

void BM_CQString(benchmark::State& state) {
  const Message msg = TypicalMessage();
  uint64_t before = bench::Allocations();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = msg.CQString();
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  bench::ReportAllocs(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CQString);

// The event processor's path for a frame whose "message" is a JSON string:
// the member's JSON text is read again before its CQ text is parsed.
void BM_ParseMessage_JsonString(benchmark::State& state) {
  const std::string raw = Json(TypicalMessage().CQString()).dump();
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    Message msg = vantle::message::ParseMessage(raw);
    benchmark::DoNotOptimize(msg.data());
  }
  bench::ReportAllocs(state, before);
}
BENCHMARK(BM_ParseMessage_JsonString);

// The path for a segment array that was already parsed with the frame.
void BM_ParseMessageFromArray(benchmark::State& state) {
  const Json array = TypicalMessage();
  uint64_t before = bench::Allocations();
  for (auto _ : state) {
    Message msg = vantle::message::ParseMessageFromArray(array);
    benchmark::DoNotOptimize(msg.data());
  }
  bench::ReportAllocs(state, before);
}
BENCHMARK(BM_ParseMessageFromArray);

}  // namespace

BENCHMARK_MAIN();
