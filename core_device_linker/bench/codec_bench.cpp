// Bloc codec and receive-path throughput on representative blocs of the sample description.
// Prints blocs per second and nanoseconds per item; not run by the tests.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device_linker/device_linker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times body and returns seconds per bloc. body receives the iteration index so a case can vary
// its input. The call through std::function is part of each measured time, and itemsPerBloc only
// scales the ns/item column.
double run(const char* name, size_t itemsPerBloc, const std::function<void(size_t)>& body) {
  // Warm up, then time enough iterations for about half a second.
  for (size_t i = 0; i < 1000; ++i) body(i);
  // Each pass that ends within half a second is thrown away and repeated with four times as many
  // iterations (2000, 8000, 32000...), so only the last pass is reported. The cap on n ends the
  // loop for very cheap bodies, at the latest after a pass of 131,072,000 iterations.
  size_t n = 2000;
  double seconds = 0;
  while (true) {
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) body(i);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds > 0.5 || n > (size_t{1} << 26)) break;
    n *= 4;
  }
  const double perBloc = seconds / static_cast<double>(n);
  std::printf("%-44s %12.0f blocs/s %10.1f ns/bloc %8.1f ns/item\n", name, 1.0 / perBloc,
              perBloc * 1e9, perBloc * 1e9 / static_cast<double>(itemsPerBloc));
  return perBloc;
}

// Returns the four bytes of v in the host's byte order; memcpy avoids an aliasing violation.
std::vector<uint8_t> f32(float v) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "deploy/config/SorvelProtocol.json";
  // The environment variable wins over the command-line argument.
  if (const char* env = std::getenv("PROTOCOL_SAMPLE")) path = env;
  DeviceLinker linker;
  SwList<SwString> files;
  files.push_back(SwString(path));
  if (!linker.initProtocol(files)) {
    std::fprintf(stderr, "cannot load %s (pass the sample description as argument)\n",
                 path.c_str());
    return 1;
  }
  // Held by reference, so the codec cases below work on the protocol that initProtocol just
  // loaded.
  AppKalvoProtocol& p = linker.protocolObject();

  // Position status (0x00, 0x81): 4 items, 11 bytes, Float32 + Int8 + BitField16.
  std::vector<std::vector<uint8_t>> positions;
  // The count must stay 64, because the cases pick a payload with i & 63. Each payload is 4 + 4 +
  // 1 + 2 = 11 bytes without class code and bloc id. For i = 40 the last three bytes are 40, 24
  // (280 cut to 8 bits) and 10.
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> b = f32(0.5f * static_cast<float>(i));
    const auto t = f32(-0.25f * static_cast<float>(i));
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(static_cast<uint8_t>(i));
    b.push_back(static_cast<uint8_t>(i * 7));
    b.push_back(static_cast<uint8_t>(i >> 2));
    positions.push_back(b);
  }
  // Counters status (0x00, 0x85): 7 items of every integer width, Float32 and BitField24.
  std::vector<uint8_t> counters(8 + 8 + 4 + 4 + 1 + 4 + 3, 0x5A);
  // RateCommand (0x00, 0x01): scaled Int16/UInt16 items and a bit field.
  SwMap<SwString, SwAny> rate;
  rate.insert(SwString("Azi"), SwAny(0.25));
  rate.insert(SwString("Ele"), SwAny(-0.125));
  rate.insert(SwString("Timeout Az"), SwAny(0.1));
  rate.insert(SwString("Flag"), SwAny(5));
  // ActiveStreams (0x81, 0x80): a count and a list of 16 five-field configs.
  SwJsonArray configs;
  for (int i = 0; i < 16; ++i) {
    SwJsonObject o;
    o.insert("classCode", SwJsonValue(i));
    o.insert("messageId", SwJsonValue(0x80 + i));
    o.insert("period", SwJsonValue(100 * i));
    o.insert("streamMode", SwJsonValue(i % 3));
    o.insert("readOnlyMode", SwJsonValue(i & 1));
    configs.push_back(SwJsonValue(o));
  }
  // streamCount has to match the 16 configs built above. Both are stored before encoding, since
  // the encode call passes an empty value map.
  p.setTypedItemValue(0x81, 0x80, SwString("streamCount"), SwAny(16));
  p.setTypedItemValue(0x81, 0x80, SwString("configs"), SwAny(configs));
  const auto streamsBloc = p.encodeBlocRaw(0x81, 0x80, {});
  // The encoded bloc starts with its class code and bloc id; decodeTypedBloc takes those as
  // arguments, so the two bytes are dropped here.
  const std::vector<uint8_t> streamsPayload(streamsBloc.raw.begin() + 2, streamsBloc.raw.end());

  std::printf("device linker codec benchmark (%s)\n", path.c_str());
  // Collects a result from every case and is printed at the end, so the optimizer cannot discard
  // the measured work.
  size_t sink = 0;
  run("decode Position (4 items, 11 B)", 4,
      [&](size_t i) { sink += p.decodeTypedBloc(0x00, 0x81, positions[i & 63]).size(); });
  run("decode Counters (7 items, 32 B)", 7,
      [&](size_t) { sink += p.decodeTypedBloc(0x00, 0x85, counters).size(); });
  run("decode ActiveStreams (1 + 16x5 fields)", 81,
      [&](size_t) { sink += p.decodeTypedBloc(0x81, 0x80, streamsPayload).size(); });
  run("encode RateCommand from values (4 items)", 4,
      [&](size_t) { sink += p.encodeBlocRaw(0x00, 0x01, rate).raw.size(); });
  run("encode Position from cache (4 items)", 4,
      [&](size_t) { sink += p.encodeBlocRaw(0x00, 0x81, {}).raw.size(); });
  run("encode ActiveStreams from cache (81 fields)", 81,
      [&](size_t) { sink += p.encodeBlocRaw(0x81, 0x80, {}).raw.size(); });
  // Neighbouring payloads differ, also at the wrap from 63 to 0, so every bloc brings new values.
  run("receive Position: payload -> data changes", 4, [&](size_t i) {
    linker.onReceivedBloc(DeviceLinker::ProtocolBloc{0x00, 0x81, positions[i & 63]});
    sink += linker.fetchDataChanges().size();
  });
  std::vector<DeviceLinker::TypedValueUpdate> updates = {
      {0x00, 0x01, SwString("Azi"), SwAny(0.25)}, {0x00, 0x01, SwString("Ele"), SwAny(-0.5)}};
  // Azi steps through 0 to 1.023 while Ele stays at -0.5. The queue is emptied within each
  // iteration, so blocs do not pile up and distort later ones.
  run("set values -> queued RateCommand", 2, [&](size_t i) {
    updates[0].value = SwAny(0.001 * static_cast<double>(i & 1023));
    linker.setTypedValues(updates);
    while (linker.popNextTxBloc()) ++sink;
  });
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
