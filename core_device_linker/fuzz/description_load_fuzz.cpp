// Fuzz target: protocol description files through the loader, then every loaded bloc through
// the encoder and the decoder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "device_linker/app_kalvo_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps parallel fuzz processes from overwriting each other's file; within a
  // process, each input replaces the previous one.
  static const std::string path =
      "/tmp/device_linker_description_fuzz_" + std::to_string(::getpid()) + ".json";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  // A fresh object per input keeps definitions from one run out of the next.
  AppKalvoProtocol protocol;
  if (!protocol.parseProtocolFile(SwString(path))) return 0;
  // The description's own first bytes, at most 64, double as the payload for every bloc it
  // defines.
  const std::vector<uint8_t> payload(data, data + (size < 64 ? size : 64));
  for (const auto& kv : protocol.getAllBlocDefinitions()) {
    const uint8_t cls = kv.second.classCode;
    const uint8_t id = kv.second.blocId;
    protocol.decodeTypedBloc(cls, id, payload);
    protocol.encodeBlocRaw(cls, id, {});
    protocol.getItemNames(cls, id, true);
  }
  return 0;
}
