/*
 * Registers RegistryGadget and its conversions to and from text with the variant registry, and
 * stores gadgets into variants the caller owns.
 */
#include "SwAny.h"
#include "registry_gadget.h"

extern "C" void swTestProviderRegister() {
    SwAny::registerMetaType<RegistryGadget>();
    SwAny::registerConversion<RegistryGadget, SwString>([](const RegistryGadget& g) {
        return SwString("gadget#" + std::to_string(g.serial) + ":" + g.label);
    });
    SwAny::registerConversion<SwString, RegistryGadget>([](const SwString& s) {
        RegistryGadget g;
        // Skips the seven characters of "gadget#", so "gadget#42:pan" yields 42; the label is not
        // read back.
        g.serial = s.mid(7).toInt();
        return g;
    });
}

extern "C" void swTestProviderMake(int serial, const char* label, void* outAny) {
    RegistryGadget g;
    g.serial = serial;
    g.label = label;
    static_cast<SwAny*>(outAny)->store(g);
}

extern "C" const void* swTestProviderConverters() {
    return &SwAny::getConverters();
}
