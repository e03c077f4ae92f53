// Outside JSON text: the reader must never crash, must report every failure as text, and the
// writer's output of anything it accepted must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SwJsonDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const SwString text(std::string(reinterpret_cast<const char*>(data), size));
    SwJsonDocument doc;
    SwString error;
    const bool ok = doc.loadFromJson(text, error);
    if (ok != error.empty()) std::abort();
    if (!ok) return 0;
    for (bool indented : {false, true}) {
        const SwString written = doc.toJson(indented);
        SwJsonDocument back;
        SwString again;
        if (!back.loadFromJson(written, again)) std::abort();
        // Written again, the text no longer changes.
        if (back.toJson(indented) !=
            SwJsonDocument::fromJson(back.toJson(indented)).toJson(indented)) {
            std::abort();
        }
    }
    return 0;
}
