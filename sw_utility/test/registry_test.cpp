// The variant registry is one per process: a type registered by one shared library serves
// values in another library and in the executable. Both libraries are loaded like plug-ins
// (dlopen, RTLD_LOCAL).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "SwAny.h"
#include "registry_gadget.h"

namespace {

void* openLibrary(const char* env) {
    const char* path = std::getenv(env);
    if (!path) return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

template <typename F>
F symbol(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

TEST(SwRegistryAcrossLibraries, TypeRegisteredInOneLibraryIsUsableFromAnother) {
    // Nothing in this process has built a variant yet: the first one runs the set-up.
    ASSERT_EQ(SwAny::registrySetUpCount(), 0);
    testing::internal::CaptureStderr();
    { SwAny first; }
    void* provider = openLibrary("SW_TEST_PROVIDER");
    void* consumer = openLibrary("SW_TEST_CONSUMER");
    ASSERT_NE(provider, nullptr) << dlerror();
    ASSERT_NE(consumer, nullptr) << dlerror();

    auto reg = symbol<void (*)()>(provider, "swTestProviderRegister");
    auto make = symbol<void (*)(int, const char*, void*)>(provider, "swTestProviderMake");
    auto providerTables = symbol<const void* (*)()>(provider, "swTestProviderConverters");
    auto describe = symbol<void (*)(const void*, std::string*)>(consumer, "swTestConsumerDescribe");
    auto parse = symbol<int (*)(const char*, const char*)>(consumer, "swTestConsumerParseSerial");
    auto consumerTables = symbol<const void* (*)()>(consumer, "swTestConsumerConverters");
    ASSERT_TRUE(reg && make && providerTables && describe && parse && consumerTables);

    // One set of tables for the executable and both libraries.
    EXPECT_EQ(providerTables(), &SwAny::getConverters());
    EXPECT_EQ(consumerTables(), &SwAny::getConverters());

    const std::string gadgetName = SwAny::typeNameOf<RegistryGadget>();
    EXPECT_EQ(parse("gadget#1", gadgetName.c_str()), -1) << "not registered yet";
    reg();

    SwAny value;
    make(42, "pan", &value);
    EXPECT_EQ(value.typeName(), gadgetName);

    // The consumer copies and converts a value it has no code for.
    std::string text;
    describe(&value, &text);
    EXPECT_EQ(text, "gadget#42:pan");
    EXPECT_EQ(parse("gadget#7", gadgetName.c_str()), 1);

    // The executable reads the registered type directly and through copies.
    SwAny copy = value;
    value.clear();
    EXPECT_EQ(copy.get<RegistryGadget>().serial, 42);
    EXPECT_EQ(copy.toString(), SwString("gadget#42:pan"));
    EXPECT_TRUE(SwAny::isSerializable(gadgetName));

    copy.clear();  // released by the provider's clear operation while the library is loaded

    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the set-up writes nothing";
    EXPECT_EQ(SwAny::registrySetUpCount(), 1) << "once for the executable and both libraries";
}

}  // namespace
