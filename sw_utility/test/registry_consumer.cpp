#include "SwAny.h"
#include "registry_gadget.h"

// This library never names RegistryGadget as a type: it works through type names only.
extern "C" void swTestConsumerDescribe(const void* any, std::string* out) {
    const SwAny& value = *static_cast<const SwAny*>(any);
    SwAny copy(value);  // copied through the registered copy operation
    *out = copy.toString();
}

extern "C" int swTestConsumerParseSerial(const char* text, const char* gadgetTypeName) {
    SwAny source{SwString(text)};
    if (!source.canConvert(gadgetTypeName)) return -1;
    SwAny gadget = source.convert(gadgetTypeName);
    return gadget.typeName() == gadgetTypeName && gadget.data() ? 1 : 0;
}

extern "C" const void* swTestConsumerConverters() {
    return &SwAny::getConverters();
}
