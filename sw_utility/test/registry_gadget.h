#pragma once
// A type that only the provider library registers with the variant registry.
#include <string>

struct RegistryGadget {
    int serial = 0;
    std::string label;
};

extern "C" {
// Provider: registers the meta-type and its text conversions; makes values.
void swTestProviderRegister();
void swTestProviderMake(int serial, const char* label, void* outAny);
const void* swTestProviderConverters();
// Consumer: converts any value to text and text back into a gadget, by type name only.
void swTestConsumerDescribe(const void* any, std::string* out);
int swTestConsumerParseSerial(const char* text, const char* gadgetTypeName);
const void* swTestConsumerConverters();
}
