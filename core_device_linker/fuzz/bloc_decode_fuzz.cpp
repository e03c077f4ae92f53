// Fuzz target: received blocs through the engine's whole receive path (decode, cache, command
// effects, change records, REQCMD replies) and back out through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device_linker/device_linker.hpp"

#define DL_STR2(x) #x
#define DL_STR(x) DL_STR2(x)

namespace {

DeviceLinker* linker = nullptr;
std::vector<uint32_t> keys;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  linker = new DeviceLinker();
  SwList<SwString> files;
  files.push_back(SwString(DL_STR(PROTOCOL_SAMPLE_PATH)));
  if (!linker->initProtocol(files)) {
    std::fprintf(stderr, "cannot load %s\n", DL_STR(PROTOCOL_SAMPLE_PATH));
    std::abort();
  }
  linker->decodeErrorHandler = [](const DeviceLinker::DecodeError&) {};
  for (const auto& kv : linker->protocolObject().getAllBlocDefinitions()) keys.push_back(kv.first);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  DeviceLinker::ProtocolBloc bloc;
  size_t used = 1;
  if ((data[0] & 0x80) == 0 && !keys.empty()) {
    // Mostly described blocs, so the decoder gets past the lookup.
    const uint32_t key = keys[data[0] % keys.size()];
    bloc.classCode = static_cast<uint8_t>(key >> 8);
    bloc.blocId = static_cast<uint8_t>(key & 0xFF);
  } else if (size >= 3) {
    bloc.classCode = data[1];
    bloc.blocId = data[2];
    used = 3;
  }
  bloc.payload.assign(data + used, data + size);
  linker->onReceivedBloc(bloc);
  linker->fetchDataChanges();
  linker->expirePendingReplies();
  linker->queueReplyBlocForced(bloc.classCode, bloc.blocId);
  while (linker->popNextTxBloc()) {}
  return 0;
}
